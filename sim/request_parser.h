// Reading a Cnet request frame as the PLC sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cnet::sim {

// The simulator's own error codes, sent as four hex digits in a NAK answer
// (NAK, station, the three command characters, the code, ETX, BCC).
enum class ErrorCode : uint16_t {
    kNone = 0x0000,
    kMalformed = 0x0001,       // layout, lengths, digits or EOT not as the frame kind needs
    kBadBcc = 0x0002,          // the block check does not match the frame
    kUnknownCommand = 0x0003,  // neither r nor w, or neither SB nor SS
    kUnknownArea = 0x0004,     // a device name this PLC does not have
    kAddressRange = 0x0005,    // an address, or a run of words, beyond 9999
    kBadCount = 0x0006,        // a word count of 0 or above kMaxWordsPerFrame
    kBadBlockCount = 0x0007,   // a bit frame with other than one block
    kInjected = 0x0008,        // a NAK that a fault rule asked for
    kNotRecorded = 0x0009,     // a replay refused a request that the recording does not hold
    kLiveRegister = 0x000A,    // a write to a word that changes on its own (sim/live_values.h)
};

inline constexpr int32_t kMaxWordsPerFrame = 120;

enum class Command { kWordRead, kWordWrite, kBitRead, kBitWrite };

struct Request {
    Command command = Command::kWordRead;
    char area = 0;  // device letter
    int32_t address = 0;
    int32_t words = 0;          // word frames
    std::vector<uint8_t> data;  // word write: 2 * words bytes, as the frame carries them
    bool value = false;         // bit write
};

struct ParsedRequest {
    // No station: the bytes are no frame at all (no ENQ, no station field),
    // and nobody answers them.
    std::optional<uint8_t> station;
    std::string command;  // the three command characters, for the NAK
    ErrorCode error = ErrorCode::kNone;
    Request request;
};

// Reads one whole frame: ENQ through EOT and the two BCC characters.
ParsedRequest ParseRequest(std::span<const uint8_t> frame);

}  // namespace cnet::sim

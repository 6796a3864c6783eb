// One frame of the line, decoded for a person: what kind it is, the station,
// the command and its type, the devices and counts, the data, whether its
// check is right, and what is wrong with it when it is damaged. Shared by
// cnetctl sniff, cnetsim's replay reports and the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "host/capture_file.h"

namespace cnet::client {

enum class FrameRole { kRequest, kAck, kNak, kNone };  // kNone: no frame of this protocol
enum class CheckState { kNone, kValid, kInvalid };     // kNone: the check characters are missing

struct DecodedFrame {
    FrameRole role = FrameRole::kNone;
    std::optional<int> station;
    std::string command;      // "r" or "w", as on the wire (an answer may use either case)
    std::string commandType;  // "SB" (words) or "SS" (bits)
    std::string operation;    // "word read", "word write", "bit read", "bit write"; empty when not known
    std::vector<std::string> devices;  // "%DW0010", "%TX00005"
    std::vector<int> addresses;        // the devices' numbers
    int count = -1;                    // words (SB) or blocks (SS) the frame names; -1 none
    std::vector<std::string> data;     // data words in hex ("002A"), or a bit frame's values ("01")
    std::string nakCode;               // the four hex digits of a NAK
    CheckState check = CheckState::kNone;
    std::string problem;               // empty for a well-formed frame, else what is wrong
    bool damaged() const { return !problem.empty(); }
};

DecodedFrame DecodeFrame(std::span<const uint8_t> bytes);
std::string_view FrameRoleName(FrameRole role);  // "request", "ACK", "NAK", "no frame"

// What the direction of a record is when it does not say: a request goes to
// the PLC, an answer comes from it.
host::CaptureDirection GuessDirection(std::span<const uint8_t> bytes);

// "request station 1 r SB (word read) %DW0010 2 words, check valid"
std::string DescribeFrame(const DecodedFrame &frame);
// The frame's fields as members of the object being written.
void WriteFrameMembers(base::JsonWriter &json, const DecodedFrame &frame);

// The driver's wait between characters at a baud rate, in microseconds:
// the silence after which a listener takes a frame as ended.
std::chrono::microseconds CharacterWait(int32_t baud);

}  // namespace cnet::client

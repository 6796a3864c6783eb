// Frames as a person reads them: one line per run of bytes in one
// direction, with the time it started and control characters named.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "host/serial_host.h"

namespace cnet::host {

// "<ENQ>01rSB08%DW0123402<EOT>F5"; other control bytes as <0x1B>.
std::string NameControlCharacters(std::span<const uint8_t> bytes);

class FrameTrace {
public:
    explicit FrameTrace(std::FILE *out) : out_(out) {}
    ~FrameTrace() { Flush(); }

    // Use as a SerialHost trace hook.
    void Add(Direction direction, std::span<const uint8_t> bytes, std::chrono::system_clock::time_point when);
    // Prints the run of bytes collected so far.
    void Flush();
    TraceHook Hook() {
        return [this](Direction d, std::span<const uint8_t> b, std::chrono::system_clock::time_point t) {
            Add(d, b, t);
        };
    }

private:
    std::FILE *out_;
    Direction direction_ = Direction::kSent;
    std::chrono::system_clock::time_point started_;
    std::vector<uint8_t> run_;
};

}  // namespace cnet::host

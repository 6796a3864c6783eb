// One end of a serial line, as the simulator program serves it: a serial
// port or the master side of a pty.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace cnet::host {

class Line {
public:
    virtual ~Line() = default;
    // 1: a byte; 0: none within timeoutMs; -1: the line failed.
    virtual int ReadByte(uint8_t &byte, int timeoutMs) = 0;
    virtual bool WriteAll(std::span<const uint8_t> bytes) = 0;
    virtual std::string Describe() const = 0;
};

}  // namespace cnet::host

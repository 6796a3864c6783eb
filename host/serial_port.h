// A serial device or pty slave in raw mode, held exclusively.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "host/host_error.h"
#include "host/line.h"

namespace cnet::host {

enum class Parity : char { kNone = 'N', kEven = 'E', kOdd = 'O' };

struct LineSettings {
    int32_t baud = 9600;
    int dataBits = 8;  // 7 or 8
    Parity parity = Parity::kNone;
    int stopBits = 1;  // 1 or 2
};

// Start bit, data bits, parity bit and stop bits of one character.
int BitsPerCharacter(const LineSettings &line);
// Microseconds one character takes on the line.
int64_t CharacterMicros(const LineSettings &line);
// Whether the rate is one the Linux serial layer can set.
bool IsStandardBaudRate(int32_t baud);

class SerialPort : public Line {
public:
    // Opens and configures the port. Throws HostError naming the path: not
    // found, no permission, port busy (another program holds it), or a
    // setting the device refused.
    static std::unique_ptr<SerialPort> Open(const std::string &path, const LineSettings &line);
    ~SerialPort() override;  // the old settings come back, then the port is released
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    const std::string &path() const { return path_; }
    const LineSettings &line() const { return line_; }
    int fd() const { return fd_; }

    // Writes every byte (partial writes and interruptions handled) and waits
    // until they have left. False on a failure or when the line does not
    // take them within a bound that their length sets.
    bool WriteAll(std::span<const uint8_t> bytes) override;
    // Drops whatever has arrived and not been read.
    void DiscardInput();
    // 1: a byte; 0: none within timeoutMs; -1: the port failed or hung up.
    int ReadByte(uint8_t &byte, int timeoutMs) override;
    std::string Describe() const override { return "serial port " + path_; }

private:
    SerialPort(int fd, std::string path, const termios &saved, const LineSettings &line)
        : fd_(fd), path_(std::move(path)), saved_(saved), line_(line) {}
    bool WaitUntilSent(int64_t boundMicros);

    int fd_;
    std::string path_;
    termios saved_;
    LineSettings line_;
};

// Puts a terminal into raw mode as a serial line needs it: no echo, no line
// editing, no flow control, no character translation, reads that return at
// once. Applied to both ends of a pty as well.
void MakeRaw(termios &settings);

}  // namespace cnet::host

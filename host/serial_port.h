// A serial device or pty slave in raw mode, held exclusively.
#pragma once

#include <termios.h>

#include <chrono>

#include <csignal>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "host/host_error.h"
#include "host/line_port.h"

namespace cnet::host {

enum class Parity : char { kNone = 'N', kEven = 'E', kOdd = 'O' };

struct LineSettings {
    int32_t baud = 9600;
    int dataBits = 8;  // 7 or 8
    Parity parity = Parity::kNone;
    int stopBits = 1;  // 1 or 2

    bool operator==(const LineSettings &) const = default;
};

// Start bit, data bits, parity bit and stop bits of one character.
int BitsPerCharacter(const LineSettings &line);
// Microseconds one character takes on the line.
int64_t CharacterMicros(const LineSettings &line);
// Whether the rate is one the Linux serial layer can set.
bool IsStandardBaudRate(int32_t baud);

// The kernel's RS-485 mode: the driver switches the transmitter on RTS.
struct Rs485Settings {
    bool enabled = false;
    int delayBeforeMs = 0;  // RTS set this long before the first bit
    int delayAfterMs = 0;   // and held this long after the last

    bool operator==(const Rs485Settings &) const = default;
};

class SerialPort : public LinePort {
public:
    // Opens and configures the port. Throws HostError naming the path: not
    // found, no permission, port busy (another program holds it), or a
    // setting the device refused.
    static std::unique_ptr<SerialPort> Open(const std::string &path, const LineSettings &line,
                                            const Rs485Settings &rs485 = {});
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
    void DiscardInput() override;
    bool Reopen() override;
    bool carriesFramesAtOnce() const override { return isPty_; }
    int32_t baud() const override { return line_.baud; }
    std::chrono::nanoseconds characterTime() const override;
    std::string Describe() const override { return "serial port " + path_; }
    // A pty's bytes arrive the moment they are written; a serial port's
    // take their time on the wire.
    bool isPty() const { return isPty_; }

protected:
    std::string DescribeFailure(int error) const override;

private:
    SerialPort(int fd, std::string path, const termios &saved, const LineSettings &line, const Rs485Settings &rs485);
    static int OpenConfigured(const std::string &path, const LineSettings &line, const Rs485Settings &rs485,
                              termios &saved);
    bool WaitUntilSent(int64_t boundMicros);

    std::string path_;
    termios saved_;
    LineSettings line_;
    Rs485Settings rs485_;
    bool isPty_ = false;
};

// Puts a terminal into raw mode as a serial line needs it: no echo, no line
// editing, no flow control, no character translation, reads that return at
// once. Applied to both ends of a pty as well.
void MakeRaw(termios &settings);

}  // namespace cnet::host

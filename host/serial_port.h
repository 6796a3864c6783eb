// A serial device or pty slave in raw mode, held exclusively. The Windows
// build has its own port behind the same interface (win32_serial_port.h).
#pragma once

#include "host/line_settings.h"

#ifdef _WIN32
#include "host/win32_serial_port.h"
#else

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

class SerialPort : public DescriptorPort {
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

#endif  // _WIN32

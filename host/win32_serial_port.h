// A Windows serial port (COM1, \\.\COM12), opened for overlapped I/O and
// held exclusively: the Windows build's SerialPort, behind the same
// interface as the Linux one. Included through host/serial_port.h.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "host/host_error.h"
#include "host/line_port.h"
#include "host/line_settings.h"

namespace cnet::host {

// "COM7" and "com7" become "\\.\COM7" (the form every port number needs,
// COM10 and up included); any other name is taken as the device path it is.
std::string Win32DevicePath(const std::string &name);

class SerialPort : public LinePort {
public:
    // Opens and configures the port. Throws HostError naming the port: no
    // such port, port busy (another program holds it), or a setting the
    // device refused. RS-485 switches the transmitter with RTS
    // (RTS_CONTROL_TOGGLE); the RTS delays are not available on Windows.
    static std::unique_ptr<SerialPort> Open(const std::string &path, const LineSettings &line,
                                            const Rs485Settings &rs485 = {});
    ~SerialPort() override;  // the old settings come back, then the port is released
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    const std::string &path() const { return path_; }
    const LineSettings &line() const { return line_; }

    // Writes every byte and waits until the driver's output queue is empty.
    // False on a failure or when the line does not take them within a bound
    // that their length sets.
    bool WriteAll(std::span<const uint8_t> bytes) override;
    void DiscardInput() override;  // PurgeComm of the input, and the buffer
    bool Reopen() override;
    bool carriesFramesAtOnce() const override { return false; }
    int32_t baud() const override { return line_.baud; }
    std::chrono::nanoseconds characterTime() const override;
    std::string Describe() const override { return "serial port " + path_; }
    // Windows has no ptys; a COM port under wine may be one on the Linux
    // side, which the program cannot see.
    bool isPty() const { return false; }

protected:
    bool ArrivedNow() override;
    int ReadBefore(std::span<uint8_t> into, std::chrono::steady_clock::time_point deadline,
                   const volatile std::sig_atomic_t *stop) override;
    int ReadArrivedAt(std::span<uint8_t> into, std::chrono::steady_clock::time_point until,
                      const volatile std::sig_atomic_t *stop) override;
    std::string DescribeFailure(int error) const override;

private:
    struct System;  // the handle, its events and the settings it had
    static std::unique_ptr<System> OpenConfigured(const std::string &path, const LineSettings &line,
                                                  const Rs485Settings &rs485);
    SerialPort(std::unique_ptr<System> system, std::string path, const LineSettings &line,
               const Rs485Settings &rs485);
    // What has arrived, without waiting: the count, 0, or -1 (failed).
    int TakeQueued(std::span<uint8_t> into);
    // One overlapped read of the first byte, waited for until the deadline,
    // with what else is queued then: the count, 0, -1 (failed) or
    // kReadStopped.
    int AwaitFirstByte(std::span<uint8_t> into, std::chrono::steady_clock::time_point deadline,
                       const volatile std::sig_atomic_t *stop);
    // `got` bytes read into `into`, and what is queued after them.
    int WithQueued(std::span<uint8_t> into, unsigned long got);
    // Marks a failed system call: its error is what DescribeFailure words.
    int Failed(unsigned long error);

    std::unique_ptr<System> system_;
    std::string path_;
    LineSettings line_;
    Rs485Settings rs485_;
    unsigned long lastError_ = 0;
};

}  // namespace cnet::host

// A serial device or pty slave in raw mode, held exclusively.
#pragma once

#include <termios.h>

#include <csignal>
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
    // Whether bytes have arrived that nobody read yet.
    bool HasPendingInput();
    // Discards what arrives until the line has been silent for quietMs, for
    // at most maxMs. False when the line did not fall silent in time or the
    // port failed.
    bool WaitForQuiet(int quietMs, int maxMs);
    // 1: a byte; 0: none within timeoutMs; -1: the port failed or hung up.
    // Reads what has arrived into a buffer of its own and serves from it.
    int ReadByte(uint8_t &byte, int timeoutMs) override;
    std::string Describe() const override { return "serial port " + path_; }

    // The port failed or hung up (a USB adapter pulled, the other end of a
    // pty gone); it stays failed until Reopen succeeds.
    bool failed() const { return failed_; }
    // Opens the path again with the same settings (a pty link may point at
    // a new pty by now). False when it cannot be opened yet.
    bool Reopen();
    // A pty's bytes arrive the moment they are written; a serial port's
    // take their time on the wire.
    bool isPty() const { return isPty_; }
    // Waits end early, reading nothing, once *stop is set (by a signal
    // handler); the port is not failed by it.
    void SetStopFlag(const volatile std::sig_atomic_t *stop) { stop_ = stop; }
    bool stopped() const { return stop_ != nullptr && *stop_; }

private:
    SerialPort(int fd, std::string path, const termios &saved, const LineSettings &line);
    static int OpenConfigured(const std::string &path, const LineSettings &line, termios &saved);
    bool WaitUntilSent(int64_t boundMicros);
    int Fill(int timeoutMs);

    int fd_;
    std::string path_;
    termios saved_;
    LineSettings line_;
    bool failed_ = false;
    bool isPty_ = false;
    const volatile std::sig_atomic_t *stop_ = nullptr;
    uint8_t input_[256];
    size_t inputHead_ = 0;  // next byte to serve
    size_t inputEnd_ = 0;   // end of the bytes read
};

// Puts a terminal into raw mode as a serial line needs it: no echo, no line
// editing, no flow control, no character translation, reads that return at
// once. Applied to both ends of a pty as well.
void MakeRaw(termios &settings);

}  // namespace cnet::host

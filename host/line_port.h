// What the serial host needs of the line it drives: a serial port, or a TCP
// connection to a serial device server. Both read what has arrived into a
// buffer of their own and serve the driver's one-byte reads from it. The
// system calls under the buffer belong to the kind of port: a file
// descriptor (DescriptorPort) or a Win32 handle.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "host/line.h"

namespace cnet::host {

class LinePort : public Line {
public:
    // Drops whatever has arrived and not been read.
    virtual void DiscardInput() = 0;
    // Reopens a port that failed (a USB adapter back, a device server up
    // again). False when it cannot be opened yet.
    virtual bool Reopen() = 0;
    // A pty or a socket carries a frame at once: there is no time while it
    // is "on the wire" in which stale bytes could come in.
    virtual bool carriesFramesAtOnce() const = 0;
    // The line's speed, for waits that follow it.
    virtual int32_t baud() const = 0;
    // How long one character takes on the line (start, data, parity and
    // stop bits at its speed).
    virtual std::chrono::nanoseconds characterTime() const = 0;

    // 1: a byte; 0: none within timeoutMs; -1: the port failed, hung up, or
    // a stop was asked for.
    int ReadByte(uint8_t &byte, int timeoutMs) override;
    // What has arrived, up to into.size() bytes, waiting at most timeoutMs
    // for the first: the count, 0 when nothing came, -1 as ReadByte.
    int ReadSome(std::span<uint8_t> into, int timeoutMs);
    // ReadByte with a deadline kept to the microsecond.
    int ReadByteBefore(uint8_t &byte, std::chrono::steady_clock::time_point deadline);
    // The next byte read off the line and not yet served, without a system
    // call; false when none is left.
    bool TakeBuffered(uint8_t &byte) {
        if (inputHead_ == inputEnd_) return false;
        byte = input_[inputHead_++];
        return true;
    }
    size_t buffered() const { return inputEnd_ - inputHead_; }
    // Once nothing is left to serve: sleeps until `until`, then takes in
    // what arrived meanwhile, in one wake-up however many bytes came. The
    // count, 0 when nothing came, -1 as ReadByte.
    int FillArrivedBy(std::chrono::steady_clock::time_point until);
    // Whether bytes have arrived that nobody read yet: one system call when
    // none are left to serve (ArrivedNow).
    bool HasPendingInput() { return inputHead_ < inputEnd_ || ArrivedNow(); }
    // Sees the bytes that the host takes off the line without handing them
    // to the driver, so that they are still accounted for.
    using ByteSink = std::function<void(std::span<const uint8_t> bytes)>;
    // Takes what has arrived until the line has been silent for quietMs, for
    // at most maxMs. False when it did not fall silent or the port failed.
    bool WaitForQuiet(int quietMs, int maxMs, const ByteSink &sink);
    // Takes what has arrived by now, then drops anything left in the
    // driver's and the system's input queues.
    void DrainInput(const ByteSink &sink);
    // The port failed or hung up; it stays failed until Reopen succeeds.
    bool failed() const { return failed_; }
    // Why it failed, in words for a person, when known ("the pty was closed
    // by the other side (the simulator went away?)"); empty otherwise.
    const std::string &failureCause() const { return failureCause_; }
    // Waits end early, reading nothing, once *stop is set (by a signal
    // handler); the port is not failed by it.
    void SetStopFlag(const volatile std::sig_atomic_t *stop) { stop_ = stop; }
    bool stopped() const { return stop_ != nullptr && *stop_; }

protected:
    LinePort() = default;
    // With nothing left to serve: whether the system holds bytes that
    // arrived, reading none or taking them into the buffer (TakeInNow).
    virtual bool ArrivedNow() = 0;
    // The system's reads into the empty buffer, each returning the count,
    // 0 when nothing came, -1 on a failure with errno set for
    // DescribeFailure (0: the other side hung up), or kReadStopped once
    // *stop is set.
    // Waits until `deadline` for the first byte, never ending before it.
    virtual int ReadBefore(std::span<uint8_t> into, std::chrono::steady_clock::time_point deadline,
                           const volatile std::sig_atomic_t *stop) = 0;
    // Sleeps until `until` without looking at the line, then takes what
    // arrived meanwhile without waiting.
    virtual int ReadArrivedAt(std::span<uint8_t> into, std::chrono::steady_clock::time_point until,
                              const volatile std::sig_atomic_t *stop) = 0;
    // Reads what the system holds into the empty buffer without waiting,
    // by `read` (a non-blocking read of the descriptor into the span): the
    // count, 0 when nothing was there, -1 at the end of the file or on a
    // failure, which fails the port.
    template <typename Read>
    int TakeInNow(Read read) {
        return Settle(read(std::span<uint8_t>(input_, sizeof input_)));
    }
    void ClearBuffer() { inputHead_ = inputEnd_ = 0; }
    int Fill(int timeoutMs);
    int Settle(int got);  // after a read into the buffer: failure and stop, the buffer's bounds
    // Fails the port; `error` is errno as the reads leave it (0: the
    // other side hung up or closed).
    void Fail(int error);
    // The words for a failure with that errno; by default its strerror.
    virtual std::string DescribeFailure(int error) const;
    // Bytes read since the port was opened (or last reopened).
    uint64_t bytesIn() const { return bytesIn_; }
    void Reopened() {
        failed_ = false;
        failureCause_.clear();
        bytesIn_ = 0;
        ClearBuffer();
    }

    bool failed_ = false;
    std::string failureCause_;

private:
    const volatile std::sig_atomic_t *stop_ = nullptr;
    uint8_t input_[256];
    size_t inputHead_ = 0;  // next byte to serve
    size_t inputEnd_ = 0;   // end of the bytes read
    uint64_t bytesIn_ = 0;
};

// A line on a non-blocking file descriptor, waited on with poll: a serial
// device or pty slave, or a socket.
class DescriptorPort : public LinePort {
protected:
    explicit DescriptorPort(int fd) : fd_(fd) {}
    // Asks how many bytes are queued (FIONREAD) and reads none.
    bool ArrivedNow() override;
    int ReadBefore(std::span<uint8_t> into, std::chrono::steady_clock::time_point deadline,
                   const volatile std::sig_atomic_t *stop) override;
    int ReadArrivedAt(std::span<uint8_t> into, std::chrono::steady_clock::time_point until,
                      const volatile std::sig_atomic_t *stop) override;

    int fd_;
};

}  // namespace cnet::host

/*
 * Serves reads from one buffer that is refilled from the system only once it is empty. Each refill
 * passes its result to Settle, which counts the bytes, resets the bounds and records a failure. A
 * refill with bytes still unserved would overwrite them, so callers compare head and end first.
 */
#include "host/line_port.h"

#include <algorithm>
#include <cstring>
#include <chrono>

#include "host/descriptor_io.h"

namespace cnet::host {

using Clock = std::chrono::steady_clock;

int LinePort::Fill(int timeoutMs) {
    return Settle(ReadBefore(input_, Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0), stop_));
}

int LinePort::FillArrivedBy(Clock::time_point until) {
    // Bytes still unserved are reported at once, without sleeping until the given time.
    if (inputHead_ < inputEnd_) return static_cast<int>(inputEnd_ - inputHead_);
    return Settle(ReadArrivedAt(input_, until, stop_));
}

int LinePort::ReadByteBefore(uint8_t &byte, Clock::time_point deadline) {
    if (inputHead_ == inputEnd_) {
        const int got = Settle(ReadBefore(input_, deadline, stop_));
        if (got <= 0) return got;
    }
    byte = input_[inputHead_++];
    return 1;
}

void LinePort::Fail(int error) {
    // The first failure names the cause; what later calls on the failed port
    // meet follows from it.
    if (failed_) return;
    failed_ = true;
    failureCause_ = DescribeFailure(error);
}

std::string LinePort::DescribeFailure(int error) const {
    return error == 0 ? "the other side hung up" : "the port failed: " + std::string(std::strerror(error));
}

int LinePort::Settle(int got) {
    // Tested before the failure branch, so a stop reaches the caller as -1 but leaves the port
    // usable.
    if (got == kReadStopped) {
        got = -1;
    } else if (got < 0) {
        // Relies on errno as the read left it: no other system call may come between the two.
        Fail(errno);
    } else {
        bytesIn_ += static_cast<uint64_t>(got);
    }
    inputHead_ = 0;
    inputEnd_ = got > 0 ? static_cast<size_t>(got) : 0;
    return got;
}

int LinePort::ReadSome(std::span<uint8_t> into, int timeoutMs) {
    if (into.empty()) return 0;
    // Leftover bytes are served without topping up: with 3 buffered and room for 10, the result is
    // 3.
    if (inputHead_ == inputEnd_) {
        const int got = Fill(timeoutMs);
        if (got <= 0) return got;
    }
    const size_t n = std::min(into.size(), inputEnd_ - inputHead_);
    std::copy_n(input_ + inputHead_, n, into.begin());
    inputHead_ += n;
    return static_cast<int>(n);
}

bool LinePort::WaitForQuiet(int quietMs, int maxMs, const ByteSink &sink) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    uint8_t bytes[256];
    for (;;) {
        // Rounded up, so that 0.4 ms left still counts as 1 and not as a deadline already reached.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        const int got = ReadSome(bytes, static_cast<int>(std::min<int64_t>(quietMs, left)));
        // What arrives now belongs to no request the driver is waiting for.
        if (got > 0) sink({bytes, static_cast<size_t>(got)});
        if (got < 0) return false;
        // Silence counts only when the read could last the full quietMs. With quietMs 50 and 20 ms
        // left, an empty read proves just 20 ms of quiet, so the loop goes on to the deadline and
        // returns false.
        if (got == 0 && left >= quietMs) return true;
    }
}

void LinePort::DrainInput(const ByteSink &sink) {
    uint8_t bytes[256];
    // At most 64 reads of up to 256 bytes, 16384 in all, so a line that keeps sending cannot hold
    // the caller here.
    for (int i = 0; i < 64 && HasPendingInput(); ++i) {
        const int got = ReadSome(bytes, 0);
        if (got <= 0) break;
        sink({bytes, static_cast<size_t>(got)});
    }
    DiscardInput();
}

int LinePort::ReadByte(uint8_t &byte, int timeoutMs) {
    if (inputHead_ == inputEnd_) {
        const int got = Fill(timeoutMs);
        if (got <= 0) return got;
    }
    byte = input_[inputHead_++];
    return 1;
}

}  // namespace cnet::host

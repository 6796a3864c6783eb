#include "host/descriptor_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cnet::host {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds to the deadline, rounded up: a wait never ends before
// the time it was given.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Why poll reported a hang-up or an error: a socket's pending error
// (ECONNRESET, ...), 0 for a plain hang-up, EIO for anything else.
int PendingError(int fd, short revents) {
    int error = 0;
    socklen_t length = sizeof error;
    if ((revents & POLLERR) != 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
        return error;
    }
    return (revents & POLLHUP) != 0 ? 0 : EIO;
}

}  // namespace

int ReadByteWithin(int fd, uint8_t &byte, int timeoutMs, OnSignal onSignal) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    bool saidReadable = false;  // poll reported data on the last round
    for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) return 1;
        // A raw tty (VMIN and VTIME 0) reads 0 when nothing is there; after
        // poll said there was something, 0 is the end of the file.
        if (n == 0 && saidReadable) return -1;
        if (n < 0 && errno == EINTR) {
            if (onSignal == OnSignal::kReturn) return 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN) return -1;

        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0) {
            if (errno != EINTR) return -1;
            if (onSignal == OnSignal::kReturn) return 0;
            continue;
        }
        if (ready == 0) return 0;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Bytes that came before a hang-up are still read.
            if ((p.revents & POLLIN) == 0 || saidReadable) return -1;
        } else if ((p.revents & POLLIN) == 0) {
            return -1;
        }
        saidReadable = true;
    }
}

int ReadSomeWithin(int fd, std::span<uint8_t> into, int timeoutMs, const volatile std::sig_atomic_t *stop) {
    return ReadSomeBefore(fd, into, Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0), stop);
}

int ReadSomeBefore(int fd, std::span<uint8_t> into, Clock::time_point deadline, const volatile std::sig_atomic_t *stop) {
    constexpr auto kSlice = std::chrono::milliseconds(20);
    for (;;) {
        if (stop != nullptr && *stop) return kReadStopped;
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        // With a stop flag the wait goes in slices, so that a stop is seen
        // within one even when its signal went to another thread; a slice
        // that passes is no end of the wait. The last slice takes up to two,
        // so that a character wait just above one slice is one call.
        const bool sliced = stop != nullptr && left > 2 * kSlice;
        const auto span = std::chrono::ceil<std::chrono::nanoseconds>(sliced ? Clock::duration(kSlice) : left);
        const timespec timeout{static_cast<time_t>(span.count() / 1'000'000'000),
                               static_cast<long>(span.count() % 1'000'000'000)};
        pollfd p{fd, POLLIN, 0};
        const int ready = ::ppoll(&p, 1, &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (ready == 0) {
            // ppoll may wake a hair early by another clock: the wait ends
            // only once the deadline has passed on ours.
            if (sliced || Clock::now() < deadline) continue;
            return 0;
        }
        if ((p.revents & POLLIN) == 0) {  // hang-up or error with nothing left to read
            errno = PendingError(fd, p.revents);
            return -1;
        }
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {  // readable, yet the end of the file
            errno = 0;
            return -1;
        }
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
}

int ReadArrivedBy(int fd, std::span<uint8_t> into, Clock::time_point until, const volatile std::sig_atomic_t *stop) {
    constexpr auto kSlice = std::chrono::milliseconds(20);
    for (;;) {
        if (stop != nullptr && *stop) return kReadStopped;
        const auto now = Clock::now();
        if (now >= until) break;
        const auto wake = stop != nullptr && until - now > 2 * kSlice ? now + kSlice : until;
        const auto at = std::chrono::ceil<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
        const timespec ts{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
        // steady_clock is CLOCK_MONOTONIC on Linux; a signal ends the sleep
        // early, and the loop sleeps on.
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n < 0) return -1;
    // 0: a raw tty with nothing there, or the end of the file: the state
    // of the descriptor tells.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    errno = (p.revents & POLLIN) != 0 ? 0 : PendingError(fd, p.revents);
    return -1;
}

bool WriteAllBefore(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline, bool socket) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = socket ? ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL)
                                 : ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready == 0) {  // the line does not take the bytes
            errno = ETIMEDOUT;
            return false;
        }
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            errno = PendingError(fd, p.revents);
            return false;
        }
    }
    return true;
}

}  // namespace cnet::host

// Byte-wise reads and whole writes on a non-blocking descriptor, bounded in
// time. The serial port and the pty share them.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <span>

namespace cnet::host {

enum class OnSignal {
    kKeepWaiting,  // an interrupted wait goes on until its time is up
    kReturn,       // an interrupted wait returns 0, so a loop can look at its stop flag
};

// 1: a byte; 0: none within timeoutMs; -1: failure, end of file or hang-up.
int ReadByteWithin(int fd, uint8_t &byte, int timeoutMs, OnSignal onSignal);

// What has arrived, up to into.size() bytes, with one poll and one read when
// something comes within timeoutMs: the count, 0 when nothing came, or -1 on
// failure, end of file or hang-up (bytes that came before a hang-up are
// read first).
// With `stop`, the wait is cut into slices of 20 ms (the last up to 40 ms) and ends with
// kReadStopped once *stop is set (a signal handler sets it).
inline constexpr int kReadStopped = -2;
int ReadSomeWithin(int fd, std::span<uint8_t> into, int timeoutMs, const volatile std::sig_atomic_t *stop = nullptr);
// The same with a deadline kept to the microsecond: the wait never ends
// before it, and does not round it up to whole milliseconds.
int ReadSomeBefore(int fd, std::span<uint8_t> into, std::chrono::steady_clock::time_point deadline,
                   const volatile std::sig_atomic_t *stop = nullptr);

// Sleeps until `until` without looking at the descriptor, then reads what
// has arrived meanwhile without waiting: the count, 0 when nothing came, -1
// on failure, end of file or hang-up, kReadStopped once *stop is set. One
// wake-up for however many bytes came in while it slept.
int ReadArrivedBy(int fd, std::span<uint8_t> into, std::chrono::steady_clock::time_point until,
                  const volatile std::sig_atomic_t *stop = nullptr);

// Every byte, or false on a failure or when the descriptor does not take
// them before the deadline.
//
// After a -1 (or false) errno tells why: 0 when the other side hung up or
// closed (the end of the file, POLLHUP), ETIMEDOUT when a write's deadline
// passed, otherwise the error of the call that failed (EIO, ECONNRESET,
// EPIPE, ...).
// A socket is written with MSG_NOSIGNAL: a peer that closed it is EPIPE,
// never a SIGPIPE that ends the program.
bool WriteAllBefore(int fd, std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point deadline,
                    bool socket = false);

}  // namespace cnet::host

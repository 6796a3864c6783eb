// A simulator serving one line from a thread of its own, as cnetsim serves
// its pty or TCP port: request frames cut from the bytes that arrive, each
// answered after the turnaround, at the pace of the line's characters, with
// the pauses of the faults that delay or split answers. The memory is
// shared with the owner under a mutex, held only while a request is carried
// out, so that a program can read and change it while the line is served.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "host/line.h"
#include "sim/simulator.h"

namespace cnet::sim {

struct LineServerOptions {
    bool pace = true;  // character times and the turnaround; false: answers at once
    int turnaroundMs = 5;
    std::chrono::microseconds characterTime{1042};  // one character at 9600 baud, 8N1
};

// Whether the program was asked to stop: waits end early once it is.
using StopCheck = std::function<bool()>;

// Sleeps for `duration`, in slices of at most 10 ms, until `stopped`.
void SleepUnlessStopped(std::chrono::steady_clock::duration duration, const StopCheck &stopped);
// A pty takes bytes as fast as they come: with `pace` they go out one
// character time apart, as on a serial line; without, all at once.
void SendPaced(host::Line &line, std::span<const uint8_t> bytes, const LineServerOptions &options,
               const StopCheck &stopped);
// A reply after the turnaround (when paced), each segment after its pause,
// handed to `send`; nothing more once `stopped`.
void SendReply(const Reply &reply, const LineServerOptions &options, const StopCheck &stopped,
               const std::function<void(const std::vector<uint8_t> &)> &send);

class LineServer {
public:
    LineServer(host::Line &line, Simulator &simulator, std::mutex &memory, LineServerOptions options)
        : line_(line), simulator_(simulator), memory_(memory), options_(options) {}

    // Serves until `stop` is set (seen within 50 ms); false when the line failed.
    bool Run(const std::atomic<bool> &stop);

private:
    void Answer(const std::vector<uint8_t> &frame, const StopCheck &stopped);

    host::Line &line_;
    Simulator &simulator_;
    std::mutex &memory_;
    LineServerOptions options_;
};

}  // namespace cnet::sim

// What a host sees of one device's line, event by event: the driver's calls
// into the Uart table and what the line did in answer. A trace or a
// diagnosis is built from these, with no help from the driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace cnet::host {

enum class LineEventKind {
    kPrepare,     // the data-less Send before an attempt
    kFrameSent,   // bytes: the frame, as it went out
    kReceived,    // bytes: what arrived (one byte per Recv)
    kWaitSet,     // value: the wait SetTimeParam gave, in ms
    kWaitPassed,  // value: the wait that passed without a byte, in ms
    kPortFailed,  // the port failed or hung up while receiving or sending
    kQuietWait,   // value: ms the line recovery waited for silence
    kInterrupted  // a stop was asked for (a signal): the call is cut short
};

struct LineEvent {
    LineEventKind kind;
    std::span<const uint8_t> bytes;
    int32_t value = 0;
    std::chrono::system_clock::time_point when;
};

using LineHook = std::function<void(const LineEvent &event)>;

}  // namespace cnet::host

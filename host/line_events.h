// What a host sees of one device's line, event by event: the driver's calls
// into the Uart table and what the line did in answer. A trace or a
// diagnosis is built from these, with no help from the driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace cnet::host {

enum class LineEventKind {
    kPrepare,     // the data-less Send before an attempt
    kFrameSent,   // bytes: the frame, as it went out
    kReceived,    // bytes: what arrived (one byte per Recv)
    kWaitSet,     // value: the wait SetTimeParam gave, in ms
    kWaitPassed,  // value: the wait that passed without a byte, in ms
    kPortFailed,  // the port failed or hung up while receiving or sending
    kQuietWait,   // value: ms the line recovery waited for silence
    kOwedWait,    // value: ms a frame waited for answers the line still owed
    kLateAnswer,  // bytes: an answer that came after its reception had given up; value: ms after
                  // its frame went out; sequence: that frame's
    kExtraAnswer, // bytes: an answer nobody was owed (a second copy, or one given up for lost)
    kNotInStep,   // value: answers still owed when the wait for them hit its bound: nothing is sent
    kInterrupted, // a stop was asked for (a signal): the call is cut short
    kTakenByHost  // bytes: what the host took off the line itself, not handed to the driver (drained,
                  // or read while it waited for quiet or for owed answers)
};

struct LineEvent {
    LineEventKind kind;
    std::span<const uint8_t> bytes;
    int32_t value = 0;
    std::chrono::system_clock::time_point when;
    // kFrameSent: the frame's number on this line, from 1; kLateAnswer: the
    // number of the frame the answer belonged to.
    uint64_t sequence = 0;
    // kPortFailed: the cause, when the port knows it ("the pty was closed
    // by the other side (the simulator went away?)"); empty otherwise.
    std::string_view cause = {};
};

using LineHook = std::function<void(const LineEvent &event)>;

}  // namespace cnet::host

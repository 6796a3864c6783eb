/*
 * Sending moves the clock on by the frame's characters and queues the simulator's reply, each byte
 * stamped with the time at which it is complete. Receiving hands out one queued byte per call and
 * moves the clock to its stamp, or on by the whole wait when no byte falls within it. The
 * callbacks share one clock, one queue and one set of counters.
 */
#include "bench/virtual_line_host.h"

#include <algorithm>

namespace cnet::bench {
namespace {

constexpr int32_t kDefaultWaitMs = 1000;  // while no first-byte wait is set

}  // namespace

VirtualLineHost::VirtualLineHost(sim::Simulator &simulator, const LineCosts &costs)
    : simulator_(simulator), costs_(costs), characterMs_(costs.bitsPerCharacter * 1000.0 / costs.baud) {
    // Of casts the device pointer to a Record, so device must stay its first member.
    record_.host = this;
    record_.device.uart = &uart_;
    record_.device.baudRate = costs.baud;
    record_.device.retryCount = 3;
    record_.device.responseTimeout = 100;
    uart_.Send = &VirtualLineHost::Send;
    uart_.Recv = &VirtualLineHost::Recv;
    uart_.SetTimeParam = &VirtualLineHost::SetTimeParam;
}

int32_t VirtualLineHost::Send(CommDevice *device, const uint8_t *data, int32_t length) {
    VirtualLineHost &host = Of(device);
    if (data == nullptr) {
        host.input_.clear();  // stale input is discarded, as the serial host does
        return 0;
    }
    host.nowMs_ += length * host.characterMs_;
    host.bytes_ += static_cast<uint64_t>(length);
    ++host.frames_;
    const sim::Reply reply = host.simulator_.Respond({data, static_cast<size_t>(length)});
    if (reply.empty()) return length;
    ++host.turnarounds_;
    // Delays add up: at 9600 baud, 10 bits and 5 ms turnaround, an undelayed first byte is
    // complete 6.04 ms after the request.
    double at = host.nowMs_ + host.costs_.turnaroundMs;
    for (const sim::Segment &segment : reply.segments) {
        at += segment.delayMs;
        for (uint8_t b : segment.bytes) {
            at += host.characterMs_;
            host.input_.push_back({at, b});
        }
    }
    return length;
}

int32_t VirtualLineHost::Recv(CommDevice *device, uint8_t *buffer, int32_t length) {
    VirtualLineHost &host = Of(device);
    if (length < 1) return 0;
    const double wait = host.waitMs_ > 0 ? host.waitMs_ : kDefaultWaitMs;
    if (host.input_.empty() || host.input_.front().atMs > host.nowMs_ + wait) {
        host.nowMs_ += wait;  // the wait passes without a byte
        return 0;
    }
    // A byte already waiting leaves the clock alone.
    host.nowMs_ = std::max(host.nowMs_, host.input_.front().atMs);
    buffer[0] = host.input_.front().byte;
    host.input_.pop_front();
    ++host.bytes_;
    return 1;
}

void VirtualLineHost::SetTimeParam(CommDevice *device, int32_t, int32_t, int32_t wait, int32_t, int32_t) {
    Of(device).waitMs_ = wait;
}

}  // namespace cnet::bench

/*
 * Stands in for a serial line by giving the driver a table of callbacks that talk to a simulator
 * in memory. Send passes a frame on and queues the reply's segments, which Recv then hands out.
 * Pauses are not slept: Recv counts them down by the wait that SetTimeParam stored, so a run takes
 * no real waiting time.
 */
#include "sim/memory_host.h"

namespace cnet::sim {
namespace {

// The wait used while none is set (a first-byte wait of 0).
constexpr int32_t kDefaultWaitMs = 1000;

}  // namespace

MemoryHost::MemoryHost(Simulator &simulator) : simulator_(simulator) {
    // The callbacks get only a device pointer and cast it back to the Record around it, so they
    // work only with the device inside this record.
    record_.host = this;
    record_.device.uart = &uart_;
    record_.device.baudRate = 9600;
    record_.device.retryCount = 3;
    uart_.Send = &MemoryHost::Send;
    uart_.Recv = &MemoryHost::Recv;
    uart_.SetTimeParam = &MemoryHost::SetTimeParam;
    uart_.Delay = &MemoryHost::Delay;
}

int32_t MemoryHost::Send(CommDevice *device, const uint8_t *data, int32_t length) {
    MemoryHost &host = Of(device);
    if (data == nullptr) {
        host.Emit(host::LineEventKind::kPrepare);
        // Before every attempt: what is left of an earlier reply is stale.
        host.input_.clear();
        host.played_ = 0;
        return 0;
    }
    if (length < 0) return -1;
    ++host.framesSent_;
    host.Emit(host::LineEventKind::kFrameSent, {data, static_cast<size_t>(length)});
    if (host.observer_) host.observer_(true, {data, static_cast<size_t>(length)});
    Reply reply = host.simulator_.Respond({data, static_cast<size_t>(length)});
    for (Segment &segment : reply.segments) host.input_.push_back(std::move(segment));
    return length;
}

int32_t MemoryHost::Recv(CommDevice *device, uint8_t *buffer, int32_t length) {
    MemoryHost &host = Of(device);
    if (length < 1) return 0;
    while (!host.input_.empty() && host.input_.front().bytes.empty()) host.input_.pop_front();
    const uint32_t wait = static_cast<uint32_t>(host.wait_ > 0 ? host.wait_ : kDefaultWaitMs);
    if (host.input_.empty()) {  // the wait passes
        host.Emit(host::LineEventKind::kWaitPassed, {}, static_cast<int32_t>(wait));
        return 0;
    }

    Segment &next = host.input_.front();
    // With a pause of 2500 ms and a wait of 1000, two calls return 0 and leave 1500, then 500; the
    // third call delivers the byte.
    if (next.delayMs > wait) {
        // The pause outlasts the wait: it passes, and that much of the pause is over.
        next.delayMs -= wait;
        host.Emit(host::LineEventKind::kWaitPassed, {}, static_cast<int32_t>(wait));
        return 0;
    }
    next.delayMs = 0;
    buffer[0] = next.bytes[host.played_++];
    host.Emit(host::LineEventKind::kReceived, {buffer, 1});
    if (host.observer_) host.observer_(false, {buffer, 1});
    // Dropping a used-up segment at once keeps played_ a valid index into the first segment for
    // the next call.
    if (host.played_ == next.bytes.size()) {
        host.input_.pop_front();
        host.played_ = 0;
    }
    return 1;
}

// Only the wait is kept; at 0 or below, Recv uses kDefaultWaitMs instead.
void MemoryHost::SetTimeParam(CommDevice *device, int32_t, int32_t, int32_t wait, int32_t, int32_t) {
    Of(device).wait_ = wait;
    Of(device).Emit(host::LineEventKind::kWaitSet, {}, wait);
}

}  // namespace cnet::sim

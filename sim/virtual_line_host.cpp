/*
 * Carries the driver's calls to the simulator on a clock that moves forward by what each step
 * costs. Send obtains the whole reply at once and queues its bytes in input_, each stamped with
 * the time it is complete; Recv then hands them out singly and moves the clock to that time. Bytes
 * read and bytes discarded both leave through TakeFront, so the ledger of owed answers counts them
 * alike. A data-less Send closes the exchange before it, and its verdict in lastClean_ steers the
 * next frame.
 */
#include "sim/virtual_line_host.h"

#include <algorithm>

#include "protocol/cnet_text.h"

namespace cnet::sim {
namespace {

constexpr int32_t kDefaultWaitMs = 1000;  // while no first-byte wait is set

}  // namespace

VirtualLineHost::VirtualLineHost(Simulator &simulator, const LineCosts &costs)
    : simulator_(simulator), costs_(costs), characterMs_(costs.bitsPerCharacter * 1000.0 / costs.baud) {
    // Of casts the device pointer back to its Record, so device must stay the first member there.
    record_.host = this;
    record_.device.uart = &uart_;
    record_.device.baudRate = costs.baud;
    record_.device.retryCount = 3;
    record_.device.responseTimeout = 100;
    uart_.Send = &VirtualLineHost::Send;
    uart_.Recv = &VirtualLineHost::Recv;
    uart_.SetTimeParam = &VirtualLineHost::SetTimeParam;
}

void VirtualLineHost::TakeFront() {
    const Arrival front = input_.front();
    input_.pop_front();
    ledger_.Received({&front.byte, 1}, front.atMs);
    // The entries are not used here; taking them keeps them from piling up.
    ledger_.TakeEntries();
}

void VirtualLineHost::DiscardArrived() {
    while (!input_.empty() && input_.front().atMs <= nowMs_) TakeFront();
}

bool VirtualLineHost::WaitForOwedAnswers(std::span<const uint8_t> frame) {
    std::optional<double> until = ledger_.BlockedUntil(frame, nowMs_);
    if (!until) return true;
    const double start = nowMs_;
    const double firstByteWait = record_.device.responseTimeout > 0 ? record_.device.responseTimeout : kDefaultWaitMs;
    // maxRecoveryMs_ is the floor of the bound. With a first-byte wait and a recovery interval of
    // 1000 ms each and a factor of 10, the bound lies 11000 ms after start.
    const double bound = start + std::max<double>(maxRecoveryMs_, host::AnswerLedger::kUnknownLatencyFactor * firstByteWait +
                                                                      std::max(RecoveryIntervalMs(), 0));
    ++owedWaits_;
    while (until) {
        const double end = std::min(*until, bound);
        if (!input_.empty() && input_.front().atMs <= end) {
            nowMs_ = std::max(nowMs_, input_.front().atMs);
            TakeFront();
        } else {
            nowMs_ = std::max(nowMs_, end);
            // The bound came with the frame still blocked: until stays set, and Send refuses the
            // frame with -1.
            if (end >= bound) break;
        }
        const double before = *until;
        until = ledger_.BlockedUntil(frame, nowMs_);
        // The moment came and went: nothing can hold the frame any longer.
        if (until && *until <= before && nowMs_ >= before) until.reset();
    }
    owedWaitTotalMs_ += nowMs_ - start;
    if (until) ++notInStep_;
    return !until;
}

int32_t VirtualLineHost::RecoveryIntervalMs() const {
    if (recoveryMs_ >= 0) return recoveryMs_;
    return record_.device.responseTimeout > 0 ? record_.device.responseTimeout : kDefaultWaitMs;
}

// Moves from byte to byte until a gap longer than the interval follows. With an interval of 100 ms
// and one last byte due in 30 ms, the clock advances 130 ms.
void VirtualLineHost::WaitForQuiet() {
    const double interval = RecoveryIntervalMs();
    const double start = nowMs_;
    const double end = start + std::max<double>(maxRecoveryMs_, interval);
    ++recoveries_;
    ledger_.SetRecoveryMs(interval);
    for (;;) {
        DiscardArrived();
        const bool quiet = input_.empty() || input_.front().atMs > nowMs_ + interval;
        if (quiet || input_.front().atMs > end) {
            nowMs_ = std::min(nowMs_ + interval, end);
            break;
        }
        nowMs_ = input_.front().atMs;
    }
    DiscardArrived();
    recoveryTotalMs_ += nowMs_ - start;
}

int32_t VirtualLineHost::Send(CommDevice *device, const uint8_t *data, int32_t length) {
    VirtualLineHost &host = Of(device);
    if (data == nullptr) {
        // What has arrived is stale; what is still on its way stays on its way.
        const bool pending = !host.input_.empty() && host.input_.front().atMs <= host.nowMs_;
        // Judged before anything is discarded, since discarding wipes out both the stray bytes and
        // received_.
        const bool clean = host.lastFrame_.empty() ||
                           (protocol::IsWholeAnswerTo(host.lastFrame_, host.received_) && !pending);
        if (!clean && host.RecoveryIntervalMs() > 0) host.WaitForQuiet();
        host.lastClean_ = clean;
        host.DiscardArrived();
        host.received_.clear();
        return 0;
    }
    const std::span<const uint8_t> frame(data, static_cast<size_t>(length));
    // After an unclean exchange no new request is opened, so the same bytes sent again count as a
    // retry and the answers owed to them do not hold them up.
    if (host.lastClean_) host.ledger_.BeginRequest();
    host.ledger_.SetRecoveryMs(std::max(host.RecoveryIntervalMs(), 0));
    if (!host.WaitForOwedAnswers(frame)) return -1;
    host.DiscardArrived();
    host.nowMs_ += length * host.characterMs_;
    host.bytes_ += static_cast<uint64_t>(length);
    ++host.frames_;
    host.lastFrame_.assign(data, data + length);
    host.received_.clear();
    // What came in while the frame was on the wire belongs to no answer to it.
    host.DiscardArrived();
    host.ledger_.FrameSent(++host.sequence_, frame, host.nowMs_,
                           host.record_.device.responseTimeout > 0 ? host.record_.device.responseTimeout : kDefaultWaitMs);
    const Reply reply = host.simulator_.Respond({data, static_cast<size_t>(length)}, host.nowMs_);
    if (reply.empty()) return length;
    ++host.turnarounds_;
    // Bytes still on their way come first; the PLC answers after them.
    double at = std::max(host.nowMs_ + host.costs_.turnaroundMs, host.input_.empty() ? 0 : host.input_.back().atMs);
    // Starting no earlier than the last queued byte keeps input_ in time order, which the checks
    // that look at its front alone rely on.
    for (const Segment &segment : reply.segments) {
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
    host.nowMs_ = std::max(host.nowMs_, host.input_.front().atMs);
    buffer[0] = host.input_.front().byte;
    host.TakeFront();
    ++host.bytes_;
    // The cap bounds only the copy kept for judging the answer; the driver still gets the byte.
    if (host.received_.size() < 4096) host.received_.push_back(buffer[0]);
    return 1;
}

void VirtualLineHost::SetTimeParam(CommDevice *device, int32_t, int32_t, int32_t wait, int32_t, int32_t) {
    Of(device).waitMs_ = wait;
}

}  // namespace cnet::sim

#include "host/answer_ledger.h"

#include <algorithm>

#include "protocol/cnet_text.h"

namespace cnet::host {
namespace {

using protocol::kAck;
using protocol::kEtx;
using protocol::kNak;

// Longer than any answer (a word read of 120 words is 253 bytes).
constexpr size_t kMaxAnswer = 300;

// Moments within this of each other count as the same: a time computed
// afresh may differ from the same time stored (x87 registers hold more
// digits than a double), and a wait must still end when its moment came.
constexpr double kSameMomentMs = 1e-3;

bool IsWrite(std::span<const uint8_t> frame) { return frame.size() > 3 && protocol::LowerCase(frame[3]) == 'w'; }

}  // namespace

std::optional<uint8_t> FrameStation(std::span<const uint8_t> frame) {
    if (frame.size() < 6) return std::nullopt;
    return protocol::ReadHexByte(&frame[1]);
}

void AnswerStream::Reset() {
    partial_.clear();
    checkLeft_ = -1;
}

void AnswerStream::Feed(std::span<const uint8_t> bytes, double atMs, std::vector<WholeAnswer> &out) {
    for (uint8_t b : bytes) {
        if (checkLeft_ < 0 && (b == kAck || b == kNak)) {
            // An answer starts; one cut short before it is dropped.
            partial_.assign(1, b);
            startMs_ = atMs;
            continue;
        }
        if (partial_.empty()) continue;  // noise between answers
        partial_.push_back(b);
        if (checkLeft_ < 0) {
            if (b == kEtx) checkLeft_ = 2;
            else if (partial_.size() >= kMaxAnswer) Reset();
            continue;
        }
        if (--checkLeft_ > 0) continue;
        const size_t n = partial_.size();
        const std::span<const uint8_t> whole(partial_);
        if (protocol::BlockCheck(whole.first(n - 2)) == protocol::ReadHexByte(&partial_[n - 2])) {
            WholeAnswer answer;
            answer.bytes = partial_;
            answer.firstByteMs = startMs_;
            // ACK, two station characters, ..., ETX, check: the station is
            // there when something stands between it and the ETX.
            if (n >= 6) answer.station = protocol::ReadHexByte(&partial_[1]);
            out.push_back(std::move(answer));
        }
        Reset();
    }
}

void AnswerLedger::FrameSent(uint64_t sequence, std::span<const uint8_t> frame, double sentMs, double windowMs) {
    const std::optional<uint8_t> station = FrameStation(frame);
    if (!station) return;
    owed_.push_back({sequence, generation_, {frame.begin(), frame.end()}, *station, IsWrite(frame), sentMs, windowMs});
}

std::optional<double> AnswerLedger::SlowestMs(uint8_t station) const {
    const auto it = slowestMs_.find(station);
    if (it == slowestMs_.end()) return std::nullopt;
    return it->second;
}

double AnswerLedger::ExpiresMs(const Owed &owed) const {
    const std::optional<double> slowest = SlowestMs(owed.station);
    const double latency =
        slowest ? std::max(kSlowestMargin * *slowest, owed.windowMs) : kUnknownLatencyFactor * owed.windowMs;
    return owed.sentMs + latency + recoveryMs_;
}

void AnswerLedger::DropExpired(double nowMs) {
    std::erase_if(owed_, [&](const Owed &owed) {
        if (ExpiresMs(owed) > nowMs + kSameMomentMs) return false;
        lastGivenUp_.insert_or_assign(owed.station, owed);
        return true;
    });
}

void AnswerLedger::Settle(WholeAnswer &&answer) {
    DropExpired(answer.firstByteMs);
    // The oldest frame this answer can belong to: its station's, or for the
    // short acknowledgement, which names none, any write's.
    const auto owner = std::find_if(owed_.begin(), owed_.end(), [&](const Owed &owed) {
        return answer.station ? owed.station == *answer.station : owed.write;
    });
    LedgerEntry entry;
    entry.station = answer.station;
    entry.answer = std::move(answer.bytes);
    const Owed *frame = owner != owed_.end() ? &*owner : nullptr;
    // Nobody's answer, from a station that has had an answer given up for
    // lost: it is most likely that answer, later than the station had ever
    // been. The books learn it, so that its next answers are waited for.
    auto givenUp = answer.station ? lastGivenUp_.find(*answer.station) : lastGivenUp_.end();
    if (givenUp != lastGivenUp_.end() &&
        answer.firstByteMs - givenUp->second.sentMs > kUnknownLatencyFactor * givenUp->second.windowMs) {
        lastGivenUp_.erase(givenUp);  // too long ago to be that frame's
        givenUp = lastGivenUp_.end();
    }
    if (frame == nullptr && givenUp != lastGivenUp_.end()) {
        frame = &givenUp->second;
        entry.givenUp = true;
    }
    if (frame == nullptr) {
        entry.kind = LedgerEntry::Kind::kExtra;
        entries_.push_back(std::move(entry));
        return;
    }
    entry.sequence = frame->sequence;
    entry.latencyMs = std::max(0.0, answer.firstByteMs - frame->sentMs);
    entry.windowMs = frame->windowMs;
    entry.late = entry.latencyMs > frame->windowMs;
    entry.station = frame->station;
    double &slowest = slowestMs_.try_emplace(frame->station, entry.latencyMs).first->second;
    slowest = std::max(slowest, entry.latencyMs);
    if (entry.givenUp) lastGivenUp_.erase(givenUp);
    else owed_.erase(owner);
    entries_.push_back(std::move(entry));
}

void AnswerLedger::Received(std::span<const uint8_t> bytes, double atMs) {
    stream_.Feed(bytes, atMs, arrived_);
    for (WholeAnswer &answer : arrived_) Settle(std::move(answer));
    arrived_.clear();
}

std::vector<LedgerEntry> AnswerLedger::TakeEntries() {
    std::vector<LedgerEntry> taken;
    taken.swap(entries_);
    return taken;
}

bool AnswerLedger::Blocks(const Owed &owed, std::span<const uint8_t> frame) const {
    const std::optional<uint8_t> station = FrameStation(frame);
    if (!station || owed.station != *station) return false;
    const bool sameFrame = owed.generation == generation_ && std::equal(owed.frame.begin(), owed.frame.end(),
                                                                         frame.begin(), frame.end());
    return !sameFrame;
}

std::optional<double> AnswerLedger::BlockedUntil(std::span<const uint8_t> frame, double nowMs) {
    DropExpired(nowMs);
    std::optional<double> until;
    for (const Owed &owed : owed_) {
        if (Blocks(owed, frame)) until = std::max(until.value_or(nowMs), ExpiresMs(owed));
    }
    return until;
}

std::optional<double> AnswerLedger::StationBlockedUntil(uint8_t station, double nowMs) {
    DropExpired(nowMs);
    std::optional<double> until;
    for (const Owed &owed : owed_) {
        if (owed.station == station) until = std::max(until.value_or(nowMs), ExpiresMs(owed));
    }
    return until;
}

std::optional<double> AnswerLedger::HeardOwedUntil(double nowMs) {
    DropExpired(nowMs);
    std::optional<double> until;
    for (const Owed &owed : owed_) {
        until = std::max(until.value_or(nowMs), SlowestMs(owed.station) ? ExpiresMs(owed) : nowMs);
    }
    return until;
}

size_t AnswerLedger::BlockingCount(std::span<const uint8_t> frame) const {
    return static_cast<size_t>(
        std::count_if(owed_.begin(), owed_.end(), [&](const Owed &owed) { return Blocks(owed, frame); }));
}

}  // namespace cnet::host

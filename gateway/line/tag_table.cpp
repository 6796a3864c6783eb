/*
 * Holds the last reading and the last sent one of each tag, and lets Take decide whether a new
 * reading goes out. Begin fixes the base of the seq before the first Take; Renumber and Forget
 * change the sent side outside a reading. Take compares without the lock, as its own thread is the
 * writer, and locks only to store, so that Look sees no half-written state.
 */
#include "gateway/line/tag_table.h"

#include <cmath>

namespace cnet::gateway::inline lines {

TagTable::TagTable(const LineConfig &line, int heartbeatMs, SequenceKeeper *sequences)
    : line_(line), heartbeatMs_(heartbeatMs), sequences_(sequences) {
    for (const StationConfig &station : line_.stations) states_.emplace_back(station.tags.size());
}

void TagTable::Begin() {
    if (sequences_ != nullptr) seqBase_ = sequences_->Highest();
}

uint64_t TagTable::NextSeq(uint64_t last) const {
    // Without a keeper the first number is 1, as seq starts at 0.
    return sequences_ != nullptr ? sequences_->Next(last, seqBase_) : last + 1;
}

TagTable::Verdict TagTable::Take(size_t station, size_t tagIndex, const TagValue *value, const ReadError *error,
                                 int64_t readMs, int intervalMs, bool newCause) {
    const TagConfig &tag = line_.stations[station].tags[tagIndex];
    TagState &state = states_[station][tagIndex];
    const auto now = std::chrono::steady_clock::now();
    const bool good = value != nullptr;
    // A failure that follows a failure is no change, even with another error, unless newCause says
    // so.
    bool changed = !state.published || state.good != good || newCause;
    if (!changed && good) {
        // Within the deadband nothing goes out, and the value that went out
        // last stays the reference.
        changed = value->numeric() && tag.deadband > 0 ? std::fabs(value->number - state.sent.number) > tag.deadband
                                                       : !(*value == state.sent);
    }
    // The heartbeat goes out at the last scan before it is due, not at the
    // first after: a value is never older than heartbeat_ms, while the
    // scans keep their interval.
    const bool heartbeat =
        now - state.sentAt + std::chrono::milliseconds(intervalMs) > std::chrono::milliseconds(heartbeatMs_);
    // With a heartbeat of 60000 ms and scans every 1000, a reading 59.5 s after the last one sent
    // goes. A repeat means something only together with goes.
    Verdict verdict{changed || heartbeat, !changed, 0};
    std::lock_guard lock(mutex_);
    state.read = true;
    state.readMs = readMs;
    state.readAt = now;
    if (good) {
        state.value = *value;
        state.error.reset();
    } else {
        state.value.reset();
        state.error = *error;
        state.lastError = *error;
        state.lastErrorMs = readMs;
    }
    if (verdict.goes) {
        state.published = true;
        state.good = good;
        state.sentAt = now;
        if (good) {
            state.sent = *value;
        } else {
            state.sentError = *error;
        }
        state.sentMs = readMs;
        state.seq = NextSeq(state.seq);
    }
    verdict.seq = state.seq;
    return verdict;
}

uint64_t TagTable::Renumber(size_t station, size_t tag) {
    std::lock_guard lock(mutex_);
    TagState &state = states_[station][tag];
    // Only the number moves; the sent value and its time stay.
    state.seq = NextSeq(state.seq);
    return state.seq;
}

void TagTable::Forget(size_t station, size_t tag) {
    std::lock_guard lock(mutex_);
    states_[station][tag].published = false;
}

}  // namespace cnet::gateway::inline lines

// What a line knows of each of its tags, in one table: the last reading,
// well or not (what the status shows), and the last that went out (the
// deadband's reference, what a retirement marks stale, its seq); and the
// rule that decides whether a reading goes out: the deadband and the
// heartbeat. The line's thread writes it; the status reads it under its
// lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/core/sequence_keeper.h"
#include "gateway/core/tag_values.h"
#include "gateway/line/line_events.h"

namespace cnet::gateway::inline lines {

struct TagState {
    // The last reading, well or not.
    bool read = false;
    std::optional<TagValue> value;       // when it succeeded
    std::optional<ReadError> error;      // when it failed
    std::optional<ReadError> lastError;  // also after it went good again
    int64_t readMs = 0, lastErrorMs = 0;
    std::chrono::steady_clock::time_point readAt{};
    // The last reading that went out.
    bool published = false;
    bool good = false;
    TagValue sent;
    ReadError sentError;
    int64_t sentMs = 0;
    std::chrono::steady_clock::time_point sentAt{};
    uint64_t seq = 0;
};

class TagTable {
public:
    // `heartbeatMs`: a value goes out again at least this often (0: every
    // reading). `sequences` numbers the samples (none: from 1, for this
    // table only); it outlives the table.
    TagTable(const LineConfig &line, int heartbeatMs, SequenceKeeper *sequences);

    // As the line starts: its seq begin above every seq handed out so far
    // (those of a line this one replaces, and of the runs before).
    void Begin();

    // Whether a reading goes out, and as what.
    struct Verdict {
        bool goes = false;
        bool repeat = false;  // the heartbeat's: the value did not change
        uint64_t seq = 0;
    };
    // A reading of the tag (`value`, or `error` when it failed), read at
    // `readMs`, its tag scanned every `intervalMs`: kept, and, when it
    // changed past the deadband or the heartbeat is due, numbered to go
    // out. `newCause`: it goes out even within the heartbeat.
    Verdict Take(size_t station, size_t tag, const TagValue *value, const ReadError *error, int64_t readMs,
                 int intervalMs, bool newCause = false);
    // The tag's next seq (a retirement's).
    uint64_t Renumber(size_t station, size_t tag);
    // Its retained value was cleared: nothing of this run stands.
    void Forget(size_t station, size_t tag);

    bool Has(size_t station, size_t tag) const { return station < states_.size() && tag < states_[station].size(); }
    // The line's thread alone: read without the lock.
    const TagState &At(size_t station, size_t tag) const { return states_[station][tag]; }
    // Any thread: `read(states)` under the lock, [station][tag].
    template <typename Read>
    void Look(Read &&read) const {
        std::lock_guard lock(mutex_);
        read(states_);
    }

private:
    uint64_t NextSeq(uint64_t last) const;

    const LineConfig &line_;
    const int heartbeatMs_;
    SequenceKeeper *sequences_;
    uint64_t seqBase_ = 0;
    std::vector<std::vector<TagState>> states_;
    mutable std::mutex mutex_;  // guards the writes of states_, and all reads from other threads
};

}  // namespace cnet::gateway::inline lines

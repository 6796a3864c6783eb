// When a line reads what: its tags in groups (a station's tags that share
// a scan interval, with their read plan), each due one interval after its
// last scan; a station that stays silent is polled at the silent interval
// until it answers, so that it does not hold up the rest of its line.
#pragma once

#include <algorithm>

#include <chrono>
#include <cstddef>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/core/read_planner.h"

namespace cnet::gateway::inline lines {

class ScanSchedule {
public:
    using Clock = std::chrono::steady_clock;
    struct Group {
        size_t station = 0;
        int intervalMs = 1000;
        ReadPlan plan;
        Clock::time_point due{};
    };

    // Every group due now.
    ScanSchedule(const LineConfig &line, int silentAfterScans, int silentIntervalMs);

    // The group due first; null when the line has no tag.
    Group *Next();
    // After a scan of `group` (`answered`: a read of it succeeded): the
    // station's silence (said once each way), and the group's next scan,
    // one interval after this one was; one that could not start in time
    // is counted, and never queued up.
    struct Scanned {
        bool silenceChanged = false;
        bool overran = false;
    };
    Scanned Done(Group &group, bool answered);
    // Not the station's fault (the port failed): due one interval on.
    void Postpone(Group &group);
    // Every group due at once (the port opened again).
    void AllDueNow();
    // Not due before `until` (its station still owes answers).
    void Defer(Group &group, Clock::time_point until) { group.due = std::max(group.due, until); }
    // The tag is read again at once (a write changed it).
    void ReadSoon(size_t station, size_t tag);

    bool Silent(size_t station) const { return stations_[station].silent; }
    // How often a tag scanned every `scanMs` is read now.
    int IntervalMs(size_t station, int scanMs) const;
    // Requests per scan of each station, for the answers' book.
    std::vector<size_t> RequestsPerScan() const;

private:
    struct Station {
        int failedScans = 0;  // in a row: no read of the station succeeded
        bool silent = false;
    };
    const LineConfig &line_;
    const int silentAfterScans_, silentIntervalMs_;
    std::vector<Group> groups_;
    std::vector<Station> stations_;
};

}  // namespace cnet::gateway::inline lines

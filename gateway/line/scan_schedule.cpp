/*
 * Decides which group of tags is read next and when. The caller takes a group from Next, waits for
 * its due time, scans it and reports to Done, which updates the station's silence and moves the
 * due time on. The groups of a station share one failure count. No lock guards any of this, so the
 * calls have to come from one thread.
 */
#include "gateway/line/scan_schedule.h"

#include <algorithm>
#include <map>

#include "gateway/core/log.h"

namespace cnet::gateway::inline lines {

ScanSchedule::ScanSchedule(const LineConfig &line, int silentAfterScans, int silentIntervalMs)
    : line_(line), silentAfterScans_(silentAfterScans), silentIntervalMs_(silentIntervalMs),
      stations_(line.stations.size()) {
    const LineTiming timing = LineTiming::For(line_);
    const auto now = Clock::now();
    for (size_t s = 0; s < line_.stations.size(); ++s) {
        const StationConfig &station = line_.stations[s];
        std::map<int, std::vector<size_t>> byInterval;
        // Tags scanned every 1000, 500 and 1000 ms give two groups: tag 1 at 500 ms, then tags 0
        // and 2 at 1000 ms.
        for (size_t t = 0; t < station.tags.size(); ++t) byInterval[station.tags[t].scanMs].push_back(t);
        for (const auto &[interval, tags] : byInterval) {
            groups_.push_back({s, interval, PlanReads(station.tags, tags, timing), now});
        }
    }
}

ScanSchedule::Group *ScanSchedule::Next() {
    // On equal due times the group built first wins. The pointer stays good because groups_ does
    // not grow after construction.
    const auto next = std::min_element(groups_.begin(), groups_.end(),
                                       [](const Group &a, const Group &b) { return a.due < b.due; });
    return next == groups_.end() ? nullptr : &*next;
}

int ScanSchedule::IntervalMs(size_t station, int scanMs) const {
    // With a silent interval of 5000 ms, a 1000 ms tag slows to 5000, while a 10000 ms tag keeps
    // its own.
    return stations_[station].silent ? std::max(scanMs, silentIntervalMs_) : scanMs;
}

ScanSchedule::Scanned ScanSchedule::Done(Group &group, bool answered) {
    Scanned scanned;
    Station &station = stations_[group.station];
    station.failedScans = answered ? 0 : station.failedScans + 1;
    const bool wasSilent = station.silent;
    // With a limit of 3, two groups of the station failing in turn reach it at the third scan.
    station.silent = station.failedScans >= silentAfterScans_;
    scanned.silenceChanged = station.silent != wasSilent;
    if (scanned.silenceChanged) {
        // Said once each way, as a port's loss and return are.
        const int number = line_.stations[group.station].number;
        if (station.silent) {
            Logf("line %s: station %d is silent: %d scans in a row failed; tried every %d ms until it answers",
                 line_.name.c_str(), number, station.failedScans, IntervalMs(group.station, group.intervalMs));
        } else {
            Logf("line %s: station %d answers again", line_.name.c_str(), number);
            // Its other tags read now, not at their next interval: a whole
            // scan of it is what its return is told with.
            for (Group &other : groups_) {
                if (other.station == group.station && &other != &group) other.due = Clock::now();
            }
        }
    }
    const auto interval = std::chrono::milliseconds(IntervalMs(group.station, group.intervalMs));
    // Counted from the due time, not from now, so scans do not drift: due at 1000 with a 500 ms
    // interval, a scan ending at 1300 leaves 1500; one ending at 1700 has overrun and is due at
    // 2200.
    group.due += interval;
    if (group.due <= Clock::now()) {
        scanned.overran = true;
        group.due = Clock::now() + interval;
    }
    return scanned;
}

void ScanSchedule::AllDueNow() {
    for (Group &group : groups_) group.due = Clock::now();
}

void ScanSchedule::Postpone(Group &group) { group.due = Clock::now() + std::chrono::milliseconds(group.intervalMs); }

void ScanSchedule::ReadSoon(size_t station, size_t tag) {
    for (Group &group : groups_) {
        if (group.station != station) continue;
        for (const ReadBlock &block : group.plan.blocks) {
            if (std::find(block.tags.begin(), block.tags.end(), tag) != block.tags.end()) group.due = Clock::now();
        }
    }
}

std::vector<size_t> ScanSchedule::RequestsPerScan() const {
    std::vector<size_t> requests(line_.stations.size(), 0);
    for (const Group &group : groups_) requests[group.station] += group.plan.blocks.size();
    return requests;
}

}  // namespace cnet::gateway::inline lines

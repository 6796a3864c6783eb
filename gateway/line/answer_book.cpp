/*
 * Turns the trace of each request into latency figures per station and decides when a station
 * counts as answering late. Note does the work in two steps: it first assigns every answer to a
 * station, using a map of recent frames that only the line's thread touches, and then updates the
 * shared figures under the mutex. Summary and Stats copy those figures out under the same mutex.
 */
#include "gateway/line/answer_book.h"

#include <algorithm>
#include <utility>

#include "core/result_codes.h"

namespace cnet::gateway::inline lines {

AnswerBook::AnswerBook(const LineConfig &line, std::vector<size_t> requestsPerScan)
    : requestsPerScan_(std::move(requestsPerScan)), stations_(line.stations.size()) {
    for (const StationConfig &station : line.stations) numbers_.push_back(station.number);
    requestsPerScan_.resize(stations_.size(), 0);
}

// The frames of this request are entered before its late answers are looked up, so that an answer
// to one of them finds its owner.
std::optional<std::string> AnswerBook::Note(size_t stationIndex, int32_t result, const client::AttemptTrace &trace,
                                            const std::function<std::string()> &advice) {
    for (const client::AttemptRecord &attempt : trace.attempts()) {
        if (attempt.sequence != 0) frameStations_[attempt.sequence] = stationIndex;
    }
    while (frameStations_.size() > kFramesRemembered) frameStations_.erase(frameStations_.begin());
    // Late answers are answers too: their latency is the station's, and
    // the figure that tells how far the timeout is from it.
    std::vector<std::pair<size_t, double>> samples;
    for (double ms : trace.AnswerLatenciesMs()) samples.emplace_back(stationIndex, ms);
    std::vector<size_t> lateOwners;
    std::vector<int32_t> lateMs;
    for (const client::LateAnswer &late : trace.lateAnswers()) {
        const auto owner = frameStations_.find(late.sequence);
        // A frame that is no longer remembered has no known owner; its answer is counted for the
        // station just asked.
        const size_t s = owner == frameStations_.end() ? stationIndex : owner->second;
        samples.emplace_back(s, static_cast<double>(late.latencyMs));
        lateOwners.push_back(s);
        lateMs.push_back(late.latencyMs);
    }
    const bool late = std::find(lateOwners.begin(), lateOwners.end(), stationIndex) != lateOwners.end();
    // Asked outside the lock: it reads the connection.
    const std::string raise = late ? advice() : std::string();
    std::lock_guard lock(mutex_);
    const auto &bounds = AnswerLatencyBuckets();
    for (const auto &[s, ms] : samples) {
        StationAnswerStats &answers = stats_[numbers_[s]];
        const double seconds = ms / 1000.0;
        // The bucket is the first whose bound is not below the value; one above the last bound
        // gets the index after it. 250 ms is looked up as 0.25, since the bounds are compared in
        // seconds.
        answers.buckets[static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin())]++;
        answers.sumSeconds += seconds;
        std::deque<double> &recent = stations_[s].recentMs;
        recent.push_back(ms);
        if (recent.size() > kWindow) recent.pop_front();
    }
    for (size_t i = 0; i < lateOwners.size(); ++i) {
        Station &owner = stations_[lateOwners[i]];
        ++owner.late;
        owner.slowestLateMs = std::max(owner.slowestLateMs, lateMs[i]);
        ++stats_[numbers_[lateOwners[i]]].late;
    }
    Station &station = stations_[stationIndex];
    if (late) {
        station.onTimeRequests = 0;
        station.advice = raise;
        // Once, not every scan: again only after it answered in time for
        // a whole scan of its requests in between.
        if (!station.lateLogged) {
            station.lateLogged = true;
            return station.advice;
        }
    } else if (result == DRV_OK && ++station.onTimeRequests >= std::max<size_t>(requestsPerScan_[stationIndex], 1)) {
        station.lateLogged = false;
        station.advice.clear();
    }
    return std::nullopt;
}

AnswerSummary AnswerBook::Summary(size_t index) const {
    std::lock_guard lock(mutex_);
    const Station &station = stations_.at(index);
    // A sorted copy, because recentMs has to stay in order of arrival for Note to drop the oldest.
    std::vector<double> sorted(station.recentMs.begin(), station.recentMs.end());
    std::sort(sorted.begin(), sorted.end());
    AnswerSummary summary;
    summary.samples = sorted.size();
    summary.p50Ms = Percentile(sorted, 50);
    summary.p99Ms = Percentile(sorted, 99);
    summary.late = station.late;
    summary.slowestLateMs = station.slowestLateMs;
    summary.advice = station.advice;
    return summary;
}

std::map<int, StationAnswerStats> AnswerBook::Stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

}  // namespace cnet::gateway::inline lines

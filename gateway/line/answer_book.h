// How a line's stations answer: every answer's latency (late ones too,
// each counted for the station its frame went to, also when it comes
// during a request to another), the late answers and what to raise while
// a station answers late. The line's thread notes each request; the
// status and the metrics read it from other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.h"
#include "gateway/core/config.h"
#include "gateway/line/line_events.h"

namespace cnet::gateway::inline lines {

class AnswerBook {
public:
    // `requestsPerScan`: per station, the reads of all its scan groups (a
    // station that answered in time for that many is on time again).
    AnswerBook(const LineConfig &line, std::vector<size_t> requestsPerScan);

    // After a request to station `station` (an index into the line's):
    // what its trace says of the answers. The advice (`advice()`, asked for
    // only then) when the station has just begun to answer late.
    std::optional<std::string> Note(size_t station, int32_t result, const client::AttemptTrace &trace,
                                    const std::function<std::string()> &advice);

    // Thread-safe: the station's recent answers, and its late ones.
    AnswerSummary Summary(size_t station) const;
    // Thread-safe: every station's answers since the start, by number.
    std::map<int, StationAnswerStats> Stats() const;

private:
    struct Station {
        uint64_t late = 0;
        int32_t slowestLateMs = 0;
        std::string advice;         // what to raise, while the station answers late
        bool lateLogged = false;    // said, until it answers in time again
        size_t onTimeRequests = 0;  // answered without a late answer, since the last late one
        std::deque<double> recentMs;  // latencies of the last kWindow answers
    };
    static constexpr size_t kWindow = 256;
    static constexpr size_t kFramesRemembered = 256;

    std::vector<int> numbers_;  // the stations' numbers
    std::vector<size_t> requestsPerScan_;
    std::map<uint64_t, size_t> frameStations_;  // frame sequence -> station, of the last frames (line's thread)
    mutable std::mutex mutex_;
    std::vector<Station> stations_;
    std::map<int, StationAnswerStats> stats_;  // by station number
};

}  // namespace cnet::gateway::inline lines

// What a line counts (requests, errors by result code, scans and their
// duration, overruns, values that went out) and what its status shows of
// itself (its state and cause, its stations' silence and last errors, how
// often the port was opened again), kept under a lock of its own: the
// line's thread writes it, the status API and the metrics read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/line/line_events.h"

namespace cnet::gateway::inline lines {

class LineRecord {
public:
    explicit LineRecord(size_t stations);

    // A request done with `result`.
    void CountRequest(int32_t result);
    void CountPublished(uint64_t n);
    void CountOverrun();
    void CountScan(double ms);
    // A request to station `station` failed at `ms` with `message`.
    void StationFailed(size_t station, const std::string &message, int64_t ms);
    // The line's state of the moment and its stations' silence; a return
    // to "running" after it ran once is a reopening.
    void Show(LineState state, const std::string &cause, const std::vector<bool> &silent);

    // Without the answers (the answers' book has them).
    LineStats Stats() const;
    struct Station {
        bool silent = false;
        std::string lastError;  // the last failed request's cause; empty: none yet
        int64_t lastErrorMs = 0;
    };
    struct Shown {
        LineState state = LineState::kStarting;
        std::string cause;
        uint64_t reopens = 0;
        LineStats stats;
        std::vector<Station> stations;
    };
    Shown Seen() const;

private:
    mutable std::mutex mutex_;
    LineStats stats_;
    std::vector<Station> stations_;
    LineState state_ = LineState::kStarting;
    std::string cause_;
    bool everRunning_ = false;
    uint64_t reopens_ = 0;
};

}  // namespace cnet::gateway::inline lines

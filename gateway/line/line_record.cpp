/*
 * Keeps a line's counters and shown state behind one mutex. Updates hold the lock only for their
 * own few assignments, and readers get whole copies, so no reference to guarded data leaves the
 * lock.
 */
#include "gateway/line/line_record.h"

#include "core/result_codes.h"

namespace cnet::gateway::inline lines {

LineRecord::LineRecord(size_t stations) : stations_(stations) {}

void LineRecord::CountRequest(int32_t result) {
    std::lock_guard lock(mutex_);
    ++stats_.requests;
    if (result != DRV_OK) ++stats_.errors[std::string(core::ResultCodeName(result))];
}

void LineRecord::CountPublished(uint64_t n) {
    if (n == 0) return;
    std::lock_guard lock(mutex_);
    stats_.published += n;
}

void LineRecord::CountOverrun() {
    std::lock_guard lock(mutex_);
    ++stats_.overruns;
}

void LineRecord::CountScan(double ms) {
    std::lock_guard lock(mutex_);
    ++stats_.scans;
    stats_.lastScanMs = ms;
    stats_.totalScanMs += ms;
}

void LineRecord::StationFailed(size_t station, const std::string &message, int64_t ms) {
    std::lock_guard lock(mutex_);
    stations_[station].lastError = message;
    stations_[station].lastErrorMs = ms;
}

void LineRecord::Show(LineState state, const std::string &cause, const std::vector<bool> &silent) {
    std::lock_guard lock(mutex_);
    // Only the step into running counts: running, port error, running gives one reopening, while
    // repeated calls in the running state add none.
    if (state == LineState::kRunning && state_ != LineState::kRunning) {
        if (everRunning_) ++reopens_;
        everRunning_ = true;
    }
    state_ = state;
    cause_ = cause;
    // Stops at the shorter of the two lists, so a short `silent` leaves the remaining stations as
    // they were.
    for (size_t i = 0; i < stations_.size() && i < silent.size(); ++i) stations_[i].silent = silent[i];
}

LineStats LineRecord::Stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

LineRecord::Shown LineRecord::Seen() const {
    std::lock_guard lock(mutex_);
    return Shown{state_, cause_, reopens_, stats_, stations_};
}

}  // namespace cnet::gateway::inline lines

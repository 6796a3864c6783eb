/*
 * Owns the line's connection and keeps its state and cause in step with it. After a failed request
 * the caller asks Failed, which saves the cause while the connection still exists, and then calls
 * Lose, which drops it. Open makes a new one, and Wait gives the pause between attempts.
 */
#include "gateway/line/port_keeper.h"

#include <algorithm>

#include "gateway/core/log.h"

namespace cnet::gateway::inline lines {
namespace {

constexpr auto kLeastReconnect = std::chrono::milliseconds(50);

// A line with scans of 20 and 1000 ms gets 50 ms, the floor; one without tags gets
// Backoff::kLongest.
std::chrono::milliseconds LongestReconnect(const LineConfig &line) {
    auto longest = Backoff::kLongest;
    for (const StationConfig &station : line.stations) {
        for (const TagConfig &tag : station.tags) longest = std::min(longest, std::chrono::milliseconds(tag.scanMs));
    }
    return std::clamp(longest, kLeastReconnect, Backoff::kLongest);
}

}  // namespace

PortKeeper::PortKeeper(const LineConfig &line, client::ConnectionOptions options)
    : line_(line), options_(std::move(options)), reconnect_(LongestReconnect(line)) {}

PortKeeper::Opened PortKeeper::Open() {
    if (connection_) return {true, false};
    try {
        connection_ = std::make_unique<client::Connection>(options_);
    } catch (const std::exception &e) {
        // The same failure again is neither logged nor reported as changed; one with another text
        // is.
        const bool changed = state_ != LineState::kPortError || cause_ != e.what();
        if (changed) Logf("line %s: %s", line_.name.c_str(), e.what());
        state_ = LineState::kPortError;
        cause_ = e.what();
        return {false, changed};
    }
    // Said once, as its loss was.
    if (state_ == LineState::kPortError) {
        Logf("line %s: %s is open%s", line_.name.c_str(), line_.port.c_str(), opened_ ? " again" : "");
    }
    opened_ = true;
    state_ = LineState::kRunning;
    cause_.clear();
    reconnect_.Reset();
    return {true, true};
}

bool PortKeeper::Failed(int32_t result) {
    if (result == DRV_OK || !connection_) return false;
    const auto &seen = connection_->attempts().attempts();
    if (seen.empty() || seen.back().verdict.kind != client::AnswerVerdict::Kind::kPortFailed) return false;
    lostCause_ = connection_->Explain(result);
    return true;
}

const std::string &PortKeeper::Lose() {
    // lostCause_ is what Failed stored, so Failed has to have returned true before this call.
    cause_ = "the port failed: " + lostCause_;
    Logf("line %s: %s", line_.name.c_str(), cause_.c_str());
    connection_.reset();
    state_ = LineState::kPortError;
    reconnect_.Reset();
    return cause_;
}

void PortKeeper::Close(const std::string &why) {
    connection_.reset();  // the port is released before the status says so
    state_ = LineState::kStopped;
    cause_ = why;
}

}  // namespace cnet::gateway::inline lines

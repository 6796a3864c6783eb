/*
 * Gives the words for the line and station states, writes a read error as JSON, and holds the
 * latency bounds and the percentile rule behind the answer statistics. Nothing here keeps state
 * between calls except the fixed list of bounds.
 */
#include "gateway/line/line_events.h"

#include <algorithm>
#include <cmath>

namespace cnet::gateway::inline lines {

std::string_view LineStateName(LineState state) {
    switch (state) {
        case LineState::kStarting:
            return "starting";
        case LineState::kRunning:
            return "running";
        case LineState::kPortError:
            return "port error";
        case LineState::kStopped:
            return "stopped";
    }
    return "starting";
}

std::string_view StationStateName(StationState state) {
    switch (state) {
        case StationState::kOk:
            return "ok";
        case StationState::kSilent:
            return "silent";
        case StationState::kUnreachable:
            return "unreachable";
    }
    return "unreachable";
}

void WriteError(base::JsonWriter &json, const ReadError &error) {
    json.BeginObject().Member("code", error.code).Member("message", error.message).EndObject();
}

const std::vector<double> &AnswerLatencyBuckets() {
    // Thirteen ascending bounds; StationAnswerStats sizes its counters from this list, so it has
    // fourteen.
    static const std::vector<double> bounds{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1,
                                            0.2,   0.5,   1,     2,    5,    10};
    return bounds;
}

std::optional<double> Percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) return std::nullopt;
    // The rank counts from 1: p50 of 4 samples is rank 2, index 1. With p = 0 the rank is 0 and
    // the clamp lifts it to the first sample.
    const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace cnet::gateway::inline lines

// What a line worker tells the outputs, typed: each reading of a tag that
// the deadband let through (or the heartbeat repeats), a station that
// stopped answering, the line's status, a station's whole scan, and a
// tag's retirement when its line stops. The worker renders nothing; each
// output renders its own format once per event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/core/tag_values.h"

namespace cnet::gateway::inline lines {

enum class LineState : uint8_t { kStarting, kRunning, kPortError, kStopped };
// "starting", "running", "port error", "stopped"
std::string_view LineStateName(LineState state);

enum class StationState : uint8_t { kOk, kSilent, kUnreachable };
// "ok", "silent", "unreachable" (the line is not running)
std::string_view StationStateName(StationState state);

// Why a read failed: the result code's name ("timeout", "port error") and
// the cause in words.
struct ReadError {
    std::string code;
    std::string message;
    bool operator==(const ReadError &) const = default;
};
// {"code":...,"message":...}
void WriteError(base::JsonWriter &json, const ReadError &error);

// Bounds of the answer-latency buckets, in seconds: serial lines answer in
// a few ms at best and a PLC that falls behind can take seconds.
const std::vector<double> &AnswerLatencyBuckets();

// How a station's answers came, for the metrics: late answers, and every
// answer's latency sorted into AnswerLatencyBuckets() (one more bucket for
// the slower ones), all counted since the start.
struct StationAnswerStats {
    uint64_t late = 0;
    std::vector<uint64_t> buckets = std::vector<uint64_t>(AnswerLatencyBuckets().size() + 1);
    double sumSeconds = 0;
};

struct LineStats {
    uint64_t scans = 0;
    uint64_t requests = 0;
    uint64_t overruns = 0;  // scans that started later than their interval allowed
    uint64_t published = 0;
    std::map<std::string, uint64_t> errors;  // by result code name
    double lastScanMs = 0;
    double totalScanMs = 0;  // of all scans, for their mean
    std::map<int, StationAnswerStats> answers;  // by station number
};

// The p-th percentile (nearest rank) of `sorted`; nullopt without samples.
std::optional<double> Percentile(const std::vector<double> &sorted, double p);

// A station's recent answers: how many the percentiles are of, p50 and
// p99 of their latency in ms, and its late answers.
struct AnswerSummary {
    size_t samples = 0;
    std::optional<double> p50Ms, p99Ms;
    uint64_t late = 0;
    int32_t slowestLateMs = 0;
    std::string advice;  // what to raise, while the station answers late
};

// A reading of tag `tag` of station `station` (indexes into `line`).
struct Reading {
    const LineConfig &line;
    size_t station = 0;
    size_t tag = 0;
    const TagValue *value = nullptr;  // null: the read failed, and `error` says why
    const ReadError *error = nullptr;
    int64_t readMs = 0;  // when it was read (ms since the epoch)
    uint64_t seq = 0;    // counts the tag's readings that went out
    bool repeat = false;  // the heartbeat: the value did not change
};

// The line's status: at each change, and every few seconds.
struct LineStatus {
    const LineConfig &line;
    LineState state = LineState::kStarting;
    std::string cause;  // why it is not running; empty: none
    LineStats stats;
    std::vector<StationState> stations;   // in the order of the line's stations
    std::vector<AnswerSummary> answers;   // the same
};

// Every tag a scan of a station read, well or not, at once.
struct StationScan {
    const LineConfig &line;
    size_t station = 0;
    int64_t readMs = 0;
    struct Tag {
        size_t tag = 0;
        const TagValue *value = nullptr;  // null: see error
        const ReadError *error = nullptr;
    };
    std::vector<Tag> tags;
};

// A tag whose line stopped: its last reading to be marked stale, or its
// retained value to be cleared.
struct Retirement {
    const LineConfig &line;
    size_t station = 0;
    size_t tag = 0;
    bool clear = false;
    bool published = false;  // a reading went out in this run
    const TagValue *value = nullptr;  // the last reading's, null when it failed
    const ReadError *error = nullptr;
    int64_t readMs = 0;
    uint64_t seq = 0;
};

// An output. Each call comes from the line's thread.
class LineListener {
public:
    virtual ~LineListener() = default;
    virtual void OnReading(const Reading &reading) = 0;
    // The readings of one request (read at once) are all in: an output
    // that sends them together sends them now.
    virtual void OnReadingsDone(const LineConfig &) {}
    // The station stopped answering (it turned silent, or its line's port
    // failed). Its next good reading says it is back.
    virtual void OnStationLost(const LineConfig &, size_t /*station*/) {}
    virtual void OnStatus(const LineStatus &) {}
    // At the end of every scan of a station's tags of one interval (after
    // their readings and OnReadingsDone): every tag it read, changed or
    // not, well or not. The JSON output sends it only while [gateway]
    // group_messages is set; the Sparkplug node births its devices with it.
    virtual void OnScan(const StationScan &) {}
    virtual void OnRetire(const Retirement &) {}
};

}  // namespace cnet::gateway::inline lines

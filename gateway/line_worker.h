// One serial line of the gateway, on a thread of its own: the device record
// and the loaded driver, the scan schedule of its tags, the publishing of
// their values, and the write commands, carried out between scans.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.h"
#include "gateway/command_ledger.h"
#include "gateway/commands.h"
#include "gateway/config.h"
#include "gateway/mqtt_link.h"
#include "gateway/read_planner.h"
#include "gateway/tag_sink.h"
#include "gateway/tag_values.h"

namespace cnet::gateway {

// Topics of the gateway: PREFIX/GATEWAY/...
struct Topics {
    std::string base;  // PREFIX/GATEWAY
    std::string Status() const { return base + "/status"; }
    std::string Line(const std::string &line) const { return base + "/" + line + "/status"; }
    std::string Station(const std::string &line, int station) const {
        return base + "/" + line + "/" + std::to_string(station);
    }
    std::string Tag(const std::string &line, int station, const std::string &tag) const {
        return Station(line, station) + "/" + tag;
    }
};

// Bounds of the answer-latency buckets, in seconds: serial lines answer in
// a few ms at best and a PLC that falls behind can take seconds.
inline const std::vector<double> &AnswerLatencyBuckets() {
    static const std::vector<double> bounds{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1,
                                            0.2,   0.5,   1,     2,    5,    10};
    return bounds;
}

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

// What the status API shows of a line, taken at once under the worker's
// lock (LineWorker::Snapshot).
struct StationSnapshot {
    int number = 0;
    std::string state;  // "ok", "silent", or "unreachable" while the line is not running
    size_t samples = 0;  // answers the percentiles are of (the last ones)
    std::optional<double> p50Ms, p99Ms;
    uint64_t lateAnswers = 0;
    std::string lastError;    // the last failed request's cause in words; empty: none yet
    std::string lastErrorTs;  // and when
};
struct TagSnapshot {
    std::string name, address, type;
    bool writable = false;
    bool read = false;     // read at least once, well or not
    bool good = false;     // the last reading succeeded
    std::string value;     // the last reading's JSON value (empty unless good)
    std::string ts;        // when it was read
    std::chrono::steady_clock::time_point at{};
    std::string error;      // the last reading's error as {"code","message"} JSON, unless good
    std::string lastError;  // the last error seen, also after it went good again
    std::string lastErrorTs;
};
struct LineSnapshot {
    std::string name, port, state, cause;
    LineStats stats;
    uint64_t reopens = 0;  // times the port was opened again after it failed or could not be opened
    std::vector<StationSnapshot> stations;
    std::vector<std::vector<TagSnapshot>> tags;  // [station][tag], in the order of the stations
};

class LineWorker {
public:
    // `connection` is what the line's Connection is built from; its port is
    // the line's (empty: the embedded simulator, for benchmarks).
    LineWorker(const GatewayConfig &gateway, const LineConfig &line, MqttLink &mqtt,
               const volatile std::sig_atomic_t *stop, client::ConnectionOptions connection,
               CommandLedger *ledger = nullptr, Spool *spool = nullptr, TagSink *sink = nullptr);
    LineWorker(const LineWorker &) = delete;
    LineWorker &operator=(const LineWorker &) = delete;

    const LineConfig &config() const { return line_; }
    // Runs until *stop is set or Halt is called.
    void Run();
    // From the MQTT thread: a checked write, queued for the line's thread.
    void Enqueue(WriteCommand command);
    // Wakes Run to look at *stop.
    void Wake();
    // Ends Run of this line alone (a reload); `why` is the cause its last
    // status ("stopped") gives.
    void Halt(const std::string &why);

    // After Run returned: every write still queued is answered with the
    // refusal `why` (code "stopped"), so that none waits for ever.
    void RefuseQueued(const std::string &why);
    // After Run returned: the tag's retained value published again with
    // quality "stale" (its value and ts kept; nothing when this run
    // published none), or its retained topic cleared.
    enum class Retire { kStale, kClear };
    void RetireTag(size_t station, size_t tag, Retire how);

    LineStats Stats();
    // Thread-safe: the line, its stations and the last reading of each tag.
    LineSnapshot Snapshot();

private:
    struct TagState {
        bool published = false;
        bool good = false;
        std::string json;
        std::string ts, error;  // of the last published value; error: JSON, empty when good
        double number = 0;
        std::chrono::steady_clock::time_point at{};
        uint64_t seq = 0;
    };
    // Tags of one station that share a scan interval, and their plan.
    struct ScanGroup {
        size_t station = 0;
        int intervalMs = 1000;
        ReadPlan plan;
        std::chrono::steady_clock::time_point due{};
    };
    struct StationState {
        int failedScans = 0;  // in a row: no read of the station succeeded
        bool silent = false;  // polled at the silent interval until it answers
        // Answers that came after the driver stopped waiting for them.
        uint64_t lateAnswers = 0;
        int32_t slowestLateMs = 0;
        std::string advice;      // what to raise, while the station answers late
        bool lateLogged = false;  // said on stderr, until it answers in time again
        size_t onTimeRequests = 0;  // answered without a late answer, since the last late one
        std::deque<double> recentMs;  // latencies of the last kLatencyWindow answers
    };
    static constexpr size_t kLatencyWindow = 256;
    static constexpr size_t kFramesRemembered = 256;

    bool Connect();
    // False when no read of the group succeeded.
    bool Scan(ScanGroup &group);
    bool ReadOne(const StationConfig &station, size_t stationIndex, const ReadBlock &block,
                   std::map<std::string, std::string> &values, std::map<std::string, std::string> &errors);
    // True when it went out. `ts`: when the value was read, formatted once
    // for all the values of a request.
    bool PublishTag(size_t station, size_t tag, const TagValue *value, const std::string &error, const std::string &ts);
    void CountPublished(uint64_t n);
    void CarryOut(WriteCommand &command);
    // After a request: whether it failed because the port failed (hung up,
    // vanished). The line then goes to "port error" until the port opens
    // again, as when it cannot be opened at the start.
    bool PortFailed(int32_t result);
    // After a request to a station: its answers' latencies, and the
    // answers that came late, each counted for the station its frame went
    // to (a late answer can come during the next request, to another).
    void NoteAnswers(size_t station, int32_t result);
    void LosePort();
    // Answers a command on its result topic, and keeps the outcome for a repeat.
    void Answer(const WriteCommand &command, const std::string &payload);
    // While the port cannot be opened: every queued write fails now, so that
    // none waits for the port and happens whenever it comes back.
    void RefuseQueued();
    void RefuseAll(const std::string &why, const std::string &code);
    void PublishStatus(bool force);
    void SleepUntil(std::chrono::steady_clock::time_point when);
    bool Stopping() const { return *stop_ != 0 || halt_.load(); }

    // The gateway's settings, without its lines: a reload replaces the
    // configuration this one was made from while the line runs on.
    const GatewayConfig gateway_;
    LineConfig line_;
    MqttLink &mqtt_;
    const volatile std::sig_atomic_t *stop_;
    std::atomic<bool> halt_{false};
    std::string haltCause_;  // under mutex_
    client::ConnectionOptions options_;
    Topics topics_;
    std::unique_ptr<client::Connection> connection_;
    std::vector<ScanGroup> groups_;
    std::vector<std::vector<TagState>> states_;  // [station][tag]
    std::vector<std::vector<std::string>> tagTopics_;  // [station][tag]
    std::vector<StationState> stationStates_;
    std::vector<size_t> requestsPerScan_;  // [station]: reads of all its scan groups
    std::map<uint64_t, size_t> frameStations_;  // frame sequence -> station, of the last frames
    CommandLedger *ledger_;
    Spool *spool_;
    TagSink *sink_;  // when set, the readings go there instead of to the JSON topics
    std::string state_ = "starting", cause_;
    std::chrono::steady_clock::time_point lastStatus_{};
    std::chrono::milliseconds reconnectBackoff_{0};
    std::chrono::milliseconds maxReconnect_{30000};  // at most the line's shortest scan interval
    bool opened_ = false;    // the port was open once (a return is said as such)
    bool portLost_ = false;  // the last request found the port failed
    std::string lostCause_;   // and how

    // Shown by Snapshot: what the line's thread keeps for itself, copied
    // under mutex_ when it changes.
    struct TagSeen {
        bool read = false, good = false;
        std::string value, ts, error, lastError, lastErrorTs;
        std::chrono::steady_clock::time_point at{};
    };
    struct StationSeen {
        bool silent = false;
        std::string lastError, lastErrorTs;
    };
    std::vector<std::vector<TagSeen>> tagSeen_;  // [station][tag]
    std::vector<StationSeen> stationSeen_;
    std::string shownState_, shownCause_;
    bool everRunning_ = false;
    uint64_t reopens_ = 0;

    std::mutex mutex_;  // guards queue_, stats_, the Seen records and stationStates_[].recentMs
    std::condition_variable wake_;
    std::deque<WriteCommand> queue_;
    LineStats stats_;
};

}  // namespace cnet::gateway

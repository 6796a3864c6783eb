// One serial line of the gateway, on a thread of its own: the device record
// and the loaded driver, the scan schedule of its tags, the deadband and
// heartbeat that decide which readings go out (to its listeners, the
// outputs, typed), and the write commands, carried out between scans.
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
#include "gateway/core/backoff.h"
#include "gateway/core/commands.h"
#include "gateway/core/config.h"
#include "gateway/line/line_events.h"
#include "gateway/core/read_planner.h"
#include "gateway/core/sequence_keeper.h"
#include "gateway/core/tag_values.h"
#include "gateway/line/answer_book.h"

namespace cnet::gateway::inline lines {

// What the status API shows of a line, taken at once under the worker's
// lock (LineWorker::Snapshot).
struct StationSnapshot {
    int number = 0;
    StationState state = StationState::kUnreachable;
    AnswerSummary answers;
    std::string lastError;  // the last failed request's cause in words; empty: none yet
    int64_t lastErrorMs = 0;  // and when
};
struct TagSnapshot {
    std::string name, address, type;
    bool writable = false;
    bool read = false;  // read at least once, well or not
    std::optional<TagValue> value;  // the last reading's, when it succeeded
    int64_t readMs = 0;             // when it was read
    std::chrono::steady_clock::time_point at{};
    std::optional<ReadError> error;      // the last reading's, when it failed
    std::optional<ReadError> lastError;  // the last error seen, also after it went good again
    int64_t lastErrorMs = 0;
};
struct LineSnapshot {
    std::string name, port;
    LineState state = LineState::kStarting;
    std::string cause;
    LineStats stats;
    uint64_t reopens = 0;  // times the port was opened again after it failed or could not be opened
    std::vector<StationSnapshot> stations;
    std::vector<std::vector<TagSnapshot>> tags;  // [station][tag], in the order of the stations
};

class LineWorker {
public:
    // `connection` is what the line's Connection is built from; its port is
    // the line's (empty: the embedded simulator, for benchmarks). The
    // listeners hear every event, in their order; they outlive the worker.
    // `sequences` numbers the samples (none: from 1, for this worker only);
    // it outlives the worker.
    LineWorker(const GatewayConfig &gateway, const LineConfig &line, const volatile std::sig_atomic_t *stop,
               client::ConnectionOptions connection, std::vector<LineListener *> listeners = {},
               SequenceKeeper *sequences = nullptr);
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
    // After Run returned: the listeners are told to mark the tag's last
    // reading stale (its value and time kept), or to clear it.
    enum class Retire { kStale, kClear };
    void RetireTag(size_t station, size_t tag, Retire how);

    LineStats Stats();
    // Thread-safe: the line, its stations and the last reading of each tag.
    LineSnapshot Snapshot();

private:
    // One record per tag: written by the line's thread alone, under
    // mutex_ (which Snapshot reads it under); the line's thread reads it
    // without.
    struct TagState {
        // The last reading, well or not.
        bool read = false;
        std::optional<TagValue> value;  // when it succeeded
        std::optional<ReadError> error;  // when it failed
        std::optional<ReadError> lastError;  // also after it went good again
        int64_t readMs = 0, lastErrorMs = 0;
        std::chrono::steady_clock::time_point readAt{};
        // The last reading that went out: the deadband's reference, and
        // what a retirement marks stale.
        bool published = false;
        bool good = false;
        TagValue sent;
        ReadError sentError;
        int64_t sentMs = 0;
        std::chrono::steady_clock::time_point sentAt{};
        uint64_t seq = 0;
    };
    // Tags of one station that share a scan interval, and their plan.
    struct ScanGroup {
        size_t station = 0;
        int intervalMs = 1000;
        ReadPlan plan;
        std::chrono::steady_clock::time_point due{};
    };
    struct StationWork {
        int failedScans = 0;  // in a row: no read of the station succeeded
        bool silent = false;  // polled at the silent interval until it answers
    };

    bool Connect();
    // False when no read of the group succeeded.
    bool Scan(ScanGroup &group);
    // The values read go into `scan` (null: none is kept).
    bool ReadOne(const StationConfig &station, size_t stationIndex, const ReadBlock &block,
                 std::vector<TagValue> &values, std::vector<ReadError> &errors, std::vector<StationScan::Tag> *scan);
    // True when it went out. `readMs`: when the value was read, the same
    // for all the values of a request.
    // `newCause`: goes out even within the heartbeat (an error of another kind).
    bool PublishTag(size_t station, size_t tag, const TagValue *value, const ReadError *error, int64_t readMs,
                    bool newCause = false);
    // Every tag of the line bad with "port error" and the cause: at once for
    // a tag that said something else last, the others at their heartbeat.
    void PublishPortError(const std::string &cause);
    void CountPublished(uint64_t n);
    uint64_t NextSeq(uint64_t last);  // a tag's seq after `last` (0: its first)
    void CarryOut(WriteCommand &command);
    // After a request: whether it failed because the port failed (hung up,
    // vanished). The line then goes to "port error" until the port opens
    // again, as when it cannot be opened at the start.
    bool PortFailed(int32_t result);
    // After a request to a station: its answers into the book, and a
    // station that has just begun to answer late said.
    void NoteAnswers(size_t station, int32_t result);
    void LosePort();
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
    std::vector<LineListener *> listeners_;
    SequenceKeeper *sequences_;
    uint64_t seqBase_ = 0;  // the tags' seq start above it (set as Run starts)
    const volatile std::sig_atomic_t *stop_;
    std::atomic<bool> halt_{false};
    std::string haltCause_;  // under mutex_
    client::ConnectionOptions options_;
    std::unique_ptr<client::Connection> connection_;
    std::vector<ScanGroup> groups_;
    std::vector<std::vector<TagState>> states_;  // [station][tag]
    std::vector<StationWork> stationStates_;
    std::unique_ptr<AnswerBook> answers_;  // how the stations answer
    LineState state_ = LineState::kStarting;
    std::string cause_;
    std::chrono::steady_clock::time_point lastStatus_{};
    Backoff reconnect_;  // at most the line's shortest scan interval
    bool opened_ = false;    // the port was open once (a return is said as such)
    bool portLost_ = false;  // the last request found the port failed
    std::string lostCause_;   // and how

    // Shown by Snapshot: what the line's thread keeps for itself, copied
    // under mutex_ when it changes.
    struct StationSeen {
        bool silent = false;
        std::string lastError;
        int64_t lastErrorMs = 0;
    };
    std::vector<StationSeen> stationSeen_;
    LineState shownState_ = LineState::kStarting;
    std::string shownCause_;
    bool everRunning_ = false;
    uint64_t reopens_ = 0;

    std::mutex mutex_;  // guards queue_, stats_, the Seen records and states_' writes
    std::condition_variable wake_;
    std::deque<WriteCommand> queue_;
    LineStats stats_;
};

}  // namespace cnet::gateway::inline lines

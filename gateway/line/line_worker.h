// One serial line of the gateway, on a thread of its own. The worker runs
// the line's loop and tells its listeners (the outputs, typed) what
// happened; each concern is a part of its own: the port (port_keeper.h),
// when what is read (scan_schedule.h), what each tag read and sent and
// whether a reading goes out (tag_table.h), the writes (line_writes.h),
// and the figures and state the status shows (line_record.h).
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.h"
#include "gateway/core/commands.h"
#include "gateway/core/config.h"
#include "gateway/core/sequence_keeper.h"
#include "gateway/core/tag_values.h"
#include "gateway/line/answer_book.h"
#include "gateway/line/line_events.h"
#include "gateway/line/line_record.h"
#include "gateway/line/line_writes.h"
#include "gateway/line/port_keeper.h"
#include "gateway/line/scan_schedule.h"
#include "gateway/line/tag_table.h"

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
    // One more listener, after those given; before Run.
    void Listen(LineListener *listener) { listeners_.push_back(listener); }
    // Runs until *stop is set or Halt is called.
    void Run();
    // From the MQTT thread: a checked write, queued for the line's thread.
    void Enqueue(WriteCommand command) { writes_.Push(std::move(command)); }
    // Wakes Run to look at *stop.
    void Wake() { writes_.Wake(); }
    // Ends Run of this line alone (a reload); `why` is the cause its last
    // status ("stopped") gives.
    void Halt(const std::string &why);

    // After Run returned: every write still queued is answered with the
    // refusal `why` (code "stopped"), so that none waits for ever.
    void RefuseQueued(const std::string &why) { writes_.RefuseAll(why, "stopped"); }
    // After Run returned: the listeners are told to mark the tag's last
    // reading stale (its value and time kept), or to clear it.
    enum class Retire { kStale, kClear };
    void RetireTag(size_t station, size_t tag, Retire how);

    LineStats Stats();
    // Thread-safe: the line, its stations and the last reading of each tag.
    LineSnapshot Snapshot();

private:
    // False when no read of the group succeeded.
    bool Scan(ScanSchedule::Group &group);
    // The values read go into `scan` (only while group messages are on).
    bool ReadOne(size_t station, const ReadBlock &block, std::vector<TagValue> &values,
                 std::vector<ReadError> &errors, std::vector<StationScan::Tag> *scan);
    // True when it went out.
    bool PublishTag(size_t station, size_t tag, const TagValue *value, const ReadError *error, int64_t readMs,
                    bool newCause = false);
    // Every tag of the line bad with "port error" and the cause: at once for
    // a tag that said something else last, the others at their heartbeat.
    void PublishPortError(const std::string &cause);
    // While the port cannot be opened: the line waits, every tag says so,
    // and every queued write fails now, so that none waits for the port
    // and happens whenever it comes back.
    void PortDown(bool changed);
    void CarryOut(const WriteCommand &command);
    // After a request: its figures, the station's answers into the book
    // (a station that has just begun to answer late is said), and whether
    // the port failed.
    void Requested(size_t station, int32_t result);
    void LosePort();
    void PublishStatus(bool force);
    bool Stopping() const { return *stop_ != 0 || halt_.load(); }

    // The gateway's settings, without its lines: a reload replaces the
    // configuration this one was made from while the line runs on.
    const GatewayConfig gateway_;
    const LineConfig line_;
    std::vector<LineListener *> listeners_;
    const volatile std::sig_atomic_t *stop_;
    std::atomic<bool> halt_{false};
    std::mutex haltMutex_;
    std::string haltCause_;  // under haltMutex_

    PortKeeper port_;
    ScanSchedule schedule_;
    TagTable tags_;
    WriteQueue writes_;
    LineRecord record_;
    AnswerBook answers_;  // how the stations answer
    bool portLost_ = false;  // the last request found the port failed
    std::vector<bool> silent_;  // each station's, as PublishStatus last showed them
    std::chrono::steady_clock::time_point lastStatus_{};
};

}  // namespace cnet::gateway::inline lines

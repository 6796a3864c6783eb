// The gateway's flight recorder: for each line the last frames that went
// over it, with their times, in a ring bounded by a count of frames and by
// bytes; written to a capture file on demand (SIGUSR1), and frozen around
// an anomaly (a late, extra or foreign answer, a damaged one, a line out of
// step, a port that failed) into a folder of bounded size, so that the
// moments before a fault can be read later in Wireshark.
//
// The line's thread feeds a LineRecorder through its connection's line
// hook; the main thread dumps it and writes its freezes, so that the line
// never waits for a disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/core/config.h"
#include "host/capture_file.h"
#include "host/line_capture.h"
#include "host/line_events.h"

namespace cnet::gateway::inline lines {

using RecorderClock = std::chrono::system_clock;

// What a ring entry costs besides its bytes: the figure max_kb counts per
// frame, so that the bound holds for memory, not only for frame bytes.
inline constexpr size_t kRecorderEntryCost = 64;

struct RecorderLimits {
    size_t frames = 4000;
    size_t bytes = size_t{1024} << 10;
    size_t afterFrames = 50;
    std::chrono::milliseconds after{2000};
    std::chrono::milliseconds minGap{10000};

    static RecorderLimits Of(const RecorderConfig &config);
};

// A copy of a ring around an anomaly.
struct Freeze {
    std::string kind;  // "late-answer", "bad-check", ... (file-name safe)
    std::string why;   // the same in words, with what the line said
    RecorderClock::time_point at;
    std::vector<host::CaptureRecord> records;
    uint64_t skipped = 0;  // anomalies since the last freeze that froze nothing (within the gap)
};

class LineRecorder {
public:
    // line: the name the records carry.
    LineRecorder(std::string line, RecorderLimits limits);
    LineRecorder(const LineRecorder &) = delete;
    LineRecorder &operator=(const LineRecorder &) = delete;

    // For the line's connection: every event, cut into records (the
    // line's thread alone).
    void On(const host::LineEvent &event);
    host::LineHook Hook();
    // A record as host::LineCapture gives it; an answer that is damaged or
    // not for the request before it is an anomaly. Longer runs are kept
    // in pieces of host::kMaxCaptureBytes.
    void Add(host::CaptureRecord record);
    // An anomaly at `when`: a freeze of the ring begins, unless one began
    // less than minGap before (it is then counted as skipped).
    void Anomaly(const std::string &kind, const std::string &why, RecorderClock::time_point when);

    // A copy of the ring, oldest first.
    std::vector<host::CaptureRecord> Ring() const;
    size_t frames() const;
    size_t bytes() const;  // as the bound counts them
    const std::string &line() const { return line_; }

    // The freezes that are complete at `now` (their frames after, or their
    // time after, are there); with `all`, also the one still under way.
    std::vector<Freeze> TakeFrozen(RecorderClock::time_point now, bool all = false);

private:
    struct Entry {
        RecorderClock::time_point when;
        host::CaptureDirection direction;
        host::CaptureKind kind;
        std::vector<uint8_t> bytes;
        size_t Cost() const { return bytes.size() + kRecorderEntryCost; }
    };
    struct Pending {
        Freeze freeze;
        size_t after = 0;  // records taken since the anomaly
    };
    void Keep(Entry entry);  // under mutex_
    host::CaptureRecord Record(const Entry &entry) const;
    void Check(const host::CaptureRecord &record);  // the answer's own anomalies
    bool Done(const Pending &pending, RecorderClock::time_point now) const;

    const std::string line_;
    const RecorderLimits limits_;
    host::LineCapture capture_;  // the line's thread alone

    // What the last request asked, for telling a foreign answer.
    std::optional<int> askedStation_;
    std::string askedCommand_;
    bool answered_ = true;

    mutable std::mutex mutex_;  // guards what follows
    std::deque<Entry> ring_;
    size_t bytes_ = 0;
    std::optional<Pending> pending_;
    std::vector<Freeze> frozen_;
    std::optional<RecorderClock::time_point> lastFreeze_;
    uint64_t skipped_ = 0;
};

// Writes records into a capture file that appears whole or not at all: a
// hidden temporary name in the same folder, renamed at the end. Throws
// host::CaptureError.
void WriteCaptureAtomically(const std::string &path, const std::vector<host::CaptureRecord> &records);

// "20261230T183005.123Z"
std::string FileTime(RecorderClock::time_point when);

// The files of the gateway that the anomaly folder holds ("cnetgw-NAME-
// ...pcap"), oldest first removed until at most `files` remain and their
// sizes add up to at most `bytes`. Other files are left alone. The names
// removed.
std::vector<std::string> PruneAnomalies(const std::string &dir, const std::string &prefix, size_t files,
                                        uint64_t bytes);

// The recorders of the gateway's lines: where their files go and how many.
class FlightRecorder {
public:
    FlightRecorder(const RecorderConfig &config, std::string gatewayName);

    bool enabled() const { return limits_.frames > 0; }
    // A new ring for a line (a line that starts, or restarts in a reload);
    // null when the recorder is off.
    std::shared_ptr<LineRecorder> ForLine(const std::string &line) const;
    // Every line's ring into a file of its own in dir; one line on stderr
    // for each file (or what kept it from being written). The paths.
    std::vector<std::string> Dump(const std::vector<std::shared_ptr<LineRecorder>> &lines) const;
    // The freezes complete by now (all of them with `all`, at a stop) into
    // the anomaly folder, which is then pruned to its bounds. The paths.
    std::vector<std::string> WriteFrozen(const std::vector<std::shared_ptr<LineRecorder>> &lines, bool all = false);

    const std::string &anomalyDir() const { return anomalyDir_; }

private:
    std::string Prefix() const { return "cnetgw-" + name_ + "-"; }

    RecorderConfig config_;
    RecorderLimits limits_;
    std::string name_;
    std::string dir_, anomalyDir_;
    bool folderFailed_ = false;  // said once
};

}  // namespace cnet::gateway::inline lines

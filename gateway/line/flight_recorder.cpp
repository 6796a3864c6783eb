/*
 * Keeps the last frames of each line in a bounded ring and saves them to capture files, on demand
 * or around an anomaly. Line events enter through On, are cut into records by capture_ and reach
 * Add, which checks each answer against the last request and stores it. Anomaly copies the ring
 * into a pending freeze, to which Add appends what follows until Done says it is complete. Dump
 * and WriteFrozen take copies out under the recorder's mutex and write them after releasing it, so
 * a slow disk does not block the thread that feeds the ring.
 */
#include "gateway/line/flight_recorder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "client/frame_decode.h"
#include "gateway/core/clock.h"

#include "gateway/core/log.h"

namespace cnet::gateway::inline lines {
namespace fs = std::filesystem;

RecorderLimits RecorderLimits::Of(const RecorderConfig &config) {
    RecorderLimits limits;
    limits.frames = static_cast<size_t>(config.frames);
    limits.bytes = static_cast<size_t>(config.maxBytes);
    limits.afterFrames = static_cast<size_t>(config.afterFrames);
    limits.after = std::chrono::milliseconds(config.afterMs);
    // Configured in seconds but held in milliseconds: 10 becomes 10000 ms.
    limits.minGap = std::chrono::seconds(config.minGapS);
    return limits;
}

LineRecorder::LineRecorder(std::string line, RecorderLimits limits)
    : line_(std::move(line)),
      limits_(limits),
      capture_(line_, [this](const host::CaptureRecord &record) { Add(record); }) {}

// The hook holds a bare pointer to this recorder, so the recorder has to outlive the connection
// that calls it.
host::LineHook LineRecorder::Hook() {
    return [this](const host::LineEvent &event) { On(event); };
}

void LineRecorder::On(const host::LineEvent &event) {
    // The bytes first: a freeze that begins at this event holds them.
    capture_.On(event);
    switch (event.kind) {
        case host::LineEventKind::kLateAnswer:
            Anomaly("late-answer",
                    "a late answer, " + std::to_string(event.value) + " ms after its request (frame " +
                        std::to_string(event.sequence) + ")",
                    event.when);
            break;
        case host::LineEventKind::kExtraAnswer:
            Anomaly("extra-answer", "an answer nobody was owed", event.when);
            break;
        case host::LineEventKind::kNotInStep:
            Anomaly("not-in-step",
                    "line not in step: " + std::to_string(event.value) + " answers still owed, nothing sent",
                    event.when);
            break;
        case host::LineEventKind::kPortFailed:
            Anomaly("port-failed", "the port failed; it is opened again", event.when);
            break;
        default:
            break;
    }
}

// Remembers what the last request asked and compares only the first whole frame that comes back.
// Must be called without mutex_ held, since Anomaly locks it.
void LineRecorder::Check(const host::CaptureRecord &record) {
    if (record.direction == host::CaptureDirection::kToPlc) {
        const client::DecodedFrame asked = client::DecodeFrame(record.bytes);
        askedStation_ = asked.station;
        askedCommand_ = Lower(asked.command);
        answered_ = false;
        return;
    }
    if (record.direction != host::CaptureDirection::kFromPlc) return;
    if (record.kind != host::CaptureKind::kFrame) {
        Anomaly("damaged-answer",
                "bytes from the PLC that are no whole frame (" + std::string(host::CaptureKindName(record.kind)) +
                    ", " + std::to_string(record.bytes.size()) + " bytes)",
                record.when);
        // answered_ stays as it is: after damaged bytes, the next whole frame is still compared
        // with the request.
        return;
    }
    const client::DecodedFrame answer = client::DecodeFrame(record.bytes);
    if (answer.check == client::CheckState::kInvalid) {
        Anomaly("bad-check", "an answer whose check sum is wrong", record.when);
    } else if (answer.damaged()) {
        Anomaly("damaged-answer", "a damaged answer: " + answer.problem, record.when);
    } else if (!answered_ && askedStation_ &&
               (answer.station != askedStation_ || (!askedCommand_.empty() && Lower(answer.command) != askedCommand_))) {
        // A request to station 3 answered by station 5 ends here, as does the right station with
        // another command. Nothing is compared when the request itself gave no station.
        Anomaly("foreign-answer",
                "a foreign answer: station " + (answer.station ? std::to_string(*answer.station) : "?") + " " +
                    answer.command + " to a request to station " + std::to_string(*askedStation_) + " " +
                    askedCommand_,
                record.when);
    }
    // Set after a bad or foreign answer too, so that one request leads to at most one
    // foreign-answer.
    answered_ = true;
}

void LineRecorder::Add(host::CaptureRecord record) {
    // Before the lock, because Anomaly takes the same mutex. A freeze that begins here copies the
    // ring without this record; while it is pending, the loop below appends the record as the
    // first one after the anomaly.
    Check(record);
    std::lock_guard lock(mutex_);
    // What comes after the window is not the freeze's.
    if (pending_ && record.when - pending_->freeze.at >= limits_.after) {
        frozen_.push_back(std::move(pending_->freeze));
        pending_.reset();
    }
    size_t at = 0;
    // Runs at least once, so that a record without bytes still gets an entry. A run of two and a
    // half times kMaxCaptureBytes becomes three entries with the same time.
    do {
        const size_t n = std::min(record.bytes.size() - at, host::kMaxCaptureBytes);
        Entry entry{record.when, record.direction, record.kind,
                    std::vector<uint8_t>(record.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                         record.bytes.begin() + static_cast<std::ptrdiff_t>(at + n))};
        at += n;
        if (pending_) {
            pending_->freeze.records.push_back(Record(entry));
            // Counts pieces, not records. Completion is tested only after the loop, so a long run
            // is not cut off in the middle, and the freeze may hold a few more than afterFrames.
            ++pending_->after;
        }
        Keep(std::move(entry));
    } while (at < record.bytes.size());
    if (pending_ && Done(*pending_, record.when)) {
        frozen_.push_back(std::move(pending_->freeze));
        pending_.reset();
    }
}

// Whichever bound is reached first drops the oldest. With the default limits, frames of 20 bytes
// cost 84 each and stop at 4000 entries, while frames of 400 bytes cost 464 and stop at 2259, by
// bytes. An entry that alone exceeds the byte bound leaves the ring empty.
void LineRecorder::Keep(Entry entry) {
    bytes_ += entry.Cost();
    ring_.push_back(std::move(entry));
    while (!ring_.empty() && (ring_.size() > limits_.frames || bytes_ > limits_.bytes)) {
        bytes_ -= ring_.front().Cost();
        ring_.pop_front();
    }
}

// Entries do not store the line's name, which is the same for all of them; it is added here.
host::CaptureRecord LineRecorder::Record(const Entry &entry) const {
    return {entry.when, entry.direction, entry.kind, line_, entry.bytes};
}

void LineRecorder::Anomaly(const std::string &kind, const std::string &why, RecorderClock::time_point when) {
    std::lock_guard lock(mutex_);
    // The gap runs from the start of the last freeze: with 10 s, an anomaly 4 s after it is only
    // counted, one exactly 10 s after it freezes again. A time before the last freeze, as when the
    // system clock was set back, is not held off by the gap.
    if (pending_ || (lastFreeze_ && when - *lastFreeze_ < limits_.minGap && when >= *lastFreeze_)) {
        ++skipped_;
        return;
    }
    lastFreeze_ = when;
    Pending pending;
    pending.freeze.kind = kind;
    pending.freeze.why = why;
    pending.freeze.at = when;
    // The count goes out with this freeze and starts again at zero, so each skipped anomaly is
    // reported with one freeze only.
    pending.freeze.skipped = skipped_;
    skipped_ = 0;
    pending.freeze.records.reserve(ring_.size() + limits_.afterFrames);
    for (const Entry &entry : ring_) pending.freeze.records.push_back(Record(entry));
    pending_ = std::move(pending);
    // With afterFrames or after at zero there is nothing to wait for, and the freeze is complete
    // at once.
    if (Done(*pending_, when)) {
        frozen_.push_back(std::move(pending_->freeze));
        pending_.reset();
    }
}

// Either bound is enough: a busy line ends the freeze by its count of entries, a quiet one by
// time.
bool LineRecorder::Done(const Pending &pending, RecorderClock::time_point now) const {
    return pending.after >= limits_.afterFrames || now - pending.freeze.at >= limits_.after;
}

std::vector<Freeze> LineRecorder::TakeFrozen(RecorderClock::time_point now, bool all) {
    std::lock_guard lock(mutex_);
    // On a line that has gone silent no Add comes to close the window, so it is closed here, when
    // the writer asks.
    if (pending_ && (all || Done(*pending_, now))) {
        frozen_.push_back(std::move(pending_->freeze));
        pending_.reset();
    }
    std::vector<Freeze> taken;
    // The swap leaves frozen_ empty: each freeze is handed out once, and the caller has to write
    // it or lose it.
    taken.swap(frozen_);
    return taken;
}

std::vector<host::CaptureRecord> LineRecorder::Ring() const {
    std::lock_guard lock(mutex_);
    std::vector<host::CaptureRecord> records;
    records.reserve(ring_.size());
    for (const Entry &entry : ring_) records.push_back(Record(entry));
    return records;
}

size_t LineRecorder::frames() const {
    std::lock_guard lock(mutex_);
    return ring_.size();
}

size_t LineRecorder::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void WriteCaptureAtomically(const std::string &path, const std::vector<host::CaptureRecord> &records) {
    const fs::path target(path);
    // In the target's own folder, because a rename cannot cross file systems. The name does not
    // end in .pcap, so PruneAnomalies passes over a file still being written.
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".part");
    try {
        {
            // The inner block destroys the writer before the rename, so that the file is no longer
            // being written when it gets its final name.
            std::unique_ptr<host::CaptureWriter> writer = host::CaptureWriter::Create(temporary.string());
            for (const host::CaptureRecord &record : records) writer->Write(record);
        }
        std::error_code error;
        fs::rename(temporary, target, error);
        if (error) throw host::CaptureError("cannot rename " + temporary.string() + " to " + path + ": " + error.message());
    } catch (...) {
        std::error_code ignored;
        // The form with an error code does not throw, so the caller gets the first error and not
        // one from the cleanup.
        fs::remove(temporary, ignored);
        throw;
    }
}

// UTC with fixed widths, so that names with the same beginning sort by time. 1000000000123 ms
// splits into 1000000000 s and 123 ms and gives "20010909T014640.123Z".
std::string FileTime(RecorderClock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

std::vector<std::string> PruneAnomalies(const std::string &dir, const std::string &prefix, size_t files,
                                        uint64_t bytes) {
    struct Found {
        fs::file_time_type written;
        std::string name;
        uint64_t size;
    };
    std::vector<Found> found;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty loop, and nothing is
    // removed.
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.size() < 5 || name.compare(name.size() - 5, 5, ".pcap") != 0) continue;
        std::error_code e;
        if (!entry.is_regular_file(e)) continue;
        const uint64_t size = entry.file_size(e);
        if (e) continue;
        const fs::file_time_type written = entry.last_write_time(e);
        if (e) continue;
        found.push_back({written, entry.path().string(), size});
    }
    // Newest first; names break ties (they hold the time).
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return a.written != b.written ? a.written > b.written : a.name > b.name;
    });
    std::vector<std::string> removed;
    uint64_t total = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        // Files already marked for removal stay in the sum, so once the byte bound is passed every
        // older file goes too: sizes 60, 50 and 10 from the newest, with a bound of 100, add up to
        // 60, 110 and 120, and only the first stays.
        total += found[i].size;
        if (i < files && total <= bytes) continue;
        std::error_code e;
        // A file that cannot be removed is left out of the result and does not stop the others.
        if (fs::remove(found[i].name, e)) removed.push_back(found[i].name);
    }
    return removed;
}

FlightRecorder::FlightRecorder(const RecorderConfig &config, std::string gatewayName)
    : config_(config), limits_(RecorderLimits::Of(config)), name_(std::move(gatewayName)) {
    dir_ = config_.dir.empty() ? "." : config_.dir;
    anomalyDir_ = config_.AnomalyDir();
}

std::shared_ptr<LineRecorder> FlightRecorder::ForLine(const std::string &line) const {
    if (!enabled()) return nullptr;
    return std::make_shared<LineRecorder>(line, limits_);
}

std::vector<std::string> FlightRecorder::Dump(const std::vector<std::shared_ptr<LineRecorder>> &lines) const {
    std::vector<std::string> paths;
    // Taken once, so that the files of one dump carry the same time and can be matched across
    // lines.
    const std::string time = FileTime(RecorderClock::now());
    std::error_code error;
    fs::create_directories(dir_, error);
    for (const std::shared_ptr<LineRecorder> &line : lines) {
        // ForLine gives null when the recorder is off, so the list may hold empty places.
        if (!line) continue;
        const std::vector<host::CaptureRecord> records = line->Ring();
        const std::string path = (fs::path(dir_) / (Prefix() + line->line() + "-" + time + ".pcap")).string();
        try {
            WriteCaptureAtomically(path, records);
            Logf("flight recorder: line %s: %zu frames written to %s", line->line().c_str(),
                         records.size(), path.c_str());
            paths.push_back(path);
        } catch (const host::CaptureError &e) {
            // A line whose file fails is logged and left out of the paths; the next line is still
            // written.
            Logf("flight recorder: line %s: %s", line->line().c_str(), e.what());
        }
    }
    return paths;
}

std::vector<std::string> FlightRecorder::WriteFrozen(const std::vector<std::shared_ptr<LineRecorder>> &lines,
                                                     bool all) {
    std::vector<std::string> paths;
    const auto now = RecorderClock::now();
    for (const std::shared_ptr<LineRecorder> &line : lines) {
        if (!line) continue;
        for (const Freeze &freeze : line->TakeFrozen(now, all)) {
            std::error_code error;
            fs::create_directories(anomalyDir_, error);
            const std::string path =
                (fs::path(anomalyDir_) / (Prefix() + line->line() + "-" + FileTime(freeze.at) + "-" + freeze.kind + ".pcap"))
                    .string();
            try {
                WriteCaptureAtomically(path, freeze.records);
                folderFailed_ = false;
                // Within its bound again before the file is named: whoever
                // reads the folder after the line finds it so.
                PruneAnomalies(anomalyDir_, Prefix(), static_cast<size_t>(config_.anomalyFiles),
                               static_cast<uint64_t>(config_.anomalyMaxBytes));
                const std::string skipped =
                    freeze.skipped == 0 ? std::string()
                                        : " (" + std::to_string(freeze.skipped) + " anomalies before it too close to the last freeze)";
                Logf("flight recorder: line %s: anomaly %s (%s): %zu frames frozen into %s%s",
                             line->line().c_str(), freeze.kind.c_str(), freeze.why.c_str(), freeze.records.size(),
                             path.c_str(), skipped.c_str());
                paths.push_back(path);
            } catch (const host::CaptureError &e) {
                // Said once until a file can be written again: a full disk is
                // not to fill the log as well.
                if (!folderFailed_) {
                    Logf("flight recorder: line %s: anomaly %s not frozen: %s", line->line().c_str(),
                                 freeze.kind.c_str(), e.what());
                }
                folderFailed_ = true;
            }
        }
    }
    return paths;
}

}  // namespace cnet::gateway::inline lines

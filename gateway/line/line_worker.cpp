/*
 * Polls the stations of one serial line in a loop, hands what it reads to the listeners and
 * carries out queued writes between scans. Run opens the port, empties the write queue, then scans
 * the group the schedule names next. Reads and writes alike report to Requested, which counts them
 * and sets portLost_ when the port itself failed; Run checks that flag after both and turns to
 * LosePort. Readings pass through PublishTag, where the tag table decides whether the listeners
 * hear them. Snapshot and Halt serve other threads, while RetireTag is for after Run has returned.
 */
#include "gateway/line/line_worker.h"

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "core/result_codes.h"

namespace cnet::gateway::inline lines {
namespace {

using Clock = std::chrono::steady_clock;
// How soon a station that owes answers is looked at again.
constexpr int kOwedLookMs = 20;

constexpr auto kStatusEvery = std::chrono::seconds(5);

int16_t AccessKind(const ReadBlock &block) { return block.contact ? CNET_ACCESS_BIT : CNET_ACCESS_WORD; }

GatewayConfig WithoutLines(const GatewayConfig &gateway) {
    GatewayConfig settings = gateway;
    settings.lines.clear();
    settings.lines.shrink_to_fit();
    return settings;
}

}  // namespace

LineWorker::LineWorker(const GatewayConfig &gateway, const LineConfig &line, const volatile std::sig_atomic_t *stop,
                       client::ConnectionOptions connection, std::vector<LineListener *> listeners,
                       SequenceKeeper *sequences)
    : gateway_(WithoutLines(gateway)),
      line_(line),
      listeners_(std::move(listeners)),
      stop_(stop),
      port_(line_, std::move(connection)),
      schedule_(line_, gateway_.silentAfterScans, gateway_.silentIntervalMs),
      tags_(line_, gateway_.heartbeatMs, sequences),
      record_(line_.stations.size()),
      answers_(line_, schedule_.RequestsPerScan()),
      silent_(line_.stations.size()) {}

// The cause is stored before the flag is raised, under the lock Run takes to read it, so a loop
// that ends because of halt_ finds the cause in place. The wake-up cuts short a wait in Run.
void LineWorker::Halt(const std::string &why) {
    {
        std::lock_guard lock(haltMutex_);
        haltCause_ = why;
        halt_ = true;
    }
    writes_.Wake();
}

LineStats LineWorker::Stats() {
    LineStats stats = record_.Stats();
    stats.answers = answers_.Stats();
    return stats;
}

LineSnapshot LineWorker::Snapshot() {
    LineSnapshot snapshot;
    snapshot.name = line_.name;
    snapshot.port = line_.port;
    // The record is copied in one go, but the answers and the tags are fetched after it, so they
    // can be slightly newer than the counters beside them.
    LineRecord::Shown shown = record_.Seen();
    snapshot.state = shown.state;
    snapshot.cause = std::move(shown.cause);
    snapshot.stats = std::move(shown.stats);
    snapshot.stats.answers = answers_.Stats();
    snapshot.reopens = shown.reopens;
    const bool reachable = snapshot.state == LineState::kRunning;
    for (size_t s = 0; s < line_.stations.size(); ++s) {
        StationSnapshot station;
        station.number = line_.stations[s].number;
        // A line that is not running hides its stations' silence: a silent station shows as
        // unreachable until the port is open again.
        station.state = !reachable                ? StationState::kUnreachable
                        : shown.stations[s].silent ? StationState::kSilent
                                                   : StationState::kOk;
        station.answers = answers_.Summary(s);
        station.lastError = std::move(shown.stations[s].lastError);
        station.lastErrorMs = shown.stations[s].lastErrorMs;
        snapshot.stations.push_back(std::move(station));
    }
    tags_.Look([&](const std::vector<std::vector<TagState>> &states) {
        for (size_t s = 0; s < line_.stations.size(); ++s) {
            // Added even for a station without tags, so that the index into snapshot.tags stays
            // the station's index.
            snapshot.tags.emplace_back();
            for (size_t t = 0; t < line_.stations[s].tags.size(); ++t) {
                const TagConfig &tag = line_.stations[s].tags[t];
                const TagState &seen = states[s][t];
                TagSnapshot one;
                one.name = tag.name;
                one.address = tag.address.Format();
                one.type = std::string(TagTypeName(tag.type));
                one.writable = tag.writable;
                one.read = seen.read;
                one.value = seen.value;
                one.readMs = seen.readMs;
                one.at = seen.readAt;
                one.error = seen.error;
                one.lastError = seen.lastError;
                one.lastErrorMs = seen.lastErrorMs;
                snapshot.tags.back().push_back(std::move(one));
            }
        }
    });
    return snapshot;
}

// One failed attempt to open the port: the status is forced out only if the outcome changed, the
// tags turn bad, and queued writes are refused before the wait, so that nobody waits through it
// for an answer. A stop ends the wait early.
void LineWorker::PortDown(bool changed) {
    PublishStatus(changed);
    PublishPortError(port_.cause());
    writes_.RefuseAll("line " + line_.name + ": " + port_.cause() + "; nothing was written", "port error");
    writes_.WaitUntil(Clock::now() + port_.Wait(), [this] { return Stopping(); });
}

void LineWorker::Run() {
    tags_.Begin();
    PublishStatus(true);
    while (!Stopping()) {
        if (const PortKeeper::Opened opened = port_.Open(); !opened.open) {
            PortDown(opened.changed);
            continue;
        } else if (opened.changed) {
            // Every tag read at once, not at its next interval: a whole
            // scan of each station is what its return is told with.
            schedule_.AllDueNow();
            PublishStatus(true);
        }
        // Writes first: they are waited for by somebody.
        while (std::optional<WriteCommand> command = writes_.Pop()) {
            CarryOut(*command);
            // Commands behind this one stay queued. After LosePort the next pass either opens the
            // port and carries them out, or refuses them in PortDown.
            if (portLost_) break;
        }
        if (portLost_) {
            LosePort();
            continue;
        }
        ScanSchedule::Group *next = schedule_.Next();
        if (next == nullptr) {
            writes_.WaitUntil(Clock::now() + std::chrono::seconds(1), [this] { return Stopping(); });
            continue;
        }
        // After the wait the loop starts over instead of scanning at once, so writes that came
        // meanwhile go first and the next group is chosen afresh.
        if (Clock::now() < next->due) {
            writes_.WaitUntil(next->due, [this] { return Stopping(); });
            continue;
        }
        // A station that still owes answers (it answered late, or not at
        // all) holds up its next request until they came or cannot come
        // any more: the other stations are scanned meanwhile, and the line
        // is looked at again soon for the answers it owes.
        if (const int owed = port_.connection()->StationWaitMs(line_.stations[next->station].number); owed > 0) {
            // With 7 ms owed the group is put off by 7 ms; with 300 ms owed by only 20, after
            // which the station is asked about again, as its answers may have come early.
            schedule_.Defer(*next, Clock::now() + std::chrono::milliseconds(std::min(owed, kOwedLookMs)));
            continue;
        }
        const auto started = Clock::now();
        const bool answered = Scan(*next);
        if (portLost_) {
            // The station is not to blame: no silence is counted.
            schedule_.Postpone(*next);
            LosePort();
            continue;
        }
        // Taken before Done, which may change it. A change from not silent means the station was
        // just lost and the listeners are told; a change from silent means it is back, which only
        // the status reports here.
        const bool wasSilent = schedule_.Silent(next->station);
        const ScanSchedule::Scanned scanned = schedule_.Done(*next, answered);
        if (scanned.silenceChanged) PublishStatus(true);
        if (scanned.silenceChanged && !wasSilent) {
            for (LineListener *listener : listeners_) listener->OnStationLost(line_, next->station);
        }
        if (scanned.overran) record_.CountOverrun();
        record_.CountScan(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        PublishStatus(false);
    }
    {
        // haltCause_ is written by Halt from another thread, hence the lock. The forced status
        // that follows then gives the closed port's state and cause.
        std::lock_guard lock(haltMutex_);
        port_.Close(haltCause_);
    }
    PublishStatus(true);
}

bool LineWorker::Scan(ScanSchedule::Group &group) {
    // The values and errors of the scan live until its end: the scan goes
    // out whole, every tag it read, once it is done.
    const size_t tags = line_.stations[group.station].tags.size();
    // Sized for all the station's tags at the start and indexed by tag number. The scan keeps
    // pointers to these elements, so the vectors must not grow while blocks are read.
    std::vector<TagValue> values(tags);
    std::vector<ReadError> errors(tags);
    StationScan scan{line_, group.station, 0, {}};
    // A group with nothing to read counts as answered, or it would drive its station into silence.
    // Otherwise one good block is enough: two timeouts and one answer still give true.
    bool answered = group.plan.blocks.empty();
    for (const ReadBlock &block : group.plan.blocks) {
        // True, so that a scan cut short by a stop is not held against the station. The listeners
        // get no OnScan for it.
        if (Stopping()) return true;
        // ReadOne stands to the left of the || on purpose: the other way round, the blocks after
        // the first good one would not be read at all.
        answered = ReadOne(group.station, block, values, errors, &scan.tags) || answered;
        if (portLost_) return false;
    }
    scan.readMs = NowMs();
    for (LineListener *listener : listeners_) listener->OnScan(scan);
    return answered;
}

// The bookkeeping after a request, shared by reads and writes. portLost_ is overwritten here each
// time, so a caller has to look at it before sending another request, or a later result could hide
// the failure.
void LineWorker::Requested(size_t station, int32_t result) {
    client::Connection &connection = *port_.connection();
    record_.CountRequest(result);
    const std::optional<std::string> late =
        answers_.Note(station, result, connection.attempts(), [&connection] { return connection.LateAnswerAdvice(); });
    if (late) {
        Logf("line %s: %s", line_.name.c_str(), late->c_str());
        PublishStatus(true);
    }
    portLost_ = port_.Failed(result);
}

// Reads one block with a single request and spreads the result over its tags. A failure gives the
// same error to all tags of the block. Returns whether the station answered well, not whether
// anything was published.
bool LineWorker::ReadOne(size_t stationIndex, const ReadBlock &block, std::vector<TagValue> &values,
                         std::vector<ReadError> &errors, std::vector<StationScan::Tag> *scan) {
    const StationConfig &station = line_.stations[stationIndex];
    client::Connection &connection = *port_.connection();
    // A contact takes one byte, words two each: a block of 3 words needs 6 bytes.
    std::vector<uint8_t> data(block.contact ? 1 : 2 * static_cast<size_t>(block.words));
    RegInfo request{0, block.regType, AccessKind(block), static_cast<uint16_t>(block.contact ? 1 : data.size()),
                    block.first, 0, data.data(), static_cast<int32_t>(data.size())};
    const int32_t result = connection.ReadFrom(static_cast<int16_t>(station.number), request);
    // One time for the values of the request: they were read at once.
    const int64_t readMs = NowMs();
    uint64_t published = 0;
    if (result != DRV_OK) {
        const ReadError error{std::string(core::ResultCodeName(result)), connection.Explain(result)};
        record_.StationFailed(stationIndex, error.message, readMs);
        Requested(stationIndex, result);
        for (size_t t : block.tags) {
            published += PublishTag(stationIndex, t, nullptr, &error, readMs) ? 1 : 0;
            if (scan != nullptr) {
                // Copied because `error` ends with this call, while the scan's pointer must hold
                // until OnScan.
                errors[t] = error;
                scan->push_back({t, nullptr, &errors[t]});
            }
        }
        for (LineListener *listener : listeners_) listener->OnReadingsDone(line_);
        record_.CountPublished(published);
        return false;
    }
    Requested(stationIndex, result);
    std::vector<uint16_t> words(static_cast<size_t>(block.words));
    // The high byte comes first: 0x12 followed by 0x34 makes 0x1234.
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    for (size_t t : block.tags) {
        const TagConfig &tag = station.tags[t];
        TagValue value;
        if (block.contact) {
            value = DecodeBit(data[0] & 1);
        } else if (tag.type == TagType::kBool) {
            // A bit of a word already read: bit n of the word as the PLC holds it.
            const uint16_t word = words[static_cast<size_t>(tag.address.number - block.first)];
            value = DecodeBit((word >> tag.address.bit) & 1);
        } else {
            // Words are counted from the block's start: with first = 100, address 105 is words[5].
            // DecodeWords gets no length, so the plan must keep all words of a tag within one
            // block.
            value = DecodeWords(tag, &words[static_cast<size_t>(tag.address.number - block.first)]);
        }
        // Published before the value is moved into the scan's storage below; after the move the
        // listeners would see an emptied value.
        published += PublishTag(stationIndex, t, &value, nullptr, readMs) ? 1 : 0;
        if (scan != nullptr) {
            values[t] = std::move(value);
            scan->push_back({t, &values[t], nullptr});
        }
    }
    // Called even when the tag table held back every reading of the block.
    for (LineListener *listener : listeners_) listener->OnReadingsDone(line_);
    record_.CountPublished(published);
    return true;
}

// Lets the tag table judge the reading and, if it goes, tells all listeners with the sequence
// number from the verdict. The pointers in the Reading are the caller's, so they are good only
// during the call. Returns whether it went out, which callers add up for the published count.
bool LineWorker::PublishTag(size_t station, size_t tag, const TagValue *value, const ReadError *error,
                            int64_t readMs, bool newCause) {
    const int intervalMs = schedule_.IntervalMs(station, line_.stations[station].tags[tag].scanMs);
    const TagTable::Verdict verdict = tags_.Take(station, tag, value, error, readMs, intervalMs, newCause);
    if (!verdict.goes) return false;
    const Reading reading{line_, station, tag, value, error, readMs, verdict.seq, verdict.repeat};
    for (LineListener *listener : listeners_) listener->OnReading(reading);
    return true;
}

void LineWorker::RetireTag(size_t station, size_t tag, Retire how) {
    if (!tags_.Has(station, tag)) return;
    const TagState &state = tags_.At(station, tag);
    Retirement retired{line_, station, tag};
    retired.clear = how == Retire::kClear;
    retired.published = state.published;
    // Clearing goes ahead even if nothing was published in this run, since a retained value may be
    // older than the run.
    if (!retired.clear && !state.published) return;  // nothing of this run to mark stale
    if (!retired.clear) {
        // What was last sent, not what was last read: a newer reading may have been held back, and
        // the outputs never saw it.
        retired.value = state.good ? &state.sent : nullptr;
        retired.error = state.good ? nullptr : &state.sentError;
        retired.readMs = state.sentMs;
        retired.seq = tags_.Renumber(station, tag);
    }
    for (LineListener *listener : listeners_) listener->OnRetire(retired);
    // Last, because `state` refers into the table.
    if (retired.clear) tags_.Forget(station, tag);
}

// The result is booked before the caller hears the outcome. The early read is asked for after a
// failed write too, so the tag shows what the station really holds.
void LineWorker::CarryOut(const WriteCommand &command) {
    const WriteDone done = CarryOutWrite(*port_.connection(), line_, command);
    Requested(command.station, done.result);
    if (command.done) command.done(done.outcome);
    // The tag's group is read again at once, so the new value goes out.
    schedule_.ReadSoon(command.station, command.tag);
}

void LineWorker::LosePort() {
    // Cleared first, or Run would take the next pass for another loss.
    portLost_ = false;
    // Dropped, and opened again as at the start: the status says "port
    // error" with the cause until it opens, and writes fail at once.
    const std::string cause = port_.Lose();
    // All stations are reported lost, including those already silent, before the bad readings and
    // the status go out.
    for (size_t s = 0; s < line_.stations.size(); ++s) {
        for (LineListener *listener : listeners_) listener->OnStationLost(line_, s);
    }
    // No value of the line can be read now: each says so.
    PublishPortError(cause);
    PublishStatus(true);
}

void LineWorker::PublishPortError(const std::string &cause) {
    const ReadError error{"port error", "line " + line_.name + ": " + cause};
    const int64_t readMs = NowMs();
    uint64_t published = 0;
    for (size_t s = 0; s < line_.stations.size(); ++s) {
        for (size_t t = 0; t < line_.stations[s].tags.size(); ++t) {
            const TagState &state = tags_.At(s, t);
            // Kinds of error are compared by code alone. A tag last sent with "timeout" goes out
            // as "port error" at once; one already sent as "port error" does not count as new,
            // even if the message differs.
            const bool newCause = state.published && !state.good && state.sentError.code != error.code;
            published += PublishTag(s, t, nullptr, &error, readMs, newCause) ? 1 : 0;
        }
    }
    // PortDown comes here at each failed attempt to open, so a round in which no tag went out ends
    // without OnReadingsDone.
    if (published == 0) return;
    for (LineListener *listener : listeners_) listener->OnReadingsDone(line_);
    record_.CountPublished(published);
}

// Updates the record on each call, so that Snapshot is current, but tells the listeners only when
// forced or when 5 seconds have passed since the last status. A forced status restarts that
// period: after one at 10 s, an unforced call at 13 s tells them nothing.
void LineWorker::PublishStatus(bool force) {
    // Every change of state comes here first: the snapshot's copy.
    std::vector<bool> &silent = silent_;
    for (size_t s = 0; s < silent.size(); ++s) silent[s] = schedule_.Silent(s);
    record_.Show(port_.state(), port_.cause(), silent);
    const auto now = Clock::now();
    if (!force && now - lastStatus_ < kStatusEvery) return;
    lastStatus_ = now;
    // Without listeners the copies and summaries below would be built for nobody.
    if (listeners_.empty()) return;
    LineStatus status{line_, port_.state(), port_.cause(), Stats(), {}, {}};
    const bool reachable = port_.state() == LineState::kRunning;
    // One entry per station in both lists, in the line's order, since listeners match them by
    // index.
    for (size_t s = 0; s < silent.size(); ++s) {
        status.stations.push_back(!reachable  ? StationState::kUnreachable
                                  : silent[s] ? StationState::kSilent
                                              : StationState::kOk);
        status.answers.push_back(answers_.Summary(s));
    }
    for (LineListener *listener : listeners_) listener->OnStatus(status);
}

}  // namespace cnet::gateway::inline lines

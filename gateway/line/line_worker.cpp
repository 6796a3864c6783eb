#include "gateway/line/line_worker.h"

#include <algorithm>
#include <cmath>

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "client/word_bits.h"
#include "core/result_codes.h"
#include "host/host_error.h"

namespace cnet::gateway::inline lines {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLeastReconnect = std::chrono::milliseconds(50);
constexpr auto kStatusEvery = std::chrono::seconds(5);

// What a failed write left in the PLC, from the last attempt of the
// request: only a first frame that was refused, or never sent, certainly
// changed nothing.
std::string NotWritten(const client::AttemptTrace &trace) {
    const auto &seen = trace.attempts();
    if (!seen.empty() && seen.back().frameIndex == 1) {
        const auto kind = seen.back().verdict.kind;
        if (kind == client::AnswerVerdict::Kind::kNak) return "the PLC refused it: nothing was written";
        if (seen.back().frame.empty()) return "nothing was sent: nothing was written";
    }
    return "it may have been written in part or not at all: the tag's next reading shows what the PLC holds";
}

int16_t AccessKind(const ReadBlock &block) { return block.contact ? CNET_ACCESS_BIT : CNET_ACCESS_WORD; }

GatewayConfig WithoutLines(const GatewayConfig &gateway) {
    GatewayConfig settings = gateway;
    settings.lines.clear();
    settings.lines.shrink_to_fit();
    return settings;
}

// A port that comes back is found within one scan interval of the line.
std::chrono::milliseconds LongestReconnect(const LineConfig &line) {
    auto longest = Backoff::kLongest;
    for (const StationConfig &station : line.stations) {
        for (const TagConfig &tag : station.tags) longest = std::min(longest, std::chrono::milliseconds(tag.scanMs));
    }
    return std::clamp(longest, kLeastReconnect, Backoff::kLongest);
}

}  // namespace

LineWorker::LineWorker(const GatewayConfig &gateway, const LineConfig &line, const volatile std::sig_atomic_t *stop,
                       client::ConnectionOptions connection, std::vector<LineListener *> listeners,
                       SequenceKeeper *sequences)
    : gateway_(WithoutLines(gateway)),
      line_(line),
      listeners_(std::move(listeners)),
      sequences_(sequences),
      stop_(stop),
      options_(std::move(connection)),
      stationStates_(line.stations.size()),
      reconnect_(LongestReconnect(line)) {
    stationSeen_.resize(line_.stations.size());
    const LineTiming timing = LineTiming::For(line_);
    const auto now = Clock::now();
    for (size_t s = 0; s < line_.stations.size(); ++s) {
        const StationConfig &station = line_.stations[s];
        states_.emplace_back(station.tags.size());
        std::map<int, std::vector<size_t>> byInterval;
        for (size_t t = 0; t < station.tags.size(); ++t) byInterval[station.tags[t].scanMs].push_back(t);
        for (const auto &[interval, tags] : byInterval) {
            groups_.push_back({s, interval, PlanReads(station.tags, tags, timing), now});
        }
    }
    std::vector<size_t> requestsPerScan(line_.stations.size(), 0);
    for (const ScanGroup &group : groups_) requestsPerScan[group.station] += group.plan.blocks.size();
    answers_ = std::make_unique<AnswerBook>(line_, std::move(requestsPerScan));
}

void LineWorker::Wake() { wake_.notify_all(); }

void LineWorker::Halt(const std::string &why) {
    {
        std::lock_guard lock(mutex_);
        haltCause_ = why;
        halt_ = true;
    }
    wake_.notify_all();
}

void LineWorker::Enqueue(WriteCommand command) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(command));
    }
    wake_.notify_all();
}

LineStats LineWorker::Stats() {
    LineStats stats;
    {
        std::lock_guard lock(mutex_);
        stats = stats_;
    }
    stats.answers = answers_->Stats();
    return stats;
}

LineSnapshot LineWorker::Snapshot() {
    LineSnapshot snapshot;
    snapshot.name = line_.name;
    snapshot.port = line_.port;
    std::lock_guard lock(mutex_);
    snapshot.state = shownState_;
    snapshot.cause = shownCause_;
    snapshot.stats = stats_;
    snapshot.stats.answers = answers_->Stats();
    snapshot.reopens = reopens_;
    const bool reachable = snapshot.state == LineState::kRunning;
    for (size_t s = 0; s < line_.stations.size(); ++s) {
        const StationConfig &config = line_.stations[s];
        StationSnapshot station;
        station.number = config.number;
        station.state = !reachable ? StationState::kUnreachable
                        : stationSeen_[s].silent ? StationState::kSilent
                                                 : StationState::kOk;
        station.answers = answers_->Summary(s);
        station.lastError = stationSeen_[s].lastError;
        station.lastErrorMs = stationSeen_[s].lastErrorMs;
        snapshot.stations.push_back(std::move(station));
        snapshot.tags.emplace_back();
        for (size_t t = 0; t < config.tags.size(); ++t) {
            const TagConfig &tag = config.tags[t];
            const TagState &seen = states_[s][t];
            TagSnapshot shown;
            shown.name = tag.name;
            shown.address = tag.address.Format();
            shown.type = std::string(TagTypeName(tag.type));
            shown.writable = tag.writable;
            shown.read = seen.read;
            shown.value = seen.value;
            shown.readMs = seen.readMs;
            shown.at = seen.readAt;
            shown.error = seen.error;
            shown.lastError = seen.lastError;
            shown.lastErrorMs = seen.lastErrorMs;
            snapshot.tags.back().push_back(std::move(shown));
        }
    }
    return snapshot;
}

void LineWorker::SleepUntil(Clock::time_point when) {
    std::unique_lock lock(mutex_);
    while (!Stopping() && queue_.empty() && Clock::now() < when) {
        wake_.wait_until(lock, std::min(when, Clock::now() + std::chrono::milliseconds(100)));
    }
}

bool LineWorker::Connect() {
    if (connection_) return true;
    try {
        connection_ = std::make_unique<client::Connection>(options_);
        // Said once, as its loss was.
        if (state_ == LineState::kPortError) {
            Logf("line %s: %s is open%s", line_.name.c_str(), line_.port.c_str(), opened_ ? " again" : "");
            // Every tag read at once, not at its next interval: a whole
            // scan of each station is what its return is told with.
            for (ScanGroup &group : groups_) group.due = Clock::now();
        }
        opened_ = true;
        state_ = LineState::kRunning;
        cause_.clear();
        reconnect_.Reset();
        PublishStatus(true);
        return true;
    } catch (const std::exception &e) {
        const bool changed = state_ != LineState::kPortError || cause_ != e.what();
        if (changed) Logf("line %s: %s", line_.name.c_str(), e.what());
        state_ = LineState::kPortError;
        cause_ = e.what();
        PublishStatus(changed);
        PublishPortError(cause_);
        RefuseQueued();
        SleepUntil(Clock::now() + reconnect_.Next());
        return false;
    }
}

uint64_t LineWorker::NextSeq(uint64_t last) {
    return sequences_ != nullptr ? sequences_->Next(last, seqBase_) : last + 1;
}

void LineWorker::Run() {
    // Above every seq handed out so far: those of a worker this one
    // replaces, and of the runs before.
    if (sequences_ != nullptr) seqBase_ = sequences_->Highest();
    PublishStatus(true);
    while (!Stopping()) {
        if (!Connect()) continue;
        // Writes first: they are waited for by somebody.
        for (;;) {
            WriteCommand command;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) break;
                command = std::move(queue_.front());
                queue_.pop_front();
            }
            CarryOut(command);
            if (portLost_) break;
        }
        if (portLost_) {
            LosePort();
            continue;
        }
        auto next = std::min_element(groups_.begin(), groups_.end(),
                                     [](const ScanGroup &a, const ScanGroup &b) { return a.due < b.due; });
        if (next == groups_.end()) {
            SleepUntil(Clock::now() + std::chrono::seconds(1));
            continue;
        }
        if (Clock::now() < next->due) {
            SleepUntil(next->due);
            continue;
        }
        const auto started = Clock::now();
        const bool answered = Scan(*next);
        if (portLost_) {
            // The station is not to blame: no silence is counted.
            next->due = Clock::now() + std::chrono::milliseconds(next->intervalMs);
            LosePort();
            continue;
        }
        // A station that stays silent is polled less often, so that it does
        // not hold up the rest of its line, until it answers again.
        StationWork &station = stationStates_[next->station];
        station.failedScans = answered ? 0 : station.failedScans + 1;
        const bool wasSilent = station.silent;
        station.silent = station.failedScans >= gateway_.silentAfterScans;
        if (station.silent != wasSilent) {
            // Said once each way, as a port's loss and return are.
            const int number = line_.stations[next->station].number;
            if (station.silent) {
                Logf("line %s: station %d is silent: %d scans in a row failed; tried every %d ms until it answers",
                     line_.name.c_str(), number, station.failedScans,
                     std::max(next->intervalMs, gateway_.silentIntervalMs));
            } else {
                Logf("line %s: station %d answers again", line_.name.c_str(), number);
                // Its other tags read now, not at their next interval: a
                // whole scan of it is what its return is told with.
                for (ScanGroup &group : groups_) {
                    if (group.station == next->station && &group != &*next) group.due = Clock::now();
                }
            }
            PublishStatus(true);
        }
        if (station.silent && !wasSilent) {
            for (LineListener *listener : listeners_) listener->OnStationLost(line_, next->station);
        }
        // The next scan is due one interval after this one was; one that
        // could not start in time is counted, and never queued up.
        const auto interval = std::chrono::milliseconds(
            station.silent ? std::max(next->intervalMs, gateway_.silentIntervalMs) : next->intervalMs);
        next->due += interval;
        if (next->due <= Clock::now()) {
            std::lock_guard lock(mutex_);
            ++stats_.overruns;
            next->due = Clock::now() + interval;
        }
        {
            std::lock_guard lock(mutex_);
            ++stats_.scans;
            stats_.lastScanMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            stats_.totalScanMs += stats_.lastScanMs;
        }
        PublishStatus(false);
    }
    connection_.reset();  // the port is released before the status says so
    state_ = LineState::kStopped;
    {
        std::lock_guard lock(mutex_);
        cause_ = haltCause_;
    }
    PublishStatus(true);
}

bool LineWorker::Scan(ScanGroup &group) {
    const StationConfig &station = line_.stations[group.station];
    // The values and errors of the scan live until its end: the scan goes
    // out whole, every tag it read, once it is done.
    std::vector<TagValue> values(station.tags.size());
    std::vector<ReadError> errors(station.tags.size());
    StationScan scan{line_, group.station, 0, {}};
    bool answered = group.plan.blocks.empty();
    for (const ReadBlock &block : group.plan.blocks) {
        if (Stopping()) return true;
        answered = ReadOne(station, group.station, block, values, errors, &scan.tags) || answered;
        if (portLost_) return false;
    }
    scan.readMs = NowMs();
    for (LineListener *listener : listeners_) listener->OnScan(scan);
    return answered;
}

bool LineWorker::ReadOne(const StationConfig &station, size_t stationIndex, const gateway::ReadBlock &block,
                         std::vector<TagValue> &values, std::vector<ReadError> &errors,
                         std::vector<StationScan::Tag> *scan) {
    std::vector<uint8_t> data(block.contact ? 1 : 2 * static_cast<size_t>(block.words));
    RegInfo request{0, block.regType, AccessKind(block), static_cast<uint16_t>(block.contact ? 1 : data.size()),
                    block.first, 0, data.data(), static_cast<int32_t>(data.size())};
    const int32_t result = connection_->ReadFrom(static_cast<int16_t>(station.number), request);
    {
        std::lock_guard lock(mutex_);
        ++stats_.requests;
        if (result != DRV_OK) ++stats_.errors[std::string(core::ResultCodeName(result))];
    }
    NoteAnswers(stationIndex, result);
    // One time for the values of the request: they were read at once.
    const int64_t readMs = NowMs();
    uint64_t published = 0;
    if (result != DRV_OK) {
        const ReadError error{std::string(core::ResultCodeName(result)), connection_->Explain(result)};
        {
            std::lock_guard lock(mutex_);
            stationSeen_[stationIndex].lastError = error.message;
            stationSeen_[stationIndex].lastErrorMs = readMs;
        }
        portLost_ = PortFailed(result);
        for (size_t t : block.tags) {
            published += PublishTag(stationIndex, t, nullptr, &error, readMs) ? 1 : 0;
            if (scan != nullptr) {
                errors[t] = error;
                scan->push_back({t, nullptr, &errors[t]});
            }
        }
        for (LineListener *listener : listeners_) listener->OnReadingsDone(line_);
        CountPublished(published);
        return false;
    }
    std::vector<uint16_t> words(static_cast<size_t>(block.words));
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
            value = DecodeWords(tag, &words[static_cast<size_t>(tag.address.number - block.first)]);
        }
        published += PublishTag(stationIndex, t, &value, nullptr, readMs) ? 1 : 0;
        if (scan != nullptr) {
            values[t] = std::move(value);
            scan->push_back({t, &values[t], nullptr});
        }
    }
    for (LineListener *listener : listeners_) listener->OnReadingsDone(line_);
    CountPublished(published);
    return true;
}

void LineWorker::CountPublished(uint64_t n) {
    if (n == 0) return;
    std::lock_guard lock(mutex_);
    stats_.published += n;
}

bool LineWorker::PublishTag(size_t station, size_t tagIndex, const TagValue *value, const ReadError *error,
                            int64_t readMs, bool newCause) {
    const StationConfig &s = line_.stations[station];
    const TagConfig &tag = s.tags[tagIndex];
    TagState &state = states_[station][tagIndex];
    const auto now = Clock::now();
    const bool good = value != nullptr;
    bool changed = !state.published || state.good != good || newCause;
    if (!changed && good) {
        // Within the deadband nothing goes out, and the value published
        // last stays the reference.
        changed = value->numeric() && tag.deadband > 0 ? std::fabs(value->number - state.sent.number) > tag.deadband
                                                       : !(*value == state.sent);
    }
    // The heartbeat goes out at the last scan before it is due, not at the
    // first after: a value is never older than heartbeat_ms, while the
    // scans keep their interval.
    const int intervalMs = stationStates_[station].silent ? std::max(tag.scanMs, gateway_.silentIntervalMs) : tag.scanMs;
    const bool heartbeat =
        now - state.sentAt + std::chrono::milliseconds(intervalMs) > std::chrono::milliseconds(gateway_.heartbeatMs);
    const bool goes = changed || heartbeat;
    {
        std::lock_guard lock(mutex_);
        state.read = true;
        state.readMs = readMs;
        state.readAt = now;
        if (good) {
            state.value = *value;
            state.error.reset();
        } else {
            state.value.reset();
            state.error = *error;
            state.lastError = *error;
            state.lastErrorMs = readMs;
        }
        if (goes) {
            state.published = true;
            state.good = good;
            state.sentAt = now;
            if (good) {
                state.sent = *value;
            } else {
                state.sentError = *error;
            }
            state.sentMs = readMs;
            state.seq = NextSeq(state.seq);
        }
    }
    if (!goes) return false;
    const Reading reading{line_, station, tagIndex, value, error, readMs, state.seq, !changed};
    for (LineListener *listener : listeners_) listener->OnReading(reading);
    return true;
}

void LineWorker::RefuseQueued() {
    RefuseAll("line " + line_.name + ": " + cause_ + "; nothing was written", "port error");
}

void LineWorker::RefuseQueued(const std::string &why) { RefuseAll(why, "stopped"); }

void LineWorker::RefuseAll(const std::string &why, const std::string &code) {
    std::deque<WriteCommand> refused;
    {
        std::lock_guard lock(mutex_);
        refused.swap(queue_);
    }
    for (const WriteCommand &command : refused) {
        if (command.done) command.done(WriteOutcome{false, code, why});
    }
}

void LineWorker::RetireTag(size_t station, size_t tag, Retire how) {
    if (station >= states_.size() || tag >= states_[station].size()) return;
    TagState &state = states_[station][tag];
    Retirement retired{line_, station, tag};
    retired.clear = how == Retire::kClear;
    retired.published = state.published;
    if (!retired.clear && !state.published) return;  // nothing of this run to mark stale
    if (!retired.clear) {
        retired.value = state.good ? &state.sent : nullptr;
        retired.error = state.good ? nullptr : &state.sentError;
        retired.readMs = state.sentMs;
        std::lock_guard lock(mutex_);
        state.seq = NextSeq(state.seq);
        retired.seq = state.seq;
    }
    for (LineListener *listener : listeners_) listener->OnRetire(retired);
    if (retired.clear) {
        std::lock_guard lock(mutex_);
        state.published = false;
    }
}

void LineWorker::CarryOut(WriteCommand &command) {
    const StationConfig &station = line_.stations[command.station];
    const TagConfig &tag = station.tags[command.tag];
    const auto number = static_cast<int16_t>(station.number);
    int32_t result = DRV_OK;
    const client::PlcAddress &a = tag.address;
    if (a.kind == client::AddressKind::kWord) {
        std::vector<uint8_t> data;
        for (uint16_t w : command.words) data.insert(data.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
        RegInfo request{0, a.regType, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()), a.number, 0, data.data(),
                        static_cast<int32_t>(data.size())};
        result = connection_->WriteTo(number, request);
    } else if (a.kind == client::AddressKind::kWordBit) {
        // Bit n of the word as the PLC holds it, the bit the scans decode,
        // whatever the driver's HighLowByte setting.
        result = client::WriteWordBits(*connection_, number, a.regType, a.number, a.bit, {command.bit});
    } else {
        uint8_t bit = command.bit ? 1 : 0;
        RegInfo request{0, a.regType, CNET_ACCESS_BIT, 1, a.number, 0, &bit, 1};
        result = connection_->WriteTo(number, request);
    }
    {
        std::lock_guard lock(mutex_);
        ++stats_.requests;
        if (result != DRV_OK) ++stats_.errors[std::string(core::ResultCodeName(result))];
    }
    NoteAnswers(command.station, result);
    WriteOutcome outcome{result == DRV_OK, {}, {}};
    if (result != DRV_OK) {
        outcome.code = core::ResultCodeName(result);
        outcome.error = connection_->Explain(result) + "; " + NotWritten(connection_->attempts());
        portLost_ = PortFailed(result);
    }
    if (command.done) command.done(outcome);
    // The tag's group is read again at once, so the new value goes out.
    for (ScanGroup &group : groups_) {
        if (group.station != command.station) continue;
        for (const gateway::ReadBlock &block : group.plan.blocks) {
            if (std::find(block.tags.begin(), block.tags.end(), command.tag) != block.tags.end()) {
                group.due = Clock::now();
            }
        }
    }
}

void LineWorker::NoteAnswers(size_t stationIndex, int32_t result) {
    const std::optional<std::string> late = answers_->Note(stationIndex, result, connection_->attempts(),
                                                           [this] { return connection_->LateAnswerAdvice(); });
    if (late) {
        Logf("line %s: %s", line_.name.c_str(), late->c_str());
        PublishStatus(true);
    }
}

bool LineWorker::PortFailed(int32_t result) {
    if (result == DRV_OK || !connection_) return false;
    const auto &seen = connection_->attempts().attempts();
    if (seen.empty() || seen.back().verdict.kind != client::AnswerVerdict::Kind::kPortFailed) return false;
    lostCause_ = connection_->Explain(result);
    return true;
}

void LineWorker::LosePort() {
    portLost_ = false;
    const std::string cause = "the port failed: " + lostCause_;
    Logf("line %s: %s", line_.name.c_str(), cause.c_str());
    // Dropped, and opened again as at the start: the status says "port
    // error" with the cause until it opens, and writes fail at once.
    connection_.reset();
    state_ = LineState::kPortError;
    cause_ = cause;
    reconnect_.Reset();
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
            const TagState &state = states_[s][t];
            const bool newCause = state.published && !state.good && state.sentError.code != error.code;
            published += PublishTag(s, t, nullptr, &error, readMs, newCause) ? 1 : 0;
        }
    }
    if (published == 0) return;
    for (LineListener *listener : listeners_) listener->OnReadingsDone(line_);
    CountPublished(published);
}

void LineWorker::PublishStatus(bool force) {
    {
        // Every change of state comes here first: the snapshot's copy.
        std::lock_guard lock(mutex_);
        if (state_ == LineState::kRunning && shownState_ != LineState::kRunning) {
            if (everRunning_) ++reopens_;
            everRunning_ = true;
        }
        shownState_ = state_;
        shownCause_ = cause_;
        for (size_t i = 0; i < stationStates_.size(); ++i) stationSeen_[i].silent = stationStates_[i].silent;
    }
    const auto now = Clock::now();
    if (!force && now - lastStatus_ < kStatusEvery) return;
    lastStatus_ = now;
    if (listeners_.empty()) return;
    LineStatus status{line_, state_, cause_, {}, {}, {}};
    const bool reachable = state_ == LineState::kRunning;
    {
        std::lock_guard lock(mutex_);
        status.stats = stats_;
        for (const StationWork &station : stationStates_) {
            status.stations.push_back(!reachable        ? StationState::kUnreachable
                                      : station.silent ? StationState::kSilent
                                                       : StationState::kOk);
        }
    }
    status.stats.answers = answers_->Stats();
    for (size_t s = 0; s < stationStates_.size(); ++s) status.answers.push_back(answers_->Summary(s));
    for (LineListener *listener : listeners_) listener->OnStatus(status);
}

}  // namespace cnet::gateway::inline lines

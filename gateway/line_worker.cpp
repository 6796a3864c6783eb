/*
 * Runs one line on one thread: Run opens the port, carries out queued writes, scans the group due
 * first and reports status. A reading goes from ReadOne to PublishTag, which hands it to the sink
 * if there is one and to MQTT otherwise. The connection, the groups and the published states
 * belong to that thread; the queue, the statistics and the copies that Snapshot shows are shared
 * under mutex_. A port failure found deep in a read or write only sets portLost_, and Run then
 * drops the port through LosePort.
 */
#include "gateway/line_worker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/json_writer.h"
#include "client/word_bits.h"
#include "core/result_codes.h"
#include "host/host_error.h"

namespace cnet::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstReconnect = std::chrono::milliseconds(500);
constexpr auto kMaxReconnect = std::chrono::milliseconds(30000);
constexpr auto kLeastReconnect = std::chrono::milliseconds(50);
constexpr auto kStatusEvery = std::chrono::seconds(5);

// The result is finished JSON: callers embed it with Json, since String would quote it a second
// time.
std::string ErrorJson(const std::string &code, const std::string &message) {
    base::JsonWriter json;
    json.BeginObject().Member("code", code).Member("message", message).EndObject();
    return json.str();
}

// What a failed write left in the PLC, from the last attempt of the
// request: only a first frame that was refused, or never sent, certainly
// changed nothing.
std::string NotWritten(const client::AttemptTrace &trace) {
    // An empty trace proves nothing either way, so it gets the uncertain answer as well.
    const auto &seen = trace.attempts();
    if (!seen.empty() && seen.back().frameIndex == 1) {
        const auto kind = seen.back().verdict.kind;
        if (kind == client::AnswerVerdict::Kind::kNak) return "the PLC refused it: nothing was written";
        if (seen.back().frame.empty()) return "nothing was sent: nothing was written";
    }
    return "it may have been written in part or not at all: the tag's next reading shows what the PLC holds";
}

int16_t AccessKind(const ReadBlock &block) { return block.contact ? CNET_ACCESS_BIT : CNET_ACCESS_WORD; }

// The p-th percentile of `sorted` (nearest rank), in ms to a tenth; null
// without samples.
void Percentile(base::JsonWriter &json, const std::vector<double> &sorted, double p) {
    if (sorted.empty()) {
        json.Null();
        return;
    }
    // Of 10 samples, p50 is rank 5, sorted[4], and p99 is rank ceil(9.9) = 10, sorted[9]. The
    // clamp keeps the rank at 1 or more, so that the subtraction cannot wrap.
    const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    json.Fixed(sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1], 1);
}

// A station's answers in the line status: how many recent answers the
// percentiles are of, p50 and p99 of their latency, and its late answers.
void AnswersJson(base::JsonWriter &json, const std::deque<double> &recentMs, uint64_t late, int32_t slowestLateMs,
                 const std::string &advice) {
    // Sorted as a copy: the deque has to stay in order of arrival, because its oldest sample is
    // dropped first.
    std::vector<double> sorted(recentMs.begin(), recentMs.end());
    std::sort(sorted.begin(), sorted.end());
    json.BeginObject().Member("samples", sorted.size()).Key("p50_ms");
    Percentile(json, sorted, 50);
    json.Key("p99_ms");
    Percentile(json, sorted, 99);
    json.Key("late").BeginObject().Member("count", late).Member("slowest_ms", slowestLateMs).Key("advice");
    if (advice.empty()) {
        json.Null();
    } else {
        json.String(advice);
    }
    json.EndObject().EndObject();
}

// The worker reaches its own line through line_, so its copy of the gateway needs only the
// settings. Clearing alone would keep the vector's capacity.
GatewayConfig WithoutLines(const GatewayConfig &gateway) {
    GatewayConfig settings = gateway;
    settings.lines.clear();
    settings.lines.shrink_to_fit();
    return settings;
}

}  // namespace

// The ledger, the spool and the sink may each be null, and their uses check for it. states_,
// tagSeen_ and tagTopics_ are filled in the order of the configuration, so one pair of station and
// tag index addresses the same tag in all three.
LineWorker::LineWorker(const GatewayConfig &gateway, const LineConfig &line, MqttLink &mqtt,
                       const volatile std::sig_atomic_t *stop, client::ConnectionOptions connection,
                       CommandLedger *ledger, Spool *spool, TagSink *sink)
    : gateway_(WithoutLines(gateway)),
      line_(line),
      mqtt_(mqtt),
      stop_(stop),
      options_(std::move(connection)),
      stationStates_(line.stations.size()),
      ledger_(ledger),
      spool_(spool),
      sink_(sink) {
    topics_.base = gateway.broker.prefix + "/" + gateway.name;
    stationSeen_.resize(line_.stations.size());
    const LineTiming timing = LineTiming::For(line_);
    const auto now = Clock::now();
    for (size_t s = 0; s < line_.stations.size(); ++s) {
        const StationConfig &station = line_.stations[s];
        states_.emplace_back(station.tags.size());
        tagSeen_.emplace_back(station.tags.size());
        tagTopics_.emplace_back();
        for (const TagConfig &tag : station.tags) tagTopics_.back().push_back(topics_.Tag(line_.name, station.number, tag.name));
        // One group for each distinct interval of the station: tags at 200, 1000 and 200 ms become
        // a group of tags 0 and 2 and a group of tag 1, each with its own read plan.
        std::map<int, std::vector<size_t>> byInterval;
        for (size_t t = 0; t < station.tags.size(); ++t) byInterval[station.tags[t].scanMs].push_back(t);
        for (const auto &[interval, tags] : byInterval) {
            groups_.push_back({s, interval, PlanReads(station.tags, tags, timing), now});
        }
    }
    requestsPerScan_.assign(line_.stations.size(), 0);
    // Summed over all intervals: a station with groups of 2 and 3 blocks counts 5. NoteAnswers
    // takes that many timely requests as a whole scan.
    for (const ScanGroup &group : groups_) requestsPerScan_[group.station] += group.plan.blocks.size();
    // A port that comes back is found within one scan interval.
    for (const ScanGroup &group : groups_) {
        maxReconnect_ = std::min(maxReconnect_, std::chrono::milliseconds(group.intervalMs));
    }
    // A fastest group of 10 ms would have the port tried a hundred times a second; the floor makes
    // it 50 ms.
    maxReconnect_ = std::clamp(maxReconnect_, kLeastReconnect, kMaxReconnect);
}

// Notified without the lock: a sleeper that misses it looks again within 100 ms.
void LineWorker::Wake() { wake_.notify_all(); }

void LineWorker::Halt(const std::string &why) {
    {
        std::lock_guard lock(mutex_);
        // Stored before the flag, so that Run finds the text for its last status once it sees the
        // halt.
        haltCause_ = why;
        halt_ = true;
    }
    wake_.notify_all();
}

// The station and tag indexes in the command are used unchecked by CarryOut and Answer, so they
// must fit this line.
void LineWorker::Enqueue(WriteCommand command) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(command));
    }
    wake_.notify_all();
}

LineStats LineWorker::Stats() {
    std::lock_guard lock(mutex_);
    return stats_;
}

LineSnapshot LineWorker::Snapshot() {
    LineSnapshot snapshot;
    snapshot.name = line_.name;
    snapshot.port = line_.port;
    // Held to the end, so that the state, the counters and the tag values shown belong to one
    // moment. What is read before it comes from the configuration.
    std::lock_guard lock(mutex_);
    // The shown state is empty until the first PublishStatus.
    snapshot.state = shownState_.empty() ? "starting" : shownState_;
    snapshot.cause = shownCause_;
    snapshot.stats = stats_;
    snapshot.reopens = reopens_;
    const bool reachable = snapshot.state == "running";
    for (size_t s = 0; s < line_.stations.size(); ++s) {
        const StationConfig &config = line_.stations[s];
        StationSnapshot station;
        station.number = config.number;
        // A port that is not running hides silence: a silent station is then shown as unreachable.
        // The flag is the copy made by the last PublishStatus, not the worker's live one.
        station.state = !reachable ? "unreachable" : stationSeen_[s].silent ? "silent" : "ok";
        // Read from the worker's own state, which is why NoteAnswers changes these samples under
        // the same lock.
        std::vector<double> sorted(stationStates_[s].recentMs.begin(), stationStates_[s].recentMs.end());
        std::sort(sorted.begin(), sorted.end());
        station.samples = sorted.size();
        // Needs at least one sample, which the check below makes sure of; without samples the
        // figures keep their defaults.
        const auto percentile = [&sorted](double p) {
            const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
            return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
        };
        if (!sorted.empty()) {
            station.p50Ms = percentile(50);
            station.p99Ms = percentile(99);
        }
        // Looked up with find, so that a station without answers adds no entry to the counters.
        const auto answers = stats_.answers.find(config.number);
        if (answers != stats_.answers.end()) station.lateAnswers = answers->second.late;
        station.lastError = stationSeen_[s].lastError;
        station.lastErrorTs = stationSeen_[s].lastErrorTs;
        snapshot.stations.push_back(std::move(station));
        snapshot.tags.emplace_back();
        for (size_t t = 0; t < config.tags.size(); ++t) {
            const TagConfig &tag = config.tags[t];
            const TagSeen &seen = tagSeen_[s][t];
            TagSnapshot shown;
            shown.name = tag.name;
            shown.address = tag.address.Format();
            shown.type = std::string(TagTypeName(tag.type));
            shown.writable = tag.writable;
            shown.read = seen.read;
            shown.good = seen.good;
            shown.value = seen.value;
            shown.ts = seen.ts;
            shown.at = seen.at;
            shown.error = seen.error;
            shown.lastError = seen.lastError;
            shown.lastErrorTs = seen.lastErrorTs;
            snapshot.tags.back().push_back(std::move(shown));
        }
    }
    return snapshot;
}

void LineWorker::SleepUntil(Clock::time_point when) {
    std::unique_lock lock(mutex_);
    // Returns early for a stop or a queued write, so callers must look at the clock again. It
    // waits in slices of 100 ms at most, because a flag set by a signal handler notifies nobody: a
    // sleep of 250 ms takes three.
    while (!Stopping() && queue_.empty() && Clock::now() < when) {
        wake_.wait_until(lock, std::min(when, Clock::now() + std::chrono::milliseconds(100)));
    }
}

// True means connection_ can be used. On failure it also sits out the delay before the next
// attempt, so Run can simply loop without spinning.
bool LineWorker::Connect() {
    if (connection_) return true;
    try {
        connection_ = std::make_unique<client::Connection>(options_);
        // Said once, as its loss was.
        if (state_ == "port error") {
            std::fprintf(stderr, "cnetgw: line %s: %s is open%s\n", line_.name.c_str(), line_.port.c_str(),
                         opened_ ? " again" : "");
        }
        opened_ = true;
        state_ = "running";
        cause_.clear();
        reconnectBackoff_ = std::chrono::milliseconds(0);
        PublishStatus(true);
        return true;
    } catch (const std::exception &e) {
        // A port that stays shut for the same reason is logged once; the attempts after that send
        // only the regular status.
        const bool changed = state_ != "port error" || cause_ != e.what();
        if (changed) std::fprintf(stderr, "cnetgw: line %s: %s\n", line_.name.c_str(), e.what());
        state_ = "port error";
        cause_ = e.what();
        PublishStatus(changed);
        // After cause_ is set, as the refusal quotes it, and before the sleep, which a queue with
        // something in it would end at once. A write that arrives during the sleep ends it and is
        // refused if the next attempt fails too.
        RefuseQueued();
        const auto first = std::min<std::chrono::milliseconds>(kFirstReconnect, maxReconnect_);
        // Zero stands for no failure yet. With a cap of 3000 ms the delays are 500, 1000, 2000,
        // 3000 and then 3000 again; with a cap of 200 ms each one is 200.
        reconnectBackoff_ = std::clamp(reconnectBackoff_ * 2, first, maxReconnect_);
        SleepUntil(Clock::now() + reconnectBackoff_);
        return false;
    }
}

// Each pass starts with the stop check and the port, and does at most one scan. The branches that
// wait or lose the port go back to the top, so a write queued meanwhile is served before the next
// scan.
void LineWorker::Run() {
    PublishStatus(true);
    while (!Stopping()) {
        if (!Connect()) continue;
        // Writes first: they are waited for by somebody.
        for (;;) {
            WriteCommand command;
            {
                // Held only to take the command out, so that Enqueue does not have to wait for an
                // exchange with the PLC.
                std::lock_guard lock(mutex_);
                if (queue_.empty()) break;
                command = std::move(queue_.front());
                queue_.pop_front();
            }
            CarryOut(command);
            // The commands behind this one stay queued: they are carried out if the port opens at
            // the next attempt, and refused if it does not.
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
        // After the sleep the loop starts over instead of scanning, since a write or a stop may
        // have ended it before the group was due.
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
        StationState &station = stationStates_[next->station];
        // One answered request clears the count, whichever of the station's groups it came from.
        // With silentAfterScans at 3, the third failed scan in a row makes the station silent.
        station.failedScans = answered ? 0 : station.failedScans + 1;
        const bool wasSilent = station.silent;
        station.silent = station.failedScans >= gateway_.silentAfterScans;
        // Forced, so that the change shows at once and not at the next five-second status. The
        // sink hears only of the step into silence; the return reaches it as readings.
        if (station.silent != wasSilent) PublishStatus(true);
        if (sink_ != nullptr && station.silent && !wasSilent) sink_->StationLost(line_, next->station);
        // The next scan is due one interval after this one was; one that
        // could not start in time is counted, and never queued up.
        const auto interval = std::chrono::milliseconds(
            station.silent ? std::max(next->intervalMs, gateway_.silentIntervalMs) : next->intervalMs);
        // Counted from the due time to keep the rhythm. Due at 1000 ms with an interval of 500, a
        // scan that ends at 1200 leaves 1500; one that ends at 1800 counts an overrun and moves to
        // 2300, with the missed turn dropped.
        next->due += interval;
        if (next->due <= Clock::now()) {
            std::lock_guard lock(mutex_);
            ++stats_.overruns;
            next->due = Clock::now() + interval;
        }
        {
            std::lock_guard lock(mutex_);
            ++stats_.scans;
            // Measured from before the first read, so the time to decode and publish the values is
            // included.
            stats_.lastScanMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            stats_.totalScanMs += stats_.lastScanMs;
        }
        PublishStatus(false);
    }
    connection_.reset();  // the port is released before the status says so
    state_ = "stopped";
    {
        std::lock_guard lock(mutex_);
        // Replaces the cause of any earlier port error, so that the last status tells why the line
        // ended.
        cause_ = haltCause_;
    }
    PublishStatus(true);
}

// True when at least one block was read: a station that answers some of its requests is not
// silent. A stop in the middle also returns true, so that the cut-off scan is not held against the
// station.
bool LineWorker::Scan(ScanGroup &group) {
    const StationConfig &station = line_.stations[group.station];
    std::map<std::string, std::string> values, errors;
    // A group with nothing to read cannot fail.
    bool answered = group.plan.blocks.empty();
    for (const ReadBlock &block : group.plan.blocks) {
        if (Stopping()) return true;
        // The read stands left of the ||; the other way round, the first success would skip the
        // reads of all later blocks.
        answered = ReadOne(station, group.station, block, values, errors) || answered;
        // The remaining blocks would fail on the same port; LosePort marks their tags instead.
        if (portLost_) return false;
    }
    // Carries every value read in this scan, also those the deadband kept back from the tags' own
    // topics.
    if (gateway_.groupMessages && sink_ == nullptr) {
        base::JsonWriter payload;
        payload.BeginObject().Member("ts", UtcTimestamp()).Key("values").BeginObject();
        for (const auto &[name, json] : values) payload.Key(name).Json(json);
        payload.EndObject().Key("errors").BeginObject();
        for (const auto &[name, json] : errors) payload.Key(name).Json(json);
        payload.EndObject().EndObject();
        mqtt_.Publish(topics_.Station(line_.name, station.number), payload.str(), false);
    }
    return answered;
}

bool LineWorker::ReadOne(const StationConfig &station, size_t stationIndex, const gateway::ReadBlock &block,
                           std::map<std::string, std::string> &values, std::map<std::string, std::string> &errors) {
    // A contact takes one byte, a word two: a block of 3 words needs a buffer of 6.
    std::vector<uint8_t> data(block.contact ? 1 : 2 * static_cast<size_t>(block.words));
    RegInfo request{0, block.regType, AccessKind(block), static_cast<uint16_t>(block.contact ? 1 : data.size()),
                    block.first, 0, data.data(), static_cast<int32_t>(data.size())};
    const int32_t result = connection_->ReadFrom(static_cast<int16_t>(station.number), request);
    {
        std::lock_guard lock(mutex_);
        ++stats_.requests;
        if (result != DRV_OK) ++stats_.errors[std::string(core::ResultCodeName(result))];
    }
    // Has to run before the next request, as it reads the connection's trace of this one.
    NoteAnswers(stationIndex, result);
    // One timestamp for the values of the request: they were read at once.
    const std::string ts = UtcTimestamp();
    uint64_t published = 0;
    if (result != DRV_OK) {
        const std::string code(core::ResultCodeName(result));
        const std::string message = connection_->Explain(result);
        {
            std::lock_guard lock(mutex_);
            stationSeen_[stationIndex].lastError = message;
            stationSeen_[stationIndex].lastErrorTs = ts;
        }
        // Set here and acted on by Scan and Run, so the tags of this block still get their own
        // error first.
        portLost_ = PortFailed(result);
        const std::string error = ErrorJson(code, message);
        // The block was one request, so all its tags fail together, with the same error and
        // timestamp.
        for (size_t t : block.tags) {
            published += PublishTag(stationIndex, t, nullptr, error, ts) ? 1 : 0;
            if (gateway_.groupMessages) errors[station.tags[t].name] = error;
        }
        CountPublished(published);
        return false;
    }
    std::vector<uint16_t> words(static_cast<size_t>(block.words));
    // High byte first, the order CarryOut writes in: 0x12, 0x34 becomes 0x1234.
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    for (size_t t : block.tags) {
        const TagConfig &tag = station.tags[t];
        TagValue value;
        if (block.contact) {
            value = DecodeBit(data[0] & 1);
        } else if (tag.type == TagType::kBool) {
            // A bit of a word already read: bit n of the word as the PLC holds it.
            const uint16_t word = words[static_cast<size_t>(tag.address.number - block.first)];
            // In a block that starts at word 100, bit 5 of word 103 is read from words[3], shifted
            // right by 5.
            value = DecodeBit((word >> tag.address.bit) & 1);
        } else {
            // The decoder gets a pointer to the tag's first word, so the read plan must keep all
            // the words of a tag within one block.
            value = DecodeWords(tag, &words[static_cast<size_t>(tag.address.number - block.first)]);
        }
        published += PublishTag(stationIndex, t, &value, std::string(), ts) ? 1 : 0;
        // Moved only now, after PublishTag has used the text.
        if (gateway_.groupMessages) values[tag.name] = std::move(value.json);
    }
    CountPublished(published);
    return true;
}

// Called once for a whole block, so the lock is taken once and not for every tag.
void LineWorker::CountPublished(uint64_t n) {
    if (n == 0) return;
    std::lock_guard lock(mutex_);
    stats_.published += n;
}

// Returns whether the reading went out. Each reading is stored in tagSeen_ for Snapshot, but
// states_ changes only when something is published, as it is the reference for the next
// comparison.
bool LineWorker::PublishTag(size_t station, size_t tagIndex, const TagValue *value, const std::string &error,
                            const std::string &ts) {
    const StationConfig &s = line_.stations[station];
    const TagConfig &tag = s.tags[tagIndex];
    TagState &state = states_[station][tagIndex];
    const auto now = Clock::now();
    const bool good = value != nullptr;
    {
        // Done before the decision below, so that a snapshot also shows a value the deadband holds
        // back.
        std::lock_guard lock(mutex_);
        TagSeen &seen = tagSeen_[station][tagIndex];
        seen.read = true;
        seen.good = good;
        seen.value = good ? value->json : std::string();
        seen.ts = ts;
        seen.at = now;
        seen.error = good ? std::string() : error;
        if (!good) {
            // Not cleared by a good reading, so the last failure can still be seen after the tag
            // has recovered.
            seen.lastError = error;
            seen.lastErrorTs = ts;
        }
    }
    // A tag that stays bad is unchanged even when its error text differs; the new text goes out
    // with the heartbeat.
    bool changed = !state.published || state.good != good;
    // With a deadband of 2 and 50 published, 52 is held back and 53 goes out. Because 50 stays the
    // reference, a slow drift is published once it adds up to more than 2. Without a deadband, or
    // for a value that is not numeric, any difference in the JSON text counts.
    if (!changed && good) {
        // Within the deadband nothing goes out, and the value published
        // last stays the reference.
        changed = value->numeric && tag.deadband > 0 ? std::fabs(value->number - state.number) > tag.deadband
                                                     : value->json != state.json;
    }
    // The heartbeat goes out at the last scan before it is due, not at the
    // first after: a value is never older than heartbeat_ms, while the
    // scans keep their interval.
    const int intervalMs = stationStates_[station].silent ? std::max(tag.scanMs, gateway_.silentIntervalMs) : tag.scanMs;
    const bool heartbeat =
        now - state.at + std::chrono::milliseconds(intervalMs) > std::chrono::milliseconds(gateway_.heartbeatMs);
    if (!changed && !heartbeat) return false;
    state.published = true;
    state.good = good;
    state.at = now;
    if (good) {
        state.json = value->json;
        state.number = value->number;
    }
    state.ts = ts;
    state.error = good ? std::string() : error;
    // Only a reading that goes out uses up a number, so those held back leave no gap in the
    // sequence.
    ++state.seq;
    if (sink_ != nullptr) {
        // The last argument is true for a heartbeat, when the value itself has not changed. The
        // sink takes the place of the JSON message below.
        sink_->Reading(line_, station, tagIndex, value, error, !changed);
        return true;
    }
    base::JsonWriter payload;
    payload.BeginObject().Key("value");
    if (good) {
        payload.Json(value->json);
    } else {
        payload.Null();
    }
    payload.Member("ts", ts).Member("quality", good ? "good" : "bad").Key("error");
    if (good) {
        payload.Null();
    } else {
        payload.Json(error);
    }
    payload.Member("seq", state.seq).EndObject();
    mqtt_.PublishSample(tagTopics_[station][tagIndex], payload.str(), true);
    return true;
}

void LineWorker::Answer(const WriteCommand &command, const std::string &payload) {
    const StationConfig &station = line_.stations[command.station];
    const std::string resultTopic =
        topics_.Tag(line_.name, station.number, station.tags[command.tag].name) + "/set/result";
    // On disk before anybody hears of it: a repeat after a restart gets
    // this answer, not a second write.
    if (ledger_ != nullptr && !command.key.empty()) {
        try {
            ledger_->Record(command.key, payload);
        } catch (const LedgerError &e) {
            std::fprintf(stderr, "cnetgw: line %s: %s\n", line_.name.c_str(), e.what());
        }
    }
    // A command with its own reply hook is answered there alone, not on the result topic too.
    if (command.reply) {
        command.reply(payload);
    } else {
        mqtt_.Respond(command.message, resultTopic, payload);
    }
}

// Quotes cause_, so the caller has to set it first.
void LineWorker::RefuseQueued() {
    RefuseAll("line " + line_.name + ": " + cause_ + "; nothing was written", "port error");
}

// For the writes still queued when the line ends: Run does not empty the queue as it leaves.
void LineWorker::RefuseQueued(const std::string &why) { RefuseAll(why, "stopped"); }

void LineWorker::RefuseAll(const std::string &why, const std::string &code) {
    std::deque<WriteCommand> refused;
    {
        std::lock_guard lock(mutex_);
        // The queue is emptied in one step and answered outside the lock, so a reply hook may call
        // Enqueue without a deadlock, and the ledger's work holds up no other thread.
        refused.swap(queue_);
    }
    for (const WriteCommand &command : refused) Answer(command, RefusalAnswer(command.name, why, code));
}

// Works on states_ without a lock, so it must not overlap with Run. A clear removes the topic's
// value; any other way republishes the last value as stale.
void LineWorker::RetireTag(size_t station, size_t tag, Retire how) {
    // A sink's own session says when values go stale (a death certificate).
    if (sink_ != nullptr) return;
    if (station >= states_.size() || tag >= states_[station].size()) return;
    TagState &state = states_[station][tag];
    if (how == Retire::kClear) {
        // An empty retained message: the broker forgets the topic.
        mqtt_.PublishSample(tagTopics_[station][tag], std::string(), true);
        // The next reading then counts as changed and goes out, whatever the deadband.
        state.published = false;
        return;
    }
    // A tag that never went out, or was cleared, has no value to mark.
    if (!state.published) return;
    base::JsonWriter payload;
    payload.BeginObject().Key("value");
    if (state.good) {
        payload.Json(state.json);
    } else {
        payload.Null();
    }
    // Keeps the time of the last published reading: the value is no newer than that, only its
    // quality has changed.
    payload.Member("ts", state.ts).Member("quality", "stale").Key("error");
    if (state.error.empty()) {
        payload.Null();
    } else {
        payload.Json(state.error);
    }
    // Counted on from the last reading, so the stale message ranks as the newest.
    payload.Member("seq", ++state.seq).EndObject();
    mqtt_.PublishSample(tagTopics_[station][tag], payload.str(), true);
}

// Makes the request, counts it, answers the command and brings the tag's next read forward. The
// answer goes out before that read, so the asker hears the result before the new value is
// published.
void LineWorker::CarryOut(WriteCommand &command) {
    const StationConfig &station = line_.stations[command.station];
    const TagConfig &tag = station.tags[command.tag];
    const auto number = static_cast<int16_t>(station.number);
    int32_t result = DRV_OK;
    const client::PlcAddress &a = tag.address;
    if (a.kind == client::AddressKind::kWord) {
        std::vector<uint8_t> data;
        // Each word is split with the high byte first, and the request's size counts bytes: two
        // words give 4.
        for (uint16_t w : command.words) data.insert(data.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
        RegInfo request{0, a.regType, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()), a.number, 0, data.data(),
                        static_cast<int32_t>(data.size())};
        result = connection_->WriteTo(number, request);
    } else if (a.kind == client::AddressKind::kWordBit) {
        // Bit n of the word as the PLC holds it, the bit the scans decode,
        // whatever the driver's HighLowByte setting.
        result = client::WriteWordBits(*connection_, number, a.regType, a.number, a.bit, {command.bit});
    } else {
        // A single contact travels as one byte, 0 or 1.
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
    // The explanation and the trace belong to the request just made, so the text is put together
    // before the connection is used again.
    const std::string payload =
        result == DRV_OK ? WrittenAnswer(command.name, command.written)
                         : RefusalAnswer(command.name,
                                         connection_->Explain(result) + "; " + NotWritten(connection_->attempts()),
                                         core::ResultCodeName(result));
    // Left alone on success. The flag is acted on by Run after this command has been answered.
    if (result != DRV_OK) portLost_ = PortFailed(result);
    Answer(command, payload);
    // The tag's group is read again at once, so the new value goes out.
    for (ScanGroup &group : groups_) {
        if (group.station != command.station) continue;
        for (const gateway::ReadBlock &block : group.plan.blocks) {
            if (std::find(block.tags.begin(), block.tags.end(), command.tag) != block.tags.end()) {
                // Also after a failed write, whose refusal may have pointed the asker to the tag's
                // next reading.
                group.due = Clock::now();
            }
        }
    }
}

// Books the answers seen during one request, for a read or a write. A late answer belongs to an
// earlier request, perhaps to another station, so frameStations_ remembers which station each
// frame was sent to.
void LineWorker::NoteAnswers(size_t stationIndex, int32_t result) {
    const client::AttemptTrace &trace = connection_->attempts();
    for (const client::AttemptRecord &attempt : trace.attempts()) {
        // The map is ordered by sequence, so trimming it from the front forgets the lowest numbers
        // first. An attempt with sequence 0 is not remembered.
        if (attempt.sequence != 0) frameStations_[attempt.sequence] = stationIndex;
    }
    while (frameStations_.size() > kFramesRemembered) frameStations_.erase(frameStations_.begin());
    // Late answers are answers too: their latency is the station's, and
    // the figure that tells how far the timeout is from it.
    std::vector<std::pair<size_t, double>> samples;
    for (double ms : trace.AnswerLatenciesMs()) samples.emplace_back(stationIndex, ms);
    std::vector<size_t> lateOwners;
    for (const client::LateAnswer &late : trace.lateAnswers()) {
        const auto owner = frameStations_.find(late.sequence);
        // If the frame has already been forgotten, the late answer is booked to the station just
        // asked.
        const size_t s = owner == frameStations_.end() ? stationIndex : owner->second;
        samples.emplace_back(s, static_cast<double>(late.latencyMs));
        StationState &state = stationStates_[s];
        ++state.lateAnswers;
        state.slowestLateMs = std::max(state.slowestLateMs, late.latencyMs);
        lateOwners.push_back(s);
    }
    {
        const auto &bounds = AnswerLatencyBuckets();
        // Covers recentMs as well as the counters, because Snapshot reads both from other threads.
        std::lock_guard lock(mutex_);
        for (const auto &[s, ms] : samples) {
            StationAnswerStats &answers = stats_.answers[line_.stations[s].number];
            const double seconds = ms / 1000.0;
            // The first bound not below the value takes it: with bounds of 0.1 and 0.5 s, 100 ms
            // falls in bucket 0, 101 ms in bucket 1 and 600 ms in bucket 2. There must be one more
            // bucket than there are bounds. Each sample counts in one bucket, not in those above
            // it.
            answers.buckets[static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin())]++;
            answers.sumSeconds += seconds;
        }
        for (size_t s : lateOwners) ++stats_.answers[line_.stations[s].number].late;
        for (const auto &[s, ms] : samples) {
            std::deque<double> &recent = stationStates_[s].recentMs;
            recent.push_back(ms);
            // A sliding window: beyond kLatencyWindow the oldest sample goes, so the percentiles
            // follow the recent answers.
            if (recent.size() > kLatencyWindow) recent.pop_front();
        }
    }
    StationState &station = stationStates_[stationIndex];
    // Only a late answer of the station just asked changes its advice; one that belongs to another
    // station adds to that station's figures and nothing more.
    if (std::find(lateOwners.begin(), lateOwners.end(), stationIndex) != lateOwners.end()) {
        station.onTimeRequests = 0;
        station.advice = connection_->LateAnswerAdvice();
        // Once, not every scan: again only after it answered in time for
        // a whole scan of its requests in between.
        if (!station.lateLogged) {
            station.lateLogged = true;
            std::fprintf(stderr, "cnetgw: line %s: %s\n", line_.name.c_str(), station.advice.c_str());
            PublishStatus(true);
        }
    } else if (result == DRV_OK && ++station.onTimeRequests >= std::max<size_t>(requestsPerScan_[stationIndex], 1)) {
        // With 3 requests in a whole scan, the third timely success since the last late answer
        // clears the advice and lets the next one be logged. A failed request neither counts nor
        // starts the count again, and writes count like reads.
        station.lateLogged = false;
        station.advice.clear();
    }
}

// Tells a failed port from a station that did not answer, by the verdict on the last attempt. The
// cause is stored here because LosePort needs it after the connection is gone.
bool LineWorker::PortFailed(int32_t result) {
    if (result == DRV_OK || !connection_) return false;
    const auto &seen = connection_->attempts().attempts();
    if (seen.empty() || seen.back().verdict.kind != client::AnswerVerdict::Kind::kPortFailed) return false;
    lostCause_ = connection_->Explain(result);
    return true;
}

void LineWorker::LosePort() {
    // Cleared first: a successful CarryOut leaves the flag as it is, so one left set would drop
    // the reopened port after its first write.
    portLost_ = false;
    const std::string cause = "the port failed: " + lostCause_;
    std::fprintf(stderr, "cnetgw: line %s: %s\n", line_.name.c_str(), cause.c_str());
    // Dropped, and opened again as at the start: the status says "port
    // error" with the cause until it opens, and writes fail at once.
    connection_.reset();
    state_ = "port error";
    cause_ = cause;
    // Zero makes the next attempt follow at once, and the delays begin at their shortest again.
    reconnectBackoff_ = std::chrono::milliseconds(0);
    if (sink_ != nullptr) {
        // Each station is reported, also one that was already silent.
        for (size_t s = 0; s < line_.stations.size(); ++s) sink_->StationLost(line_, s);
    }
    // No value of the line can be read now: each says so.
    const std::string error = ErrorJson("port error", "line " + line_.name + ": " + cause);
    const std::string ts = UtcTimestamp();
    uint64_t published = 0;
    for (size_t s = 0; s < line_.stations.size(); ++s) {
        for (size_t t = 0; t < line_.stations[s].tags.size(); ++t) {
            // Tags already published as bad are passed over and keep their own error, such as
            // those of the block that met the failure. Good ones, and those that have not gone out
            // yet, get the port's error.
            if (!states_[s][t].published || states_[s][t].good) published += PublishTag(s, t, nullptr, error, ts) ? 1 : 0;
        }
    }
    CountPublished(published);
    PublishStatus(true);
}

// Has two parts: the copies for Snapshot are renewed on every call, while the message goes out
// only when forced or when five seconds have passed. It reads the worker's own state without a
// lock, so it belongs on the worker's thread.
void LineWorker::PublishStatus(bool force) {
    {
        // Every change of state comes here first: the snapshot's copy.
        std::lock_guard lock(mutex_);
        // Counts steps into running after the first one: starting, running, port error, running
        // makes one reopen. The shown state still holds the previous value here, so a repeated
        // call while running adds nothing.
        if (state_ == "running" && shownState_ != "running") {
            if (everRunning_) ++reopens_;
            everRunning_ = true;
        }
        shownState_ = state_;
        shownCause_ = cause_;
        for (size_t i = 0; i < stationStates_.size(); ++i) stationSeen_[i].silent = stationStates_[i].silent;
    }
    const auto now = Clock::now();
    if (!force && now - lastStatus_ < kStatusEvery) return;
    // A forced status also restarts the five seconds.
    lastStatus_ = now;
    if (sink_ != nullptr) return;  // no JSON topics beside the sink's
    // A copy, so that the JSON is built and sent without holding the lock.
    const LineStats stats = Stats();
    base::JsonWriter payload;
    payload.BeginObject().Member("state", state_).Key("cause");
    if (cause_.empty()) {
        payload.Null();
    } else {
        payload.String(cause_);
    }
    payload.Member("ts", UtcTimestamp()).Member("scans", stats.scans).Member("requests", stats.requests);
    payload.Key("errors").BeginObject();
    for (const auto &[code, n] : stats.errors) payload.Member(code, n);
    payload.EndObject().Key("scan_ms").Fixed(stats.lastScanMs, 1).Member("overruns", stats.overruns);
    const bool reachable = state_ == "running";
    payload.Key("stations").BeginObject();
    for (size_t i = 0; i < line_.stations.size(); ++i) {
        // While the port is not running each station is given as unreachable, as in Snapshot, even
        // if it was silent before.
        payload.Member(std::to_string(line_.stations[i].number),
                       !reachable ? "unreachable" : stationStates_[i].silent ? "silent" : "ok");
    }
    payload.EndObject().Key("answers").BeginObject();
    for (size_t i = 0; i < line_.stations.size(); ++i) {
        const StationState &state = stationStates_[i];
        payload.Key(std::to_string(line_.stations[i].number));
        AnswersJson(payload, state.recentMs, state.lateAnswers, state.slowestLateMs, state.advice);
    }
    payload.EndObject();
    // The key is left out altogether when the gateway runs without a spool.
    if (spool_ != nullptr) {
        payload.Key("spool").BeginObject().Member("depth", spool_->depth()).Member("dropped", spool_->drops());
        payload.EndObject();
    }
    payload.EndObject();
    mqtt_.Publish(topics_.Line(line_.name), payload.str(), true);
}

}  // namespace cnet::gateway

/*
 * Turns the events of a line into JSON payloads for MQTT topics, and messages on command topics
 * into write requests or refusals. JsonTopics gives each line a JsonLine, which builds its topic
 * strings once and then looks them up by index. Tag samples leave by the link's sample calls,
 * which go through the spool when there is one; scans and status go by plain Publish, which
 * bypasses it. In the other direction ReadMqttCommand splits the topic first and parses the
 * payload only when the topic has the shape of a command.
 */
#include "gateway/outputs/json/json_topics.h"

#include <algorithm>
#include <map>

#include "base/json_writer.h"
#include "base/option_values.h"
#include "gateway/core/clock.h"

namespace cnet::gateway::inline json {
namespace {

// A tag's retained payload: {"value":...,"ts":...,"quality":...,"error":...,"seq":N}
std::string TagPayload(const TagValue *value, const ReadError *error, int64_t readMs, std::string_view quality,
                       uint64_t seq) {
    base::JsonWriter payload;
    payload.BeginObject().Key("value");
    if (value != nullptr) {
        WriteValue(payload, *value);
    } else {
        payload.Null();
    }
    // The timestamp is the time of the read, not of publishing, so a sample that waited in the
    // spool still carries its true age.
    payload.Member("ts", FormatUtc(readMs)).Member("quality", quality).Key("error");
    if (error != nullptr) {
        WriteError(payload, *error);
    } else {
        payload.Null();
    }
    payload.Member("seq", seq).EndObject();
    return payload.str();
}

// Percentiles that are absent and an empty advice become null, so the keys are there in every
// case.
void WriteAnswers(base::JsonWriter &json, const AnswerSummary &answers) {
    json.BeginObject().Member("samples", answers.samples).Key("p50_ms");
    if (answers.p50Ms) {
        json.Fixed(*answers.p50Ms, 1);
    } else {
        json.Null();
    }
    json.Key("p99_ms");
    if (answers.p99Ms) {
        json.Fixed(*answers.p99Ms, 1);
    } else {
        json.Null();
    }
    json.Key("late").BeginObject().Member("count", answers.late).Member("slowest_ms", answers.slowestLateMs);
    // Still inside the "late" object: the advice is its last member, and the first EndObject below
    // closes "late", the second the whole.
    json.Key("advice");
    if (answers.advice.empty()) {
        json.Null();
    } else {
        json.String(answers.advice);
    }
    json.EndObject().EndObject();
}

class JsonLine : public LineListener {
public:
    JsonLine(const Topics &topics, const LineConfig &line, bool groupMessages, MqttLink &mqtt, Spool *spool)
        : mqtt_(mqtt), spool_(spool), statusTopic_(topics.Line(line.name)), groupMessages_(groupMessages) {
        // Topics are stored by position in the configuration, while their text carries the station
        // number: stations numbered 5 and 9 sit at indexes 0 and 1. Events name stations and tags
        // by these indexes, so the order here must stay that of the configuration.
        for (const StationConfig &station : line.stations) {
            stationTopics_.push_back(topics.Station(line.name, station.number));
            tagTopics_.emplace_back();
            for (const TagConfig &tag : station.tags) {
                tagTopics_.back().push_back(topics.Tag(line.name, station.number, tag.name));
            }
        }
    }

    // The values of a request go out together, when it is done.
    void OnReading(const Reading &r) override {
        if (!Has(r.station, r.tag)) return;
        // The sample holds a pointer to the topic, not a copy. It stays valid because tagTopics_
        // is not changed after the constructor.
        pending_.push_back({&tagTopics_[r.station][r.tag],
                            TagPayload(r.value, r.error, r.readMs, r.value != nullptr ? "good" : "bad", r.seq)});
    }

    void OnReadingsDone(const LineConfig &) override {
        if (pending_.empty()) return;
        mqtt_.PublishSamples(pending_);
        // Emptied once handed over, or the next request would send these samples again.
        pending_.clear();
    }

    // Without `clear` the last value stays on the topic, marked "stale"; either way the message is
    // retained and so replaces the one before.
    void OnRetire(const Retirement &r) override {
        if (!Has(r.station, r.tag)) return;
        // An empty retained message: the broker forgets the topic.
        mqtt_.PublishSample(tagTopics_[r.station][r.tag],
                            r.clear ? std::string() : TagPayload(r.value, r.error, r.readMs, "stale", r.seq), true);
    }

    void OnScan(const StationScan &scan) override {
        // The index is checked against the topics built at construction and then used on scan.line
        // as well, so both must describe the same stations.
        if (!groupMessages_ || scan.station >= stationTopics_.size()) return;
        const auto &tags = scan.line.stations[scan.station].tags;
        // By name, as a reader finds them.
        std::map<std::string_view, const StationScan::Tag *> byName;
        // The map's keys and pointers refer into scan.line and scan.tags, so it must not outlive
        // this call. Of two entries with the same name, emplace keeps the first.
        for (const StationScan::Tag &t : scan.tags) byName.emplace(tags[t.tag].name, &t);
        base::JsonWriter payload;
        payload.BeginObject().Member("ts", FormatUtc(scan.readMs)).Key("values").BeginObject();
        for (const auto &[name, t] : byName) {
            if (t->value == nullptr) continue;
            payload.Key(name);
            WriteValue(payload, *t->value);
        }
        payload.EndObject().Key("errors").BeginObject();
        // Second pass over the same map: a tag stands either under "values" or under "errors". One
        // without a value must carry an error, as it is dereferenced here.
        for (const auto &[name, t] : byName) {
            if (t->value != nullptr) continue;
            payload.Key(name);
            WriteError(payload, *t->error);
        }
        payload.EndObject().EndObject();
        mqtt_.Publish(stationTopics_[scan.station], payload.str(), false);
    }

    void OnStatus(const LineStatus &status) override {
        const LineStats &stats = status.stats;
        base::JsonWriter payload;
        payload.BeginObject().Member("state", LineStateName(status.state)).Key("cause");
        if (status.cause.empty()) {
            payload.Null();
        } else {
            payload.String(status.cause);
        }
        payload.Member("ts", UtcTimestamp()).Member("scans", stats.scans).Member("requests", stats.requests);
        payload.Key("errors").BeginObject();
        for (const auto &[code, n] : stats.errors) payload.Member(code, n);
        payload.EndObject().Key("scan_ms").Fixed(stats.lastScanMs, 1).Member("overruns", stats.overruns);
        const auto &stations = status.line.stations;
        payload.Key("stations").BeginObject();
        // Bounded by both lists, so a status with fewer entries than the configuration has
        // stations just leaves the rest out.
        for (size_t i = 0; i < stations.size() && i < status.stations.size(); ++i) {
            payload.Member(std::to_string(stations[i].number), StationStateName(status.stations[i]));
        }
        payload.EndObject().Key("answers").BeginObject();
        for (size_t i = 0; i < stations.size() && i < status.answers.size(); ++i) {
            payload.Key(std::to_string(stations[i].number));
            WriteAnswers(payload, status.answers[i]);
        }
        payload.EndObject();
        // Depth and drops are read at the moment of the status; without a spool the key is missing
        // rather than null.
        if (spool_ != nullptr) {
            payload.Key("spool").BeginObject().Member("depth", spool_->depth()).Member("dropped", spool_->drops());
            payload.EndObject();
        }
        payload.EndObject();
        // Retained, so a client that subscribes later gets the last status at once.
        mqtt_.Publish(statusTopic_, payload.str(), true);
    }

private:
    // The station is tested first: the tag test indexes tagTopics_ with it.
    bool Has(size_t station, size_t tag) const { return station < tagTopics_.size() && tag < tagTopics_[station].size(); }

    MqttLink &mqtt_;
    // Used here for the status figures alone; samples reach the spool through the link.
    Spool *spool_;
    std::string statusTopic_;
    bool groupMessages_;
    std::vector<std::string> stationTopics_;
    std::vector<std::vector<std::string>> tagTopics_;  // [station][tag]
    std::vector<MqttLink::Sample> pending_;  // of the request under way (the line's thread alone)
};

// BASE/LINE/STATION/TAG/set with any four levels: what the command filter
// brings, station numbers that no station can have included.
std::optional<std::string> StrangeCommandTopic(std::string_view topic, std::string_view base) {
    // The length test comes first so that topic[base.size()] exists. The slash test keeps out a
    // longer name: with base "p/g", "p/g2/L/1/T/set" is not ours.
    if (topic.size() <= base.size() || topic.substr(0, base.size()) != base || topic[base.size()] != '/') {
        return std::nullopt;
    }
    const std::string_view rest = topic.substr(base.size() + 1);
    // Three slashes mean four levels. As SplitCommandTopic has already turned the topic down, only
    // its station level can be at fault.
    if (std::count(rest.begin(), rest.end(), '/') != 3 || !rest.ends_with("/set")) return std::nullopt;
    const size_t line = rest.find('/'), station = rest.find('/', line + 1);
    // Dropping the 4 characters of "/set" leaves the tag's path: "L/01/T/set" gives "no tag
    // L/01/T: '01' is no station number".
    return "no tag " + std::string(rest.substr(0, rest.size() - 4)) + ": '" +
           std::string(rest.substr(line + 1, station - line - 1)) +
           "' is no station number (0 to 255, as the gateway publishes it: no leading zeros, no sign)";
}

}  // namespace

JsonTopics::JsonTopics(const GatewayConfig &config, MqttLink &mqtt, Spool *spool)
    : topics_{config.broker.prefix + "/" + config.name}, mqtt_(mqtt), spool_(spool) {}

std::unique_ptr<LineListener> JsonTopics::ForLine(const GatewayConfig &config, const LineConfig &line) {
    return std::make_unique<JsonLine>(topics_, line, config.groupMessages, mqtt_, spool_);
}

std::optional<CommandTopic> SplitCommandTopic(std::string_view topic, std::string_view base) {
    if (topic.size() <= base.size() || topic.substr(0, base.size()) != base || topic[base.size()] != '/') {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    std::string_view rest = topic.substr(base.size() + 1);
    for (;;) {
        const size_t slash = rest.find('/');
        // On the last level slash is npos, and substr then takes all that is left. Empty levels
        // are kept as parts, so "L//T/set" still counts four.
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.size() != 4 || parts[3] != "set") return std::nullopt;
    CommandTopic parsed;
    try {
        parsed.station = static_cast<int>(base::ParseInteger(std::string(parts[1]), 0, 255, "station"));
    } catch (const base::UsageError &) {
        return std::nullopt;
    }
    // Only the form the gateway publishes: broker permissions granted on
    // .../1/# must cover every topic that writes to station 1, so 01, 001,
    // +1 or -0 name no station.
    if (parts[1] != std::to_string(parsed.station)) return std::nullopt;
    // Copied into strings, so the result does not depend on the topic's lifetime.
    parsed.line = parts[0];
    parsed.tag = parts[2];
    return parsed;
}

// Each + matches exactly one level, so the filter cannot hold the station to a number; that check
// is left to SplitCommandTopic. Answers on .../set/result have one level more and do not come back
// through it.
std::string CommandFilter(std::string_view base) { return std::string(base) + "/+/+/+/set"; }

// A returned command has either a request or a refusal, never both. A payload that does not parse
// is not refused here: the failure travels in request.input.
std::optional<MqttCommand> ReadMqttCommand(const IncomingMessage &message, std::string_view base) {
    // Only a starting value: both paths that return a command call read() before using it.
    Result<CommandInput> input = Fail("no value was given");
    const auto read = [&] { input = ParseCommand(message.payload); };
    const std::optional<CommandTopic> topic = SplitCommandTopic(message.topic, base);
    if (!topic) {
        // Subscribed to, but for no station there can be: answered all the
        // same, so that nobody waits for an answer that never comes.
        const std::optional<std::string> strange = StrangeCommandTopic(message.topic, base);
        if (!strange) return std::nullopt;
        // Parsed even though nothing will be written, because the refusal takes its command name
        // from the input.
        read();
        MqttCommand command;
        command.resultTopic = message.topic + "/result";
        command.refusal = CommandAnswer::Refused(CommandName::Of(input), *strange + "; nothing was written",
                                                 Refusal::kNoTag);
        return command;
    }
    read();
    MqttCommand command;
    command.resultTopic = message.topic + "/result";
    WriteRequest &request = command.request.emplace();
    request.line = topic->line;
    request.station = topic->station;
    request.tag = topic->tag;
    request.input = std::move(input);
    request.correlationData = message.correlationData;
    request.retained = message.retained;
    request.origin = Origin::kMqtt;
    return command;
}

}  // namespace cnet::gateway::inline json

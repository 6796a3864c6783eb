// The gateway's command handling, as far as a message from the broker can
// reach it: any topic and payload, retained or not, with or without MQTT 5
// properties, is either no command of the gateway's, or a command that is
// answered with a refusal or handed to its line. Every answer is valid
// JSON that names the command; a topic taken apart puts back together.
// The same goes for a Sparkplug DCMD (protobuf): the edge node turns each
// metric it takes into a set command of its tag, which takes the same way.
//
// Checked against the command record (a fresh one per input): a refused
// command changes nothing (nothing handed to a line, no entry added), and
// a command handed on adds its entry when it has an identity and holds
// exactly the value its payload or metric gave, as the gateway would read
// it back from the words it writes (to the scaling's half step on a
// scaled tag, to single precision on an f32). A command sent twice with
// an identity is handed on once.
//
// Input: a flags byte (bit 0 retained, bit 1 correlation data, bit 2 a
// response topic, bit 3 a Sparkplug DCMD, bit 4 the message comes twice,
// bit 5 a DCMD built from the input's fields rather than its raw bytes),
// then the topic (for a DCMD, the device id) up to the first newline, then
// the payload.
#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "gateway/core/command_ledger.h"
#include "gateway/core/commands.h"
#include "gateway/core/config.h"
#include "gateway/outputs/json/json_topics.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "gateway/outputs/sparkplug/sparkplug_node.h"
#include "gateway/core/tag_values.h"

using namespace cnet;

namespace {

// The lines, stations and tags; the JSON and the Sparkplug gateway share them.
constexpr char kLines[] = R"([[line]]
name = "l"
port = "/dev/null"
  [[line.station]]
  number = 1
    [[line.station.tag]]
    name = "a"
    address = "D100"
    scale = 0.1
    writable = true
    [[line.station.tag]]
    name = "f"
    address = "D200"
    type = "f32"
    writable = true
    [[line.station.tag]]
    name = "s"
    address = "D300"
    type = "ascii"
    length = 4
    writable = true
    [[line.station.tag]]
    name = "b"
    address = "D400.3"
    type = "bool"
    writable = true
    [[line.station.tag]]
    name = "ro"
    address = "D0"
    [[line.station.tag]]
    name = "w"
    address = "D500"
    type = "s32"
    writable = true
)";

const gateway::GatewayConfig &Config() {
    static const gateway::GatewayConfig config = gateway::ParseConfig(R"(name = "gw"
[mqtt]
uri = "mqtt://127.0.0.1:1883"
prefix = "p"
)" + std::string(kLines),
                                                                      "fuzz.toml");
    return config;
}

// The Sparkplug edge node, with an MQTT link that never connects: DCMDs
// are handed to it as the link would. Its writes are collected.
struct SparkplugWorld {
    gateway::GatewayConfig config;
    std::unique_ptr<gateway::MqttLink> mqtt;
    std::unique_ptr<gateway::SparkplugNode> node;
    std::vector<gateway::WriteRequest> writes;
};
SparkplugWorld &Sparkplug() {
    static SparkplugWorld *world = [] {
        auto *w = new SparkplugWorld;
        // The node keeps its bdSeq beside the command record: in a
        // directory of this process's own.
        char folder[] = "/tmp/cnet-commands-fuzz-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder) != nullptr);
        w->config = gateway::ParseConfig(R"(name = "gw"
[mqtt]
uri = "mqtt://127.0.0.1:1883"
prefix = "p"
payload = "sparkplug"
[sparkplug]
group_id = "g"
[commands]
path = ")" + std::string(folder) + R"(/commands.db"
)" + std::string(kLines),
                                         "fuzz.toml");
        w->mqtt = std::make_unique<gateway::MqttLink>(w->config.broker, "p/gw/status");
        w->node = std::make_unique<gateway::SparkplugNode>(
            w->config, *w->mqtt, [w](gateway::WriteRequest request, gateway::AnswerHook) { w->writes.push_back(std::move(request)); });
        return w;
    }();
    return *world;
}

// An answer: a JSON object that starts {"ok":OK,"id":...,"value":...}.
void CheckAnswer(const std::string &answer, bool ok) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(answer.c_str(), answer.size());
    FUZZ_CHECK(!d.HasParseError() && d.IsObject() && d.MemberCount() >= 3);
    auto member = d.MemberBegin();
    FUZZ_CHECK(std::string(member->name.GetString()) == "ok" && member->value.IsBool() &&
               member->value.GetBool() == ok);
    ++member;
    FUZZ_CHECK(std::string(member->name.GetString()) == "id" && (member->value.IsNull() || member->value.IsString()));
    ++member;
    FUZZ_CHECK(std::string(member->name.GetString()) == "value");
    if (ok) {
        FUZZ_CHECK(d.HasMember("raw") && d["raw"].IsArray() && d.HasMember("written"));
    } else {
        FUZZ_CHECK(d.HasMember("code") && d["code"].IsString() && d.HasMember("error") && d["error"].IsString());
    }
}

// What a payload or a metric gives as the value, as the model reads it.
struct Sent {
    enum class Kind { kNone, kNumber, kBool, kString } kind = Kind::kNone;
    double number = 0;
    bool boolean = false;
    std::string text;
};

// {"value": V, ...}, a bare JSON value, or a bare text.
Sent SentOfPayload(const std::string &payload) {
    Sent sent;
    rapidjson::Document d;
    d.Parse<rapidjson::kParseIterativeFlag>(payload.c_str(), payload.size());
    if (d.HasParseError()) {
        sent.kind = Sent::Kind::kString;
        sent.text = payload;
        return sent;
    }
    const rapidjson::Value *v = &d;
    if (d.IsObject()) {
        if (!d.HasMember("value")) return sent;
        v = &d["value"];
    }
    if (v->IsBool()) {
        sent.kind = Sent::Kind::kBool;
        sent.boolean = v->GetBool();
    } else if (v->IsNumber()) {
        sent.kind = Sent::Kind::kNumber;
        sent.number = v->IsInt64() ? static_cast<double>(v->GetInt64()) : v->IsUint64() ? static_cast<double>(v->GetUint64()) : v->GetDouble();
    } else if (v->IsString()) {
        sent.kind = Sent::Kind::kString;
        sent.text.assign(v->GetString(), v->GetStringLength());
    }
    return sent;
}

// A text that is a plain decimal number (no 0x raw pattern, no inf or nan).
std::optional<double> DecimalNumber(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A write handed to its line holds the value sent, as the gateway reads
// the words back; values the model cannot read are not judged.
void CheckHeld(const gateway::TagConfig &tag, const gateway::WriteCommand &write, const Sent &sent) {
    if (tag.type == gateway::TagType::kBool) {
        if (sent.kind == Sent::Kind::kBool) FUZZ_CHECK(write.bit == sent.boolean);
        return;
    }
    FUZZ_CHECK(write.words.size() == static_cast<size_t>(tag.Words()));
    const gateway::TagValue held = gateway::DecodeWords(tag, write.words.data());
    if (tag.type == gateway::TagType::kHex) return;
    if (tag.type == gateway::TagType::kAscii) {
        if (sent.kind != Sent::Kind::kString) return;
        FUZZ_CHECK(held.kind == gateway::TagValue::Kind::kText);
        FUZZ_CHECK(held.text == cnet::base::ValidUtf8(sent.text.empty() ? " " : sent.text));
        return;
    }
    std::optional<double> number;
    if (sent.kind == Sent::Kind::kNumber) number = sent.number;
    if (sent.kind == Sent::Kind::kString) number = DecimalNumber(sent.text);
    if (!number) return;
    FUZZ_CHECK(held.numeric());
    if (tag.Scaled()) {
        // The nearest raw value: within half a step of the scale.
        FUZZ_CHECK(std::fabs(held.number - *number) <=
                   std::fabs(tag.scale) / 2 * (1 + 1e-9) + 1e-9 * std::max(1.0, std::fabs(*number)));
    } else if (tag.type == gateway::TagType::kF32) {
        FUZZ_CHECK(static_cast<float>(held.number) == static_cast<float>(*number));
    } else {
        FUZZ_CHECK(held.number == *number);
    }
}

// A metric's value as Sparkplug means it: 32-bit integers travel in
// int_value (signed ones as their two's complement), or in long_value.
Sent SentOfMetric(const gateway::TagConfig &tag, const gateway::sparkplug::Payload::Metric &metric) {
    Sent sent;
    const bool isSigned = tag.type == gateway::TagType::kS16 || tag.type == gateway::TagType::kS32;
    if (metric.has_boolean_value()) {
        sent.kind = Sent::Kind::kBool;
        sent.boolean = metric.boolean_value();
    } else if (metric.has_string_value()) {
        sent.kind = Sent::Kind::kString;
        sent.text = metric.string_value();
    } else if (metric.has_double_value() || metric.has_float_value()) {
        sent.kind = Sent::Kind::kNumber;
        sent.number = metric.has_double_value() ? metric.double_value() : metric.float_value();
    } else if (metric.has_int_value() || metric.has_long_value()) {
        const uint64_t raw = metric.has_int_value() ? metric.int_value() : metric.long_value();
        sent.kind = Sent::Kind::kNumber;
        sent.number = isSigned ? static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(raw)))
                               : static_cast<double>(raw);
    }
    return sent;
}

// A DCMD payload from the input's fields: up to three metrics, each named
// after a tag (or not) or given an alias, with any datatype and value.
std::string BuildDcmd(const uint8_t *data, size_t size, bool &aliased) {
    static const char *const kNames[] = {"a", "f", "s", "b", "ro", "w", "x", ""};
    cnet::fuzz::FuzzInput in(data, size);
    gateway::sparkplug::Payload payload;
    const int64_t metrics = in.Range(1, 3);
    for (int64_t i = 0; i < metrics; ++i) {
        gateway::sparkplug::Payload::Metric &m = *payload.add_metrics();
        const uint8_t how = in.Take<uint8_t>();
        if ((how & 0x80) != 0) {
            m.set_alias(static_cast<uint64_t>(in.Range(0, 8)));
            aliased = true;
        } else {
            m.set_name(kNames[how % 8]);
        }
        if ((how & 0x40) != 0) m.set_datatype(static_cast<uint32_t>(in.Range(0, 20)));
        switch (in.Range(0, 6)) {
            case 0: m.set_int_value(in.Take<uint32_t>()); break;
            case 1: m.set_long_value(in.Take<uint64_t>()); break;
            case 2: m.set_float_value(in.Take<float>()); break;
            case 3: m.set_double_value(in.Take<double>()); break;
            case 4: m.set_boolean_value(in.Bool()); break;
            case 5: {
                const auto text = in.Bytes(8);
                m.set_string_value(std::string(text.begin(), text.end()));
                break;
            }
            default: m.set_is_null(true); break;
        }
    }
    return payload.SerializeAsString();
}

// What a message or a request came to.
struct Took {
    bool command = false;  // a command topic of this gateway (always, for a request)
    bool queued = false;   // handed to its line
    bool identified = false;  // it has an identity the ledger keeps
};

// One request through the desk, with what must hold of every decision.
Took TakeRequest(gateway::CommandDesk &desk, gateway::CommandLedger *ledger, const gateway::WriteRequest &request,
                 const Sent &sent) {
    const gateway::GatewayConfig &config = Config();
    Took took;
    took.command = true;
    took.identified = !request.correlationData.empty() || (request.input && request.input->id);
    const int64_t entriesBefore = ledger != nullptr ? ledger->size() : 0;
    gateway::Decision decision = desk.Take(request, {});
    const int64_t entriesAfter = ledger != nullptr ? ledger->size() : 0;
    if (decision.how != gateway::Dispatched::kQueued) {
        // Refused, or answered for a command taken before: nothing changes.
        FUZZ_CHECK(entriesAfter == entriesBefore);
        if (decision.how == gateway::Dispatched::kAnswered) {
            FUZZ_CHECK(decision.answer.has_value());
            if (decision.answer->refusal != gateway::Refusal::kNone) CheckAnswer(gateway::AnswerJson(*decision.answer), false);
        } else {
            // A repeat still under way: it has an identity on record.
            FUZZ_CHECK(!decision.answer && ledger != nullptr && took.identified);
        }
        return took;
    }
    took.queued = true;
    FUZZ_CHECK(!decision.answer);
    FUZZ_CHECK(!request.retained && decision.line < config.lines.size());
    const gateway::LineConfig &line = config.lines[decision.line];
    const gateway::StationConfig &station = line.stations.at(decision.write.station);
    const gateway::TagConfig &tag = station.tags.at(decision.write.tag);
    FUZZ_CHECK(tag.writable && tag.name == request.tag && station.number == request.station && line.name == request.line);
    // Its identity is on record before it goes to the line.
    FUZZ_CHECK(entriesAfter == entriesBefore + (ledger != nullptr && took.identified ? 1 : 0));
    CheckHeld(tag, decision.write, sent);
    // The answers it can get: the line's success, or its failure.
    FUZZ_CHECK(decision.write.done != nullptr);
    CheckAnswer(gateway::AnswerJson(gateway::CommandAnswer::Refused(gateway::CommandName::Of(request.input),
                                                                    request.tag, gateway::Refusal::kNone, request.line)),
                false);
    std::optional<std::string> answered;
    gateway::Decision again = desk.Take(request, [&answered](const gateway::CommandAnswer &a) {
        answered = gateway::AnswerJson(a);
    });
    if (again.how == gateway::Dispatched::kQueued) {
        // Without an identity: a command of its own, answered as the line says.
        again.write.done(gateway::WriteOutcome{true, {}, {}});
        FUZZ_CHECK(answered.has_value());
        CheckAnswer(*answered, true);
    } else {
        FUZZ_CHECK(ledger != nullptr && took.identified && again.how == gateway::Dispatched::kPending);
    }
    return took;
}

// One message through the command entry and the desk.
Took Take(gateway::CommandDesk &desk, gateway::CommandLedger *ledger, const gateway::IncomingMessage &message,
          const Sent &sent) {
    const gateway::GatewayConfig &config = Config();
    const std::string base = config.broker.prefix + "/" + config.name;
    const auto parts = gateway::SplitCommandTopic(message.topic, base);
    if (parts) {
        FUZZ_CHECK(parts->line.find('/') == std::string::npos && parts->tag.find('/') == std::string::npos);
        FUZZ_CHECK(parts->station >= 0 && parts->station <= 255);
        FUZZ_CHECK(message.topic.rfind(base + "/" + parts->line + "/", 0) == 0);
        FUZZ_CHECK(message.topic.size() >= 4 + parts->tag.size() &&
                   message.topic.compare(message.topic.size() - parts->tag.size() - 4, std::string::npos,
                                         parts->tag + "/set") == 0);
    }
    const int64_t entriesBefore = ledger != nullptr ? ledger->size() : 0;
    const std::optional<gateway::MqttCommand> command = gateway::ReadMqttCommand(message, base);
    // A topic of the command filter (BASE/+/+/+/set) whose station level is
    // no station number is answered as well: a refusal, handed to no line.
    const std::string_view levels =
        message.topic.rfind(base + "/", 0) == 0 ? std::string_view(message.topic).substr(base.size() + 1) : "";
    const bool onFilter = std::count(levels.begin(), levels.end(), '/') == 3 && levels.ends_with("/set");
    FUZZ_CHECK(command.has_value() == (parts.has_value() || onFilter));
    Took took;
    if (!command) {
        FUZZ_CHECK((ledger != nullptr ? ledger->size() : 0) == entriesBefore);
        return took;
    }
    FUZZ_CHECK(command->resultTopic == message.topic + "/result");
    FUZZ_CHECK(command->request.has_value() != command->refusal.has_value());
    FUZZ_CHECK(parts.has_value() == command->request.has_value());
    if (command->refusal) {
        CheckAnswer(gateway::AnswerJson(*command->refusal), false);
        took.command = true;
        return took;
    }
    FUZZ_CHECK(command->request->line == parts->line && command->request->station == parts->station &&
               command->request->tag == parts->tag && command->request->retained == message.retained);
    return TakeRequest(desk, ledger, *command->request, sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t newline = rest.find('\n');
    gateway::IncomingMessage message;
    message.topic = rest.substr(0, newline);
    if (newline != std::string::npos) message.payload = rest.substr(newline + 1);
    message.retained = (flags & 1) != 0;
    if ((flags & 2) != 0) message.correlationData = {'c', static_cast<uint8_t>(flags)};
    if ((flags & 4) != 0) message.responseTopic = "replies";
    const bool dcmd = (flags & 8) != 0;
    const int times = (flags & 16) != 0 ? 2 : 1;

    const gateway::GatewayConfig &config = Config();
    const std::string base = config.broker.prefix + "/" + config.name;
    // A record of its own for each input, in memory: an input's commands
    // meet only each other. None where no command can have an identity.
    std::unique_ptr<gateway::CommandLedger> ledger;
    if (!dcmd && (!message.correlationData.empty() || message.payload.find("id") != std::string::npos)) {
        ledger = std::make_unique<gateway::CommandLedger>(":memory:", gateway::LedgerLimits{});
    }
    gateway::CommandDesk desk(base, config.lines, ledger.get());

    if (!dcmd) {
        const Sent sent = SentOfPayload(message.payload);
        int handed = 0;
        bool identified = false;
        for (int i = 0; i < times; ++i) {
            const Took took = Take(desk, ledger.get(), message, sent);
            handed += took.queued ? 1 : 0;
            identified = took.identified;
        }
        // Sent twice with an identity: carried out once at most.
        if (ledger && identified) FUZZ_CHECK(handed <= 1);
        return 0;
    }

    // A DCMD for the device named by the topic line.
    SparkplugWorld &sparkplug = Sparkplug();
    bool aliased = false;
    gateway::IncomingMessage command;
    command.topic = "spBv1.0/g/DCMD/gw/" + message.topic;
    command.payload = (flags & 32) != 0 ? BuildDcmd(reinterpret_cast<const uint8_t *>(message.payload.data()),
                                                    message.payload.size(), aliased)
                                        : message.payload;
    command.retained = message.retained;
    gateway::sparkplug::Payload parsed;
    const bool parses = parsed.ParseFromString(command.payload);
    for (const auto &metric : parsed.metrics()) aliased = aliased || metric.has_alias();
    sparkplug.writes.clear();
    FUZZ_CHECK(sparkplug.node->Incoming(command));
    // The metrics the node must have turned into writes, in their order:
    // those named after a tag of the device whose value fits its datatype.
    std::vector<const gateway::sparkplug::Payload::Metric *> expected;
    const gateway::StationConfig &station = config.lines[0].stations[0];
    if (parses && !command.retained && message.topic == "l-1" && !aliased) {
        for (const auto &metric : parsed.metrics()) {
            for (const gateway::TagConfig &tag : station.tags) {
                if (tag.name == metric.name() && gateway::SparkplugCommandValue(tag, metric, nullptr)) {
                    expected.push_back(&metric);
                }
            }
        }
        FUZZ_CHECK(sparkplug.writes.size() == expected.size());
    }
    if (command.retained || !parses) FUZZ_CHECK(sparkplug.writes.empty());
    for (size_t i = 0; i < sparkplug.writes.size(); ++i) {
        const gateway::WriteRequest &write = sparkplug.writes[i];
        FUZZ_CHECK(write.line == "l" && write.station == 1 && write.origin == gateway::Origin::kSparkplug);
        FUZZ_CHECK(write.input.ok() && !write.retained && write.correlationData.empty());
        Sent sent;
        if (i < expected.size()) {
            FUZZ_CHECK(expected[i]->name() == write.tag);
            for (const gateway::TagConfig &tag : station.tags) {
                if (tag.name == write.tag) sent = SentOfMetric(tag, *expected[i]);
            }
        }
        TakeRequest(desk, nullptr, write, sent);
    }
    return 0;
}

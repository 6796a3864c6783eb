// The gateway's command handling, as far as a message from the broker can
// reach it: any topic and payload, retained or not, with or without MQTT 5
// properties, is either no command of the gateway's, or a command that is
// answered with a refusal or handed to its line. Every answer is valid
// JSON that names the command; a topic taken apart puts back together.
//
// Input: a flags byte (bit 0 retained, bit 1 correlation data, bit 2 a
// response topic), then the topic up to the first newline, then the payload.
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "gateway/commands.h"
#include "gateway/config.h"

using namespace cnet;

namespace {

const gateway::GatewayConfig &Config() {
    static const gateway::GatewayConfig config = gateway::ParseConfig(R"(name = "gw"
[mqtt]
uri = "mqtt://127.0.0.1:1883"
prefix = "p"
[[line]]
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
)",
                                                                      "fuzz.toml");
    return config;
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

    // Without a ledger: every command is either refused or handed on.
    gateway::CommandDesk desk(base, config.lines, nullptr);
    const gateway::CommandTake take = desk.Take(message);
    // A topic of the command filter (BASE/+/+/+/set) whose station level is
    // no station number is answered as well: a refusal.
    const std::string_view levels =
        message.topic.rfind(base + "/", 0) == 0 ? std::string_view(message.topic).substr(base.size() + 1) : "";
    const bool onFilter = std::count(levels.begin(), levels.end(), '/') == 3 && levels.ends_with("/set");
    FUZZ_CHECK(take.command == (parts.has_value() || onFilter));
    FUZZ_CHECK(parts.has_value() || !take.line);
    if (!take.command) {
        FUZZ_CHECK(!take.answer && !take.line);
        return 0;
    }
    FUZZ_CHECK(take.resultTopic == message.topic + "/result");
    FUZZ_CHECK(take.answer.has_value() != take.line.has_value());
    if (take.answer) {
        CheckAnswer(*take.answer, false);
        return 0;
    }
    FUZZ_CHECK(!message.retained && *take.line < config.lines.size());
    const gateway::StationConfig &station = config.lines[*take.line].stations.at(take.write.station);
    const gateway::TagConfig &tag = station.tags.at(take.write.tag);
    FUZZ_CHECK(tag.writable && tag.name == parts->tag && station.number == parts->station);
    CheckAnswer(gateway::WrittenAnswer(take.write.name, take.write.written), true);
    CheckAnswer(gateway::RefusalAnswer(take.write.name, message.payload, message.topic), false);
    return 0;
}

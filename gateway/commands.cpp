/*
 * Turns an incoming message into either an immediate JSON answer or a write queued for a line's
 * worker. CommandDesk::Take splits the topic, finds the tag in the configuration, encodes the
 * payload and last asks the ledger, if there is one, whether the command was taken before.
 * DispatchCommand acts on the resulting CommandTake: it hands over the answer when one is set,
 * queues the write when a line is set, and otherwise does neither. ServeCommands connects this
 * path to MQTT. The answers echo the command's id and value through CommandName, so that a sender
 * can match them to what it sent.
 */
#include "gateway/commands.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/json_writer.h"
#include "base/option_values.h"
#include "gateway/line_worker.h"

namespace cnet::gateway {
namespace {

// A string stream that the reader does not copy while it parses a token
// (as it does StringStream), so that Tell() says where the parse is in
// the handler's calls.
struct TrackedStream : rapidjson::StringStream {
    using rapidjson::StringStream::StringStream;
};

// The members of a ","-joined list of JSON members, each as its key and
// its value's text, as written: they go into an answer unchanged.
class MemberSplitter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberSplitter> {
public:
    // The stream must read the characters of this same object, since its offsets are used to cut
    // values out of object_. Both are held by reference and must outlive the splitter.
    MemberSplitter(const std::string &object, TrackedStream &stream) : object_(object), stream_(stream) {}

    // Receives null, booleans and numbers, for which this class has no handler of its own.
    bool Default() { return Ended(); }
    bool StartObject() { return Open(); }
    bool StartArray() { return Open(); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool EndArray(rapidjson::SizeType) { return Close(); }
    bool String(const char *, rapidjson::SizeType, bool) { return Ended(); }
    bool Key(const char *text, rapidjson::SizeType length, bool) {
        // Depth 1 is the outer object; keys of nested objects are passed over, as they are part of
        // a member's value text.
        if (depth_ == 1) {
            key_.assign(text, length);
            start_ = stream_.Tell();
        }
        return true;
    }

    // In the order written; a key that occurs twice is kept twice.
    std::vector<std::pair<std::string, std::string>> members;

private:
    bool Open() {
        ++depth_;
        return true;
    }
    // The depth drops first, so that a closing bracket that returns to depth 1 ends a member's
    // value. The outer object's own brace drops it to 0 and adds nothing.
    bool Close() {
        --depth_;
        return Ended();
    }
    // After a value: one of the list's when it is at the top.
    bool Ended() {
        if (depth_ != 1) return true;
        // The slice runs from just after the key's closing quote to the end of the value, so it
        // still starts with the colon and any white space. In {"n":12} the key ends at offset 4
        // and the value at 7: the slice is ":12" and the value "12". No JSON value starts with a
        // colon, so the trimming takes nothing from it.
        std::string_view value(object_.data() + start_, stream_.Tell() - start_);
        value.remove_prefix(std::min(value.find_first_not_of(" \t\r\n:"), value.size()));
        members.emplace_back(key_, std::string(value));
        return true;
    }

    const std::string &object_;
    TrackedStream &stream_;
    // 0 outside the object, 1 among the list's members, more inside a nested value.
    int depth_ = 0;
    std::string key_;
    size_t start_ = 0;
};

// Adds a list such as "a":1,"b":[2] to the object that json has open. The braces make it a
// document the reader accepts. The members are written after the whole parse has succeeded, so a
// list that breaks off halfway adds none of them.
void AppendMembers(base::JsonWriter &json, std::string_view members) {
    if (members.empty()) return;
    const std::string object = "{" + std::string(members) + "}";
    TrackedStream stream(object.c_str());
    MemberSplitter splitter(object, stream);
    rapidjson::Reader reader;
    if (reader.Parse(stream, splitter).IsError()) return;  // not members: nothing to add
    for (const auto &[key, value] : splitter.members) json.Key(key).Json(value);
}

// Both members are written even when unknown, as null, so that an answer has the same shape either
// way. The id goes out as a string, the value as the JSON text the sender wrote.
void WriteName(base::JsonWriter &json, const CommandName &name) {
    json.Key("id");
    if (name.id) {
        json.String(*name.id);
    } else {
        json.Null();
    }
    json.Key("value");
    if (name.value) {
        json.Json(*name.value);
    } else {
        json.Null();
    }
}

// BASE/LINE/STATION/TAG/set with any four levels: what the command filter
// brings, station numbers that no station can have included.
std::optional<std::string> StrangeCommandTopic(std::string_view topic, std::string_view base) {
    // The length is compared first because topic[base.size()] is read last; the slash keeps a base
    // "gw" from matching "gw2/...".
    if (topic.size() <= base.size() || topic.substr(0, base.size()) != base || topic[base.size()] != '/') {
        return std::nullopt;
    }
    const std::string_view rest = topic.substr(base.size() + 1);
    if (std::count(rest.begin(), rest.end(), '/') != 3 || !rest.ends_with("/set")) return std::nullopt;
    // Three slashes with "/set" at the end mean that both searches succeed. With base "gw", the
    // topic gw/l/01/a/set leaves "l/01/a/set": the slashes at 1 and 4 enclose "01", and dropping
    // the last four characters names the tag as l/01/a.
    const size_t line = rest.find('/'), station = rest.find('/', line + 1);
    return "no tag " + std::string(rest.substr(0, rest.size() - 4)) + ": '" +
           std::string(rest.substr(line + 1, station - line - 1)) +
           "' is no station number (0 to 255, as the gateway publishes it: no leading zeros, no sign)";
}

}  // namespace

CommandName CommandName::Of(const CommandInput &input) {
    CommandName name;
    if (input.hasId) name.id = input.id;
    name.value = input.json;
    return name;
}

// A payload that does not parse gives an empty name, so a refusal decided from the topic alone can
// still be sent, with null for id and value.
CommandName CommandName::OfPayload(const std::string &payload) {
    try {
        return Of(ParseCommand(payload));
    } catch (const base::UsageError &) {
        return {};
    }
}

std::string RefusalAnswer(const CommandName &name, std::string_view why, std::string_view code) {
    base::JsonWriter json;
    json.BeginObject().Member("ok", false);
    WriteName(json, name);
    json.Member("code", code).Member("error", why).EndObject();
    return json.str();
}

// The written members come after id and value, taken over as text from the list that
// WrittenMembers made.
std::string WrittenAnswer(const CommandName &name, std::string_view writtenMembers) {
    base::JsonWriter json;
    json.BeginObject().Member("ok", true);
    WriteName(json, name);
    AppendMembers(json, writtenMembers);
    json.EndObject();
    return json.str();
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
        // are kept as parts, so they count towards the four.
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
    parsed.line = parts[0];
    parsed.tag = parts[2];
    return parsed;
}

CommandDesk::CommandDesk(std::string base, const std::vector<LineConfig> &lines, CommandLedger *ledger)
    : base_(std::move(base)), lines_(lines), ledger_(ledger) {}

// The result has four forms: command false (not a command topic), answer set (reply at once), line
// set (write is ready to be queued), or command alone (a repeat whose first copy is still under
// way). The checks run from the topic to the ledger, so a command refused for its tag or its value
// does not use up its key.
CommandTake CommandDesk::Take(const IncomingMessage &message) {
    CommandTake take;
    const std::optional<CommandTopic> topic = SplitCommandTopic(message.topic, base_);
    if (!topic) {
        // Subscribed to, but for no station there can be: answered all the
        // same, so that nobody waits for an answer that never comes.
        const std::optional<std::string> strange = StrangeCommandTopic(message.topic, base_);
        // SplitCommandTopic has already failed here, so a topic with four levels ending in "set"
        // can only have failed on its station.
        if (!strange) return take;
        take.command = true;
        take.resultTopic = message.topic + "/result";
        take.answer = RefusalAnswer(CommandName::OfPayload(message.payload), *strange + "; nothing was written");
        take.refusal = CommandTake::Refusal::kNoTag;
        return take;
    }
    take.command = true;
    take.resultTopic = message.topic + "/result";
    // A retained command may be any age: it is never carried out.
    if (message.retained) {
        take.answer = RefusalAnswer(CommandName::OfPayload(message.payload),
                                    "a retained command is not carried out: it may be old; nothing was written");
        take.refusal = CommandTake::Refusal::kRetained;
        return take;
    }
    for (size_t l = 0; l < lines_.size(); ++l) {
        const LineConfig &line = lines_[l];
        if (line.name != topic->line) continue;
        for (size_t s = 0; s < line.stations.size(); ++s) {
            if (line.stations[s].number != topic->station) continue;
            const auto &tags = line.stations[s].tags;
            for (size_t t = 0; t < tags.size(); ++t) {
                if (tags[t].name != topic->tag) continue;
                if (!tags[t].writable) {
                    take.answer = RefusalAnswer(CommandName::OfPayload(message.payload),
                                                "tag " + topic->tag + " is not writable");
                    take.refusal = CommandTake::Refusal::kReadOnly;
                    return take;
                }
                // Checked here, before anything goes to the PLC.
                WriteCommand &command = take.write;
                // Positions in the configuration, not the station's number: with stations 5 and 9,
                // a topic for 9 gives 1.
                command.station = s;
                command.tag = t;
                command.message = message;
                CommandInput input;
                try {
                    input = ParseCommand(message.payload);
                } catch (const base::UsageError &e) {
                    // The payload itself is what failed to parse, so there is no id or value to
                    // echo.
                    take.answer = RefusalAnswer(CommandName{}, e.what());
                    take.refusal = CommandTake::Refusal::kBadCommand;
                    return take;
                }
                command.name = CommandName::Of(input);
                // Correlation data goes before the id. The prefixes keep the two apart:
                // correlation data "7" becomes "c:7" and id "7" becomes "i:7". With neither, the
                // key stays empty and the ledger is not asked, so a repeat of such a command is
                // carried out again.
                command.key = !message.correlationData.empty()
                                  ? "c:" + std::string(message.correlationData.begin(), message.correlationData.end())
                                  : input.hasId ? "i:" + input.id : std::string();
                try {
                    if (tags[t].type == TagType::kBool) {
                        command.bit = EncodeBit(input.text);
                        command.written = WrittenMembers(input, command.bit);
                    } else {
                        command.words = EncodeWords(tags[t], input.text);
                        command.written = WrittenMembers(tags[t], input, command.words);
                    }
                } catch (const base::UsageError &e) {
                    take.answer = RefusalAnswer(command.name, std::string(e.what()) + "; nothing was written");
                    take.refusal = CommandTake::Refusal::kBadCommand;
                    return take;
                }
                if (ledger_ != nullptr && !command.key.empty()) {
                    // Topic and value go along with the key, so that the ledger can tell a repeat
                    // from another command under the same key.
                    const std::string what = message.topic + " = " + input.text;
                    const std::string named = command.key[0] == 'c' ? "its correlation data" : "id " + input.id;
                    std::string outcome;
                    CommandLedger::Verdict verdict;
                    try {
                        verdict = ledger_->Admit(command.key, what, outcome);
                    } catch (const LedgerError &e) {
                        // Without a record a later repeat could not be recognised, so the command
                        // is refused rather than written unrecorded.
                        take.answer =
                            RefusalAnswer(command.name, std::string(e.what()) + "; nothing was written", "error");
                        take.refusal = CommandTake::Refusal::kError;
                        return take;
                    }
                    switch (verdict) {
                        case CommandLedger::Verdict::kNew:
                            break;
                        case CommandLedger::Verdict::kConflict:
                            take.answer = RefusalAnswer(command.name, "this command's " + named +
                                                                          " was already used for another command (" +
                                                                          outcome + "); nothing was written");
                            take.refusal = CommandTake::Refusal::kReused;
                            return take;
                        case CommandLedger::Verdict::kRepeat:
                            // Still being carried out: answered once, when done.
                            if (!outcome.empty()) take.answer = outcome;
                            return take;
                        case CommandLedger::Verdict::kInterrupted: {
                            // Taken by a run that ended before its answer
                            // was on record: never carried out twice.
                            std::string unknown = RefusalAnswer(
                                command.name,
                                "the gateway stopped while carrying out this command, before its outcome was "
                                "recorded: whether it was written is not known, and it is not carried out "
                                "again; the tag's value shows what the PLC holds",
                                "unknown");
                            try {
                                // Puts the unknown outcome on record under the key. If that fails,
                                // it is only logged and the sender still gets the answer.
                                ledger_->Record(command.key, unknown);
                            } catch (const LedgerError &e) {
                                std::fprintf(stderr, "cnetgw: %s\n", e.what());
                            }
                            take.answer = std::move(unknown);
                            take.refusal = CommandTake::Refusal::kInterrupted;
                            return take;
                        }
                    }
                }
                // Set on this path alone, after the ledger found the command new or was not asked;
                // it is what lets DispatchCommand queue the write.
                take.line = l;
                return take;
            }
        }
    }
    take.answer = RefusalAnswer(CommandName::OfPayload(message.payload),
                                "no tag " + topic->line + "/" + std::to_string(topic->station) + "/" + topic->tag);
    take.refusal = CommandTake::Refusal::kNoTag;
    return take;
}

// The workers must stand in the order of the desk's lines, because take.line indexes both. For a
// message that is not queued, reply is dropped uncalled: an immediate answer goes through
// answerNow, before this function returns.
Dispatched DispatchCommand(CommandDesk &desk, const std::vector<LineWorker *> &workers, const IncomingMessage &message,
                           const std::function<void(const CommandTake &take)> &answerNow,
                           std::function<void(const std::string &payload)> reply) {
    CommandTake take = desk.Take(message);
    if (!take.command) return Dispatched::kNotACommand;
    if (take.answer) {
        answerNow(take);
        return Dispatched::kAnswered;
    }
    if (!take.line || *take.line >= workers.size()) return Dispatched::kPending;
    take.write.reply = std::move(reply);
    workers[*take.line]->Enqueue(std::move(take.write));
    return Dispatched::kQueued;
}

// The handler keeps references to mqtt and desk and a copy of the worker pointers, so all of these
// objects must live as long as messages can arrive. The inner callback may hold message by
// reference because DispatchCommand calls it before returning, and may read take.answer because it
// is called only when that is set.
void ServeCommands(MqttLink &mqtt, CommandDesk &desk, const std::vector<LineWorker *> &workers) {
    mqtt.Subscribe(desk.Filter());
    mqtt.OnMessage([&mqtt, &desk, workers](const IncomingMessage &message) {
        DispatchCommand(desk, workers, message, [&mqtt, &message](const CommandTake &take) {
            mqtt.Respond(message, take.resultTopic, *take.answer);
        });
    });
}

}  // namespace cnet::gateway

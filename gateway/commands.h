// The gateway's write commands, from the MQTT message to the work for a
// line: the command topics (PREFIX/GATEWAY/LINE/STATION/TAG/set), the
// checks made before anything goes to a PLC (retained, unknown or
// read-only tags, payloads and values the tag cannot take), the command
// ledger's verdict on a command seen before, and the answers.
//
// Nothing here needs a broker or a serial line: CommandDesk::Take turns a
// message into what is to be done, and ServeCommands does it with the
// gateway's MQTT link and line workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/command_ledger.h"
#include "gateway/config.h"
#include "gateway/mqtt_link.h"
#include "gateway/tag_values.h"

namespace cnet::gateway {

class LineWorker;

// What every answer names of its command: its "id" and its "value" as
// sent, each null when the payload did not give it, or when it could not
// be read from the payload.
struct CommandName {
    std::optional<std::string> id;
    std::optional<std::string> value;  // a JSON value

    static CommandName Of(const CommandInput &input);
    // As far as it can be had from a payload that may be bad.
    static CommandName OfPayload(const std::string &payload);
};

struct WriteCommand {
    size_t station = 0;  // index into the line's stations
    size_t tag = 0;      // index into that station's tags
    std::vector<uint16_t> words;
    bool bit = false;
    IncomingMessage message;
    std::string key;  // the command's identity (correlation data or "id"); empty: none
    CommandName name;
    // Of a success's answer: what the PLC now holds, as ","-joined JSON
    // members ("raw":[...],"written":...), from WrittenMembers.
    std::string written;
    // When set, the line's answer goes here instead of to MQTT (a write
    // that came over HTTP); the ledger keeps it all the same.
    std::function<void(const std::string &payload)> reply;
};

// The answers: {"ok":false,"id":...,"value":...,"code":CODE,"error":WHY}
// and {"ok":true,"id":...,"value":...,"raw":[...],"written":...}.
std::string RefusalAnswer(const CommandName &name, std::string_view why, std::string_view code = "refused");
std::string WrittenAnswer(const CommandName &name, std::string_view writtenMembers);

// The parts of a command topic under `base` (PREFIX/GATEWAY).
struct CommandTopic {
    std::string line;
    int station = 0;
    std::string tag;
};
// "BASE/LINE/STATION/TAG/set" to its parts; nullopt for any other topic.
std::optional<CommandTopic> SplitCommandTopic(std::string_view topic, std::string_view base);

// What a message comes to.
struct CommandTake {
    bool command = false;     // the topic is a command topic of this gateway
    std::string resultTopic;  // TOPIC/result: answers go there without an MQTT 5 response topic
    std::optional<std::string> answer;  // to send now
    // Why the answer refuses the command, for a caller that sorts refusals
    // (HTTP statuses).
    enum class Refusal {
        kNone,        // no refusal, or an answer given before (a repeat)
        kBadCommand,  // the payload or the value cannot be written to the tag
        kNoTag,       // no such tag
        kReadOnly,    // the tag is not writable
        kRetained,    // a retained command
        kReused,      // its id was used for another command
        kInterrupted,  // taken by a run that stopped before its outcome was known
        kError,       // the command ledger failed
    };
    Refusal refusal = Refusal::kNone;
    // A checked command for the line `line` (an index into the lines) to
    // carry out; it answers when done.
    std::optional<size_t> line;
    WriteCommand write;
};

class CommandDesk {
public:
    // `base` is PREFIX/GATEWAY; `lines` are the gateway's, in the order of
    // its line workers. Without a ledger, commands are not told apart by
    // their identity.
    CommandDesk(std::string base, const std::vector<LineConfig> &lines, CommandLedger *ledger);

    // The subscription that brings the commands.
    std::string Filter() const { return base_ + "/+/+/+/set"; }
    // Checks a message and decides on it. Commands with an identity are
    // carried out at most once, also across restarts: one seen before gets
    // its first answer again (once known), not a second write, and its
    // identity reused for another command is refused.
    CommandTake Take(const IncomingMessage &message);

private:
    std::string base_;
    const std::vector<LineConfig> &lines_;
    CommandLedger *ledger_;
};

// How a command went out of DispatchCommand.
enum class Dispatched {
    kNotACommand,  // not a command topic of this gateway: nothing was done
    kAnswered,     // answered at once (a refusal, or the answer of a repeat)
    kQueued,       // handed to its line, which answers when done
    kPending,      // a repeat of a command still being carried out: its one answer goes to the first
};

// Hands a message to the desk and does what it decides: an answer now goes
// to `answerNow` (with the result topic and the take); a checked write goes
// to its line's worker (`workers` in the order of the desk's lines), with
// `reply` as its answer's hook when set (else the line answers on MQTT).
Dispatched DispatchCommand(CommandDesk &desk, const std::vector<LineWorker *> &workers, const IncomingMessage &message,
                           const std::function<void(const CommandTake &take)> &answerNow,
                           std::function<void(const std::string &payload)> reply = {});

// Subscribes `mqtt` to the commands and hands each to the desk: answers
// go out on the link, checked commands to their line's worker (`workers`
// in the order of the desk's lines).
void ServeCommands(MqttLink &mqtt, CommandDesk &desk, const std::vector<LineWorker *> &workers);

}  // namespace cnet::gateway

// The gateway's write commands, whatever brought them (an MQTT `set`, a
// Sparkplug DCMD, an HTTP POST): each entry reads its own input into a
// WriteRequest; the desk checks it before anything goes to a PLC
// (retained, unknown or read-only tags, values the tag cannot take), asks
// the command ledger about a command seen before (at most once, for every
// origin), and decides: refused now, or queued for the tag's line, which
// reports the write's outcome when done. Each entry renders the answer in
// its own form; the JSON answer of .../set/result and of the HTTP API is
// written here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "gateway/core/command_ledger.h"
#include "gateway/core/config.h"
#include "gateway/core/tag_values.h"

namespace cnet::gateway::inline model {

enum class Origin : uint8_t { kMqtt, kSparkplug, kHttp };

// A write, as its entry read it.
struct WriteRequest {
    std::string line;
    int station = 0;
    std::string tag;
    // The value and id, or why the input could not be read (answered once
    // the tag is known to be writable).
    Result<CommandInput> input = Fail("no value was given");
    std::vector<uint8_t> correlationData;  // MQTT 5: the command's identity before its "id"
    bool retained = false;                 // a retained MQTT message: may be any age, never carried out
    Origin origin = Origin::kMqtt;
};

// Why the desk refused a command at once.
enum class Refusal : uint8_t {
    kNone,         // not refused by the desk (written, failed on the line, or a repeat)
    kBadCommand,   // the payload or the value cannot be written to the tag
    kNoTag,        // no such tag
    kReadOnly,     // the tag is not writable
    kRetained,     // a retained command
    kReused,       // its id was used for another command
    kInterrupted,  // taken by a run that stopped before its outcome was known
    kError,        // the command ledger failed
    kStopped,      // the gateway is stopping
};

// What every answer names of its command: its "id" and its "value" as
// sent, each null when the input did not give it or could not be read.
struct CommandName {
    std::optional<std::string> id;
    std::optional<SentValue> value;

    static CommandName Of(const Result<CommandInput> &input);
};

// The answer to a command, for its entry to render.
struct CommandAnswer {
    CommandName name;
    bool ok = false;
    // Unless ok: "refused", "error", "unknown", "stopped", "port error" or
    // the driver's result code, and why.
    std::string code;
    std::string error;
    Written written;  // ok: what the PLC now holds
    Refusal refusal = Refusal::kNone;
    // A repeat: the first answer as the ledger keeps it, given again as it was.
    std::optional<std::string> recorded;

    static CommandAnswer Refused(CommandName name, std::string why, Refusal refusal, std::string code = "refused");
};

// {"ok":false,"id":...,"value":...,"code":CODE,"error":WHY} or
// {"ok":true,"id":...,"value":...,"raw":[...],"written":...[,"notice":...]};
// a repeat's recorded text as it is.
std::string AnswerJson(const CommandAnswer &answer);

using AnswerHook = std::function<void(const CommandAnswer &answer)>;

// What a line reports of a write it carried out, or could not.
struct WriteOutcome {
    bool ok = false;
    std::string code;   // unless ok: "port error", "stopped" or the driver's result code
    std::string error;  // and why
};

// A checked write for a line: the words or the bit, and whom to tell.
struct WriteCommand {
    size_t station = 0;  // index into the line's stations
    size_t tag = 0;      // index into that station's tags
    std::vector<uint16_t> words;
    bool bit = false;
    std::function<void(const WriteOutcome &outcome)> done;
};

// How the desk took a command.
enum class Dispatched : uint8_t {
    kAnswered,  // answered at once (a refusal, or the answer of a repeat)
    kQueued,    // handed to its line, which answers when done
    kPending,   // a repeat of a command still being carried out: its one answer goes to the first
};

struct Decision {
    Dispatched how = Dispatched::kAnswered;
    std::optional<CommandAnswer> answer;  // kAnswered
    size_t line = 0;                      // kQueued: an index into the desk's lines
    WriteCommand write;                   // kQueued
};

class CommandDesk {
public:
    // `base` is PREFIX/GATEWAY (commands are recorded by their topic
    // there); `lines` are the gateway's, in the order of its line
    // workers. Without a ledger, commands are not told apart by their
    // identity.
    CommandDesk(std::string base, const std::vector<LineConfig> &lines, CommandLedger *ledger);

    // Checks a request and decides on it. Commands with an identity
    // (correlation data, else an "id") are carried out at most once, also
    // across restarts: one seen before gets its first answer again (once
    // known), not a second write, and its identity reused for another
    // command is refused. A queued write's answer goes to `answer` when its
    // line is done, after the ledger has it.
    Decision Take(const WriteRequest &request, AnswerHook answer);

private:
    std::string base_;
    const std::vector<LineConfig> &lines_;
    CommandLedger *ledger_;
};

}  // namespace cnet::gateway::inline model

/*
 * Decides what becomes of a write request and builds the JSON text of its answer. Take checks the
 * request step by step, from the retained flag through the tag and its value to the ledger, and
 * stops at the first check that fails. The ledger comes last, so a request refused earlier leaves
 * no entry and its id stays free for a corrected one. A command that passes is returned as queued
 * with a done callback, which turns the line's outcome into an answer, records it and then calls
 * the hook.
 */
#include "gateway/core/commands.h"

#include <utility>

#include "base/option_values.h"
#include "gateway/core/log.h"

namespace cnet::gateway::inline model {
namespace {

// Both members are written even when unknown, so a payload that could not be read gives
// "id":null,"value":null.
void WriteName(base::JsonWriter &json, const CommandName &name) {
    json.Key("id");
    if (name.id) {
        json.String(*name.id);
    } else {
        json.Null();
    }
    json.Key("value");
    if (name.value) {
        WriteSent(json, *name.value);
    } else {
        json.Null();
    }
}

// An answer of the ledger's entry from before codes were kept: its text
// begins so when it says the write succeeded (the writer's own order).
bool RecordedSuccess(const std::string &recorded) {
    // Searching back from position 0 can match only at the very start, so the same text inside a
    // value does not count.
    return recorded.rfind("{\"ok\":true", 0) == 0;  // json: not built here
}

}  // namespace

CommandName CommandName::Of(const Result<CommandInput> &input) {
    CommandName name;
    if (!input) return name;
    name.id = input->id;
    name.value = input->sent;
    return name;
}

// The code goes into the JSON answer; the refusal does not, and serves callers that sort answers.
CommandAnswer CommandAnswer::Refused(CommandName name, std::string why, Refusal refusal, std::string code) {
    CommandAnswer answer;
    answer.name = std::move(name);
    answer.code = std::move(code);
    answer.error = std::move(why);
    answer.refusal = refusal;
    return answer;
}

std::string AnswerJson(const CommandAnswer &answer) {
    // A repeat gets the first answer's text unchanged; the other fields are not looked at.
    if (answer.recorded) return *answer.recorded;
    base::JsonWriter json;
    json.BeginObject().Member("ok", answer.ok);
    WriteName(json, answer.name);
    if (answer.ok) {
        WriteWritten(json, answer.written);
    } else {
        json.Member("code", answer.code).Member("error", answer.error);
    }
    json.EndObject();
    return json.str();
}

CommandDesk::CommandDesk(std::string base, const std::vector<LineConfig> &lines, CommandLedger *ledger)
    : base_(std::move(base)), lines_(lines), ledger_(ledger) {}

Decision CommandDesk::Take(const WriteRequest &request, AnswerHook hook) {
    Decision decision;
    // Returns a copy of the decision. The write may already hold a station and tag by then, so it
    // means something only when the decision is queued.
    const auto refuse = [&decision](CommandName name, std::string why, Refusal refusal, std::string code = "refused") {
        decision.how = Dispatched::kAnswered;
        decision.answer = CommandAnswer::Refused(std::move(name), std::move(why), refusal, std::move(code));
        return decision;
    };
    // A retained command may be any age: it is never carried out.
    if (request.retained) {
        return refuse(CommandName::Of(request.input),
                      "a retained command is not carried out: it may be old; nothing was written", Refusal::kRetained);
    }
    size_t lineIndex = 0, stationIndex = 0, tagIndex = 0;
    const TagConfig *tag = nullptr;
    // The first match wins, and the outer loops stop once the tag is set. The indexes are
    // positions in the configuration, not station numbers: station 17 listed first has index 0.
    for (size_t l = 0; l < lines_.size() && tag == nullptr; ++l) {
        if (lines_[l].name != request.line) continue;
        for (size_t s = 0; s < lines_[l].stations.size() && tag == nullptr; ++s) {
            if (lines_[l].stations[s].number != request.station) continue;
            const auto &tags = lines_[l].stations[s].tags;
            for (size_t t = 0; t < tags.size(); ++t) {
                if (tags[t].name != request.tag) continue;
                lineIndex = l, stationIndex = s, tagIndex = t;
                tag = &tags[t];
                break;
            }
        }
    }
    if (tag == nullptr) {
        return refuse(CommandName::Of(request.input),
                      "no tag " + request.line + "/" + std::to_string(request.station) + "/" + request.tag,
                      Refusal::kNoTag);
    }
    if (!tag->writable) {
        return refuse(CommandName::Of(request.input), "tag " + request.tag + " is not writable", Refusal::kReadOnly);
    }
    // Checked here, before anything goes to the PLC.
    if (!request.input) return refuse(CommandName{}, request.input.why(), Refusal::kBadCommand);
    const CommandInput &input = *request.input;
    const CommandName name = CommandName::Of(request.input);
    WriteCommand &command = decision.write;
    command.station = stationIndex;
    command.tag = tagIndex;
    // Worked out from the encoded value before the write; the done callback uses it only if the
    // write succeeds.
    Written written;
    if (tag->type == TagType::kBool) {
        const Result<bool> bit = EncodeBit(input.text);
        if (!bit) return refuse(name, bit.why() + "; nothing was written", Refusal::kBadCommand);
        command.bit = *bit;
        written = WrittenOf(command.bit);
    } else {
        Result<std::vector<uint16_t>> words = EncodeWords(*tag, input.text);
        if (!words) return refuse(name, words.why() + "; nothing was written", Refusal::kBadCommand);
        command.words = *std::move(words);
        written = WrittenOf(*tag, input, command.words);
    }
    // Correlation data goes before the id, and the prefixes keep the two apart: correlation data 7
    // gives c:7, id 7 gives i:7. With neither the key is empty, the ledger is passed over and the
    // command is queued each time it arrives.
    const std::string key =
        !request.correlationData.empty()
            ? "c:" + std::string(request.correlationData.begin(), request.correlationData.end())
            : input.id ? "i:" + *input.id : std::string();
    CommandLedger *ledger = !key.empty() ? ledger_ : nullptr;
    if (ledger != nullptr) {
        // What the identity stands for, as the ledger has always named it.
        const std::string what = base_ + "/" + request.line + "/" + std::to_string(request.station) + "/" +
                                 request.tag + "/set = " + input.text;
        // A key that does not start with c was made from the id, so the id is set here.
        const std::string named = key[0] == 'c' ? "its correlation data" : "id " + *input.id;
        CommandLedger::Admission admitted;
        try {
            admitted = ledger->Admit(key, what);
        } catch (const LedgerError &e) {
            // Without an entry on disk a repeat could not be recognised, so the command is refused
            // rather than queued.
            return refuse(name, std::string(e.what()) + "; nothing was written", Refusal::kError, "error");
        }
        std::string &outcome = admitted.outcome;
        const std::optional<std::string> &code = admitted.code;
        switch (admitted.verdict) {
            case CommandLedger::Verdict::kNew:
                break;
            case CommandLedger::Verdict::kConflict:
                return refuse(name,
                              "this command's " + named + " was already used for another command (" + outcome +
                                  "); nothing was written",
                              Refusal::kReused);
            case CommandLedger::Verdict::kRepeat: {
                // Still being carried out: answered once, when done.
                if (outcome.empty()) {
                    // This request's hook is dropped without being called.
                    decision.how = Dispatched::kPending;
                    return decision;
                }
                CommandAnswer again;
                again.name = name;
                // An empty code means success and any other code a failure. Entries with no code
                // are judged by their text, and a failure among them gets the code error.
                again.ok = code ? code->empty() : RecordedSuccess(outcome);
                again.code = code.value_or(again.ok ? "" : "error");
                // Moved only now, because RecordedSuccess above still reads the text.
                again.recorded = std::move(outcome);
                decision.how = Dispatched::kAnswered;
                decision.answer = std::move(again);
                return decision;
            }
            case CommandLedger::Verdict::kInterrupted: {
                // Taken by a run that ended before its answer was on
                // record: never carried out twice.
                CommandAnswer unknown = CommandAnswer::Refused(
                    name,
                    "the gateway stopped while carrying out this command, before its outcome was recorded: "
                    "whether it was written is not known, and it is not carried out again; the tag's value shows "
                    "what the PLC holds",
                    Refusal::kInterrupted, "unknown");
                // Once this is recorded, a further repeat gets this same answer as kRepeat. If
                // recording fails, the entry stays without an outcome and the next one comes
                // through here again.
                try {
                    ledger->Record(key, AnswerJson(unknown), unknown.code);
                } catch (const LedgerError &e) {
                    Log(e.what());
                }
                decision.how = Dispatched::kAnswered;
                decision.answer = std::move(unknown);
                return decision;
            }
        }
    }
    // The line's outcome becomes the answer; on disk before anybody hears
    // of it, so that a repeat after a restart gets it, not a second write.
    command.done = [ledger, key, name, written = std::move(written), hook = std::move(hook),
                    line = request.line](const WriteOutcome &outcome) {
        // Runs after Take has returned, so the callback owns its texts and the hook. The ledger is
        // a plain pointer and must outlive the queued commands.
        CommandAnswer answer;
        answer.name = name;
        answer.ok = outcome.ok;
        if (outcome.ok) {
            answer.written = written;
        } else {
            answer.code = outcome.code;
            answer.error = outcome.error;
        }
        // A failure to record is only logged: the line's outcome already stands, and the hook
        // still has to hear of it.
        if (ledger != nullptr) {
            try {
                ledger->Record(key, AnswerJson(answer), answer.code);
            } catch (const LedgerError &e) {
                Log("line " + line + ": " + e.what());
            }
        }
        if (hook) hook(answer);
    };
    decision.how = Dispatched::kQueued;
    decision.line = lineIndex;
    return decision;
}

}  // namespace cnet::gateway::inline model

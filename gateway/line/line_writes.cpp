/*
 * Keeps a line's waiting writes in arrival order and turns one of them into a PLC request with an
 * outcome. A command goes in through Push and comes out through Pop, or RefuseAll answers it with
 * a refusal. CarryOutWrite works apart from the queue: it builds the request from the tag's
 * address kind and returns the outcome without calling the command's done hook, which is left to
 * its caller.
 */
#include "gateway/line/line_writes.h"

#include <vector>

#include "client/word_bits.h"
#include "core/result_codes.h"

namespace cnet::gateway::inline lines {
namespace {

// What a failed write left in the PLC, from the last attempt of the
// request: only a first frame that was refused, or never sent, certainly
// changed nothing.
std::string NotWritten(const client::AttemptTrace &trace) {
    // The last attempt speaks for the whole request. With frameIndex 2, frame 1 may already have
    // been accepted, so even a NAK falls through to the uncertain answer.
    const auto &seen = trace.attempts();
    if (!seen.empty() && seen.back().frameIndex == 1) {
        const auto kind = seen.back().verdict.kind;
        if (kind == client::AnswerVerdict::Kind::kNak) return "the PLC refused it: nothing was written";
        if (seen.back().frame.empty()) return "nothing was sent: nothing was written";
    }
    return "it may have been written in part or not at all: the tag's next reading shows what the PLC holds";
}

}  // namespace

void WriteQueue::Push(WriteCommand command) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(command));
    }
    wake_.notify_all();
}

std::optional<WriteCommand> WriteQueue::Pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    WriteCommand command = std::move(queue_.front());
    queue_.pop_front();
    return command;
}

void WriteQueue::RefuseAll(const std::string &why, const std::string &code) {
    std::deque<WriteCommand> refused;
    {
        std::lock_guard lock(mutex_);
        // Taken out in one step, so that the done hooks run without the lock and may queue again.
        refused.swap(queue_);
    }
    for (const WriteCommand &command : refused) {
        if (command.done) command.done(WriteOutcome{false, code, why});
    }
}

WriteDone CarryOutWrite(client::Connection &connection, const LineConfig &line, const WriteCommand &command) {
    // Neither index is checked: both must fit the line's configuration.
    const StationConfig &station = line.stations[command.station];
    const client::PlcAddress &a = station.tags[command.tag].address;
    const auto number = static_cast<int16_t>(station.number);
    WriteDone done;
    if (a.kind == client::AddressKind::kWord) {
        std::vector<uint8_t> data;
        // High byte first: 0x1234 goes out as 0x12, 0x34. The request's size counts bytes, so two
        // words give 4.
        for (uint16_t w : command.words) data.insert(data.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
        RegInfo request{0, a.regType, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()), a.number, 0, data.data(),
                        static_cast<int32_t>(data.size())};
        done.result = connection.WriteTo(number, request);
    } else if (a.kind == client::AddressKind::kWordBit) {
        // Bit n of the word as the PLC holds it, the bit the scans decode,
        // whatever the driver's HighLowByte setting.
        done.result = client::WriteWordBits(connection, number, a.regType, a.number, a.bit, {command.bit});
    } else {
        uint8_t bit = command.bit ? 1 : 0;
        RegInfo request{0, a.regType, CNET_ACCESS_BIT, 1, a.number, 0, &bit, 1};
        done.result = connection.WriteTo(number, request);
    }
    done.outcome.ok = done.result == DRV_OK;
    if (!done.outcome.ok) {
        done.outcome.code = core::ResultCodeName(done.result);
        done.outcome.error = connection.Explain(done.result) + "; " + NotWritten(connection.attempts());
    }
    return done;
}

}  // namespace cnet::gateway::inline lines

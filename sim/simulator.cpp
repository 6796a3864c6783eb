/*
 * Answers one request frame at a time from the memory of the addressed station and shapes the
 * reply by the next fault rule. The Respond overloads end in RespondInto, which parses the frame,
 * picks the station, draws a fault, then either refuses with a NAK or lets Carry read or write the
 * memory. Faults that alter the sending are applied last, to a finished answer. late_ carries an
 * answer from one call to the next, so the order of calls matters.
 */
#include "sim/simulator.h"

#include <string_view>

#include "protocol/cnet_text.h"

namespace cnet::sim {
namespace {

using protocol::HexDigit;
using protocol::HexValue;

// Builds one answer through chained calls. Finish moves the bytes out, so it must be the last call
// on a writer.
class AnswerWriter {
public:
    // Writes into `storage`, emptied first: its room is kept.
    explicit AnswerWriter(uint8_t first, std::vector<uint8_t> storage = {}) : bytes_(std::move(storage)) {
        bytes_.clear();
        bytes_.push_back(first);
    }
    AnswerWriter &Text(std::string_view text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    AnswerWriter &Hex(uint8_t value) {
        // The second call passes the whole value, so this counts on HexDigit using only the low
        // four bits; ChangeDigit needs the same for its step from F to 0.
        bytes_.push_back(HexDigit(value >> 4));
        bytes_.push_back(HexDigit(value));
        return *this;
    }
    // ETX, then the block check over everything from the first byte through the ETX.
    std::vector<uint8_t> Finish() {
        bytes_.push_back(protocol::kEtx);
        // The check is worked out before Hex appends its two digits, so it does not cover itself.
        Hex(protocol::BlockCheck(bytes_));
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
};

// Another hex digit in place of the one at `at`: the sum of the answer
// changes, so its block check no longer matches.
void ChangeDigit(std::vector<uint8_t> &answer, size_t at) {
    if (at < answer.size()) answer[at] = HexDigit(HexValue(answer[at]) + 1u);
}

}  // namespace

std::vector<uint8_t> Reply::Bytes() const {
    std::vector<uint8_t> all;
    for (const Segment &s : segments) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
    return all;
}

std::vector<uint8_t> NakAnswer(uint8_t station, std::string_view command, ErrorCode error,
                               std::vector<uint8_t> storage) {
    const auto code = static_cast<uint16_t>(error);
    // The code goes out as two bytes, high first: kInjected becomes "0008".
    return AnswerWriter(protocol::kNak, std::move(storage)).Hex(station).Text(command).Hex(code >> 8).Hex(code & 0xFF).Finish();
}

PlcMemory &Simulator::AddStation(uint8_t station) {
    // operator[] leaves a null pointer for a new station, filled below; a station already played
    // keeps its memory. The memory sits behind a pointer, so references handed out stay good as
    // the map grows.
    auto &memory = stations_[station];
    if (!memory) memory = std::make_unique<PlcMemory>();
    return *memory;
}

PlcMemory *Simulator::Station(uint8_t station) {
    const auto found = stations_.find(station);
    return found == stations_.end() ? nullptr : found->second.get();
}

const PlcMemory *Simulator::Station(uint8_t station) const {
    const auto found = stations_.find(station);
    return found == stations_.end() ? nullptr : found->second.get();
}

std::vector<uint8_t> Simulator::Stations() const {
    std::vector<uint8_t> numbers;
    for (const auto &[number, memory] : stations_) numbers.push_back(number);
    return numbers;
}

// Expects a request that parsed without error: ranges are not checked again here, and a word write
// must bring 2 * words data bytes.
std::vector<uint8_t> Simulator::Carry(const Request &request, uint8_t station, PlcMemory &memory,
                                      std::vector<uint8_t> storage) {
    AnswerWriter answer(protocol::kAck, std::move(storage));
    answer.Hex(station);
    switch (request.command) {
        case Command::kWordRead:
            // With at most 120 words the byte count is at most 240, so it fits the two hex digits.
            answer.Text("rSB01").Hex(static_cast<uint8_t>(2 * request.words));
            for (int32_t i = 0; i < request.words; ++i) {
                const uint16_t word = memory.Word(request.area, request.address + i);
                answer.Hex(static_cast<uint8_t>(word >> 8)).Hex(static_cast<uint8_t>(word));
            }
            break;
        case Command::kWordWrite:
            // Words travel high byte first.
            for (int32_t i = 0; i < request.words; ++i) {
                // The bytes 0x12 and 0x34 give the word 0x1234.
                const auto word = static_cast<uint16_t>(request.data[2 * i] << 8 | request.data[2 * i + 1]);
                memory.SetWord(request.area, request.address + i, word);
            }
            answer.Text("wSB");
            break;
        case Command::kBitRead:
            answer.Text("rSS0101").Hex(memory.Contact(request.area, request.address) ? 1 : 0);
            break;
        case Command::kBitWrite:
            memory.SetContact(request.area, request.address, request.value);
            answer.Text("wSS");
            break;
    }
    return answer.Finish();
}

double Simulator::ElapsedMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
}

Reply Simulator::Respond(std::span<const uint8_t> frame) { return Respond(frame, ElapsedMs()); }

Reply Simulator::Respond(std::span<const uint8_t> frame, double nowMs) {
    Reply reply;
    RespondInto(frame, nowMs, reply);
    return reply;
}

void Simulator::RespondInto(std::span<const uint8_t> frame, Reply &reply) { RespondInto(frame, ElapsedMs(), reply); }

void Simulator::RespondInto(std::span<const uint8_t> frame, double nowMs, Reply &reply) {
    ++stats_.frames;
    // The first segment's bytes become this answer's storage; the list keeps its room.
    std::vector<uint8_t> answer;
    if (!reply.segments.empty()) answer = std::move(reply.segments.front().bytes);
    reply.segments.clear();
    // An answer held back arrives now, whatever this frame is.
    if (!late_.empty()) reply.segments.push_back({0, std::move(late_)});
    late_.clear();

    const ParsedRequest parsed = ParseRequest(frame);
    PlcMemory *memory = parsed.station ? Station(*parsed.station) : nullptr;
    // This return comes before faults_.Next(), so frames for stations not played use up no turn of
    // the fault plan.
    if (memory == nullptr) {
        ++stats_.ignored;
        return;
    }
    const uint8_t station = *parsed.station;
    const FaultRule *fault = faults_.Next();
    // The request is not carried out either: a write leaves the memory as it was, and neither
    // accepted nor refused counts it.
    if (fault != nullptr && fault->kind == FaultKind::kNoAnswer) return;

    const Request &request = parsed.request;
    // The frame's own errors come before an injected NAK, so a bad frame is refused with its real
    // code even when a kNak rule is due.
    if (parsed.error != ErrorCode::kNone) {
        ++stats_.refused;
        answer = NakAnswer(station, parsed.command, parsed.error, std::move(answer));
    } else if (request.command == Command::kWordWrite &&
               live_.AnyLive(station, request.area, request.address, request.words)) {
        // A live word is the waveform's: the write is refused whole.
        ++stats_.refused;
        answer = NakAnswer(station, parsed.command, ErrorCode::kLiveRegister, std::move(answer));
    } else if (fault != nullptr && fault->kind == FaultKind::kNak) {
        ++stats_.refused;
        answer = NakAnswer(station, parsed.command, ErrorCode::kInjected, std::move(answer));
    } else {
        ++stats_.accepted;
        // Live words are brought up to nowMs before Carry, so that a read returns their values for
        // this moment.
        if (!live_.empty()) live_.Apply(station, *memory, nowMs);
        answer = Carry(parsed.request, station, *memory, std::move(answer));
    }

    if (fault == nullptr) {
        reply.segments.push_back({0, std::move(answer)});
        return;
    }
    // From here on a fault changes only what is sent. An accepted write has already reached the
    // memory, even if its answer is now spoilt or held back.
    switch (fault->kind) {
        case FaultKind::kNoAnswer:
        case FaultKind::kNak:
            reply.segments.push_back({0, std::move(answer)});
            break;
        case FaultKind::kDelay:
            reply.segments.push_back({fault->delayMs, std::move(answer)});
            break;
        case FaultKind::kBadBcc:
            // The last byte is the second BCC digit: the content stays right and only the check
            // fails.
            ChangeDigit(answer, answer.size() - 1);
            reply.segments.push_back({0, std::move(answer)});
            break;
        case FaultKind::kBadDigit:
            // A data digit of a read, otherwise a station digit.
            ChangeDigit(answer, answer.size() > 13 ? 10 : 1);
            reply.segments.push_back({0, std::move(answer)});
            break;
        case FaultKind::kGarbageBefore:
            answer.insert(answer.begin(), {0x00, 0xFF, 'x'});
            reply.segments.push_back({0, std::move(answer)});
            break;
        case FaultKind::kSplit: {
            // An odd length puts the extra byte in the second part: 17 bytes split into 8 and 9.
            const auto half = answer.begin() + static_cast<std::ptrdiff_t>(answer.size() / 2);
            reply.segments.push_back({0, {answer.begin(), half}});
            reply.segments.push_back({fault->delayMs, {half, answer.end()}});
            break;
        }
        case FaultKind::kTruncated:
            // A 9-byte write answer keeps 4 bytes and loses its ETX and BCC.
            answer.resize(answer.size() / 2);
            reply.segments.push_back({0, std::move(answer)});
            break;
        case FaultKind::kLate:
            // late_ was emptied above, so no earlier answer is overwritten. With this fault on
            // requests in a row, each answer arrives one request late.
            late_ = std::move(answer);
            break;
    }
    return;
}

}  // namespace cnet::sim

/*
 * Turns the host's line events into one record per attempt, judges each answer and prints the
 * trace on the way. BeginRequest clears the records, On files each event with the newest attempt
 * while that one is unjudged, and EndRequest closes an attempt still open. A sent frame opens an
 * attempt; a passed wait, a failure or the next prepare event closes it through Finish, which
 * takes the verdict from JudgeAnswer. Quiet and owed waits are reported before the frame they
 * concern, so pending fields hold them until it is sent.
 */
#include "client/attempt_trace.h"

#include "base/calendar_time.h"

#include <algorithm>
#include <ctime>

#include "host/frame_trace.h"
#include "protocol/cnet_text.h"

namespace cnet::client {
namespace {

using namespace protocol;
using Kind = AnswerVerdict::Kind;

std::string Hex2(uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string Count(size_t n, const char *unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

double Millis(std::chrono::system_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Printable(std::span<const uint8_t> bytes) {
    return host::NameControlCharacters(bytes);
}

}  // namespace

std::string_view ReceptionEndWords(ReceptionEnd end) {
    switch (end) {
        case ReceptionEnd::kOpen:
            return "not ended";
        case ReceptionEnd::kWaitPassed:
            return "wait passed";
        case ReceptionEnd::kEarly:
            return "early frame end";
        case ReceptionEnd::kBufferFull:
            return "buffer full";
        case ReceptionEnd::kPortFailed:
            return "port failure";
        case ReceptionEnd::kInterrupted:
            return "interrupted";
    }
    return "?";
}

// The checks go from the outside in: how the reception ended, where the answer starts and stops,
// its check character, whose answer it is, and last what it says. The first one that fails gives
// the verdict, and the later ones index bytes that the earlier ones have shown to be there, so
// their order matters.
AnswerVerdict JudgeAnswer(std::span<const uint8_t> frame, std::span<const uint8_t> r, ReceptionEnd end,
                          int32_t firstByteWait, std::string_view cause) {
    const size_t n = r.size();
    if (end == ReceptionEnd::kInterrupted) return {Kind::kInterrupted, "interrupted", ""};
    if (end == ReceptionEnd::kPortFailed) {
        const std::string why = cause.empty() ? std::string("port hung up") : std::string(cause);
        return {Kind::kPortFailed, n == 0 ? why : why + " after " + Count(n, "byte"), ""};
    }
    if (n == 0) return {Kind::kNoAnswer, "no answer within " + std::to_string(firstByteWait) + " ms", ""};

    size_t start = 0;
    while (start < n && r[start] != kAck && r[start] != kNak) ++start;
    if (start == n) return {Kind::kNoise, "no answer, " + Count(n, "byte") + " of noise", ""};
    if (start > 0) return {Kind::kNoise, Count(start, "byte") + " of noise before the answer", ""};

    const auto etxAt = std::find(r.begin() + 1, r.end(), kEtx);
    const size_t etx = static_cast<size_t>(etxAt - r.begin());
    // Two check characters must follow the ETX. In ACK, 01wSB, ETX and two digits the ETX is at 6,
    // so 9 bytes are needed. Without an ETX, etx equals n and the second test would hold too.
    if (etxAt == r.end() || etx + 3 > n) {
        return {Kind::kIncomplete,
                end == ReceptionEnd::kBufferFull ? "answer cut at " + Count(n, "byte")
                                                 : "answer incomplete: " + Count(n, "byte") + ", no ETX and check",
                ""};
    }
    if (etx + 3 < n) {
        // The one byte right after the check characters decides: a new ACK or NAK there begins a
        // second answer, anything else counts as noise.
        if (r[etx + 3] == kAck || r[etx + 3] == kNak) return {Kind::kRanTogether, "two answers ran together", ""};
        return {Kind::kNoise, Count(n - etx - 3, "byte") + " of noise after the answer", ""};
    }
    // The check covers the bytes from the ACK or NAK up to and including the ETX. Both length
    // cases above have returned, so exactly two characters follow and the message can quote
    // everything up to the end.
    const uint8_t expected = BlockCheck(r.first(etx + 1));
    if (ReadHexByte(&r[etx + 1]) != expected) {
        return {Kind::kBadCheck,
                "check character wrong (got " + std::string(r.begin() + etx + 1, r.end()) + ", expected " +
                    Hex2(expected) + ")",
                ""};
    }
    // Four bytes that got this far are ACK, ETX and the two check characters. Such an answer names
    // no station or command, so there is nothing to compare with the request. For a read it still
    // fails the count test below, as it carries no data.
    const bool shortAck = n == 4 && r[0] == kAck;
    if (!shortAck) {
        // Bytes 1 to 5 hold the station, the command and its type, so the ETX can stand at 6 at
        // the earliest.
        if (etx < 6) return {Kind::kIncomplete, "answer too short to name its request", ""};
        // A request of fewer than six bytes matches no answer. Letter case is ignored, so 01rSB
        // and 01RSB count as the same.
        bool same = frame.size() >= 6;
        for (size_t i = 1; same && i < 6; ++i) same = LowerCase(r[i]) == LowerCase(frame[i]);
        if (!same) {
            return {Kind::kForeign,
                    "answer for another station or command (" + std::string(r.begin() + 1, r.begin() + 6) + ")", ""};
        }
    }
    if (r[0] == kNak) {
        // The four digits of the error code take the places 6 to 9. A shorter NAK is still a NAK,
        // but leaves nakCode empty.
        if (etx >= 10) {
            const std::string code(r.begin() + 6, r.begin() + 10);
            return {Kind::kNak, "NAK with error code " + code, code};
        }
        return {Kind::kNak, "NAK", ""};
    }
    // Only reads are checked for their amount of data. The request has its count at 16 and 17,
    // which is why 18 bytes are needed; the answer has its byte count at 8 and 9 and two hex
    // digits per byte from 10 on. A word read with count 05 asks for 10 bytes, so the answer must
    // say 0A and have its ETX at 30 or later. A type ending in s asks for a single byte.
    if (frame.size() >= 18 && LowerCase(frame[3]) == 'r') {
        const bool bits = LowerCase(frame[5]) == 's';
        const size_t asked = bits ? 1 : 2 * ReadHexByte(&frame[16]);
        const size_t carried = etx >= 10 ? ReadHexByte(&r[8]) : 0;
        if (etx < 10 || carried != asked || 10 + 2 * carried > etx) {
            return {Kind::kWrongCount,
                    "answer carries " + Count(carried, "data byte") + ", the request asked for " + std::to_string(asked),
                    ""};
        }
    }
    return {Kind::kAccepted, "accepted", ""};
}

std::string TimeOfDay(std::chrono::system_clock::time_point when) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    const auto seconds = static_cast<std::time_t>(micros / 1000000);
    const std::tm local = base::LocalTimeOf(seconds);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%06lld", stamp, static_cast<long long>(micros % 1000000));
    return text;
}

// Must come before the driver is called, because the frame and attempt numbers start again from
// the empty list. The slowest answer is not reset: it holds for the whole life of the trace.
void AttemptTrace::BeginRequest() {
    attempts_.clear();
    prepared_ = false;
    pendingQuietMs_ = -1;
    pendingOwedMs_ = -1;
    // Late answers taken between requests are kept for this one's figures.
    if (requesting_) {
        late_.clear();
    } else {
        // Drops what the last request has already reported. With three late answers of which two
        // were there when it ended, the first two go and the third stays. If the last request was
        // never ended, lateAtEnd_ does not describe it, and the branch above drops them all.
        late_.erase(late_.begin(), late_.begin() + static_cast<std::ptrdiff_t>(std::min(lateAtEnd_, late_.size())));
    }
    requesting_ = true;
    began_ = ended_ = std::chrono::steady_clock::now();
}

void AttemptTrace::EndRequest(int32_t result) {
    // No event tells that the buffer is full, so an attempt can still be open here. 256 bytes
    // received are taken as a full buffer, fewer as a wait that passed.
    if (AttemptRecord *a = Current(); a != nullptr && !a->judged) {
        Finish(*a, a->received.size() >= 256 ? ReceptionEnd::kBufferFull : ReceptionEnd::kWaitPassed,
               std::chrono::system_clock::now());
    }
    // Earlier frames had their result printed when the next one was sent, so just the last is
    // left. Here the driver's result decides, not the verdict.
    if (!attempts_.empty()) PrintFrameResult(attempts_.back(), result == 0);
    ended_ = std::chrono::steady_clock::now();
    requesting_ = false;
    lateAtEnd_ = late_.size();
}

void AttemptTrace::On(const host::LineEvent &event) {
    using host::LineEventKind;
    AttemptRecord *current = Current();
    switch (event.kind) {
        case LineEventKind::kPrepare:
            // A new prepare event while an attempt is open means the driver has finished with that
            // reception. It is judged now, before the next frame becomes the current one.
            if (current != nullptr && !current->judged) {
                Finish(*current, current->received.size() >= 256 ? ReceptionEnd::kBufferFull
                                                                 : ReceptionEnd::kWaitPassed,
                       event.when);
            }
            prepared_ = true;
            // A quiet wait counts for the coming frame only if it is reported after this event.
            pendingQuietMs_ = -1;
            break;
        case LineEventKind::kQuietWait:
            pendingQuietMs_ = event.value;
            if (trace_ != nullptr) {
                std::fprintf(trace_, "%s .. line recovery: %d ms until the line was silent\n",
                             TimeOfDay(event.when).c_str(), event.value);
                std::fflush(trace_);
            }
            break;
        case LineEventKind::kFrameSent: {
            AttemptRecord next;
            next.frame.assign(event.bytes.begin(), event.bytes.end());
            // The answer comes one byte per event: room for a whole one at once.
            next.received.reserve(256);
            next.sent = event.when;
            next.quietMs = pendingQuietMs_;
            next.owedWaitMs = pendingOwedMs_;
            next.sequence = event.sequence;
            // Used up by this frame, so that the next one does not show the same wait again.
            pendingOwedMs_ = -1;
            if (current != nullptr) {
                // The same bytes after an answer that was not accepted are a retry, and so is any
                // frame after an attempt that sent nothing. Frame 1 without an answer and sent
                // again becomes frame 1, attempt 2; other bytes become frame 2, attempt 1. When
                // the driver goes on to other bytes, the frame before is reported as accepted.
                const bool retry = current->verdict.kind != Kind::kAccepted &&
                                   (current->frame.empty() || current->frame == next.frame);
                if (retry) {
                    next.frameIndex = current->frameIndex;
                    next.number = current->number + 1;
                } else {
                    PrintFrameResult(*current, true);
                    next.frameIndex = current->frameIndex + 1;
                }
            }
            // current points into attempts_ and may dangle once the vector has grown, so
            // everything taken from it is read before this line.
            attempts_.push_back(std::move(next));
            prepared_ = false;
            PrintSent(attempts_.back());
            break;
        }
        case LineEventKind::kWaitSet:
            // The order is kept because it carries meaning: the first entry is the wait for the
            // first byte, which the verdict and the late answers quote.
            if (current != nullptr && !current->judged) current->waits.push_back(event.value);
            break;
        case LineEventKind::kReceived:
            if (current != nullptr && !current->judged) {
                // The time is taken before the bytes are added, as an empty list is what marks the
                // first byte.
                if (current->received.empty()) current->firstByte = event.when;
                current->received.insert(current->received.end(), event.bytes.begin(), event.bytes.end());
            }
            break;
        case LineEventKind::kWaitPassed:
            if (current != nullptr && !current->judged) {
                const auto &w = current->waits;
                // A last wait shorter than the second one shows that the driver had cut it down at
                // a complete answer. Waits of 500, 50 and 10 ms end early; 500 and 50 ms are an
                // ordinary end.
                const bool early = w.size() >= 3 && w.back() < w[1];
                Finish(*current, early ? ReceptionEnd::kEarly : ReceptionEnd::kWaitPassed, event.when);
            }
            break;
        case LineEventKind::kPortFailed:
        case LineEventKind::kInterrupted: {
            const ReceptionEnd end =
                event.kind == LineEventKind::kPortFailed ? ReceptionEnd::kPortFailed : ReceptionEnd::kInterrupted;
            // Finish reads the cause from this field, so it is set before either call below and
            // cleared after them.
            failCause_ = event.kind == LineEventKind::kPortFailed ? std::string(event.cause) : std::string();
            // With no reception open, the failure struck before a frame went out and gets an
            // attempt of its own; otherwise it ends the open one.
            if (current == nullptr || current->judged) {
                FailBeforeSending(end, nullptr, event.when);
            } else {
                Finish(*current, end, event.when);
            }
            failCause_.clear();
            break;
        }
        case LineEventKind::kOwedWait:
            pendingOwedMs_ = event.value;
            if (trace_ != nullptr) {
                std::fprintf(trace_, "%s .. owed answers: the frame waited %d ms for answers to earlier frames\n",
                             TimeOfDay(event.when).c_str(), event.value);
                std::fflush(trace_);
            }
            break;
        case LineEventKind::kLateAnswer:
            NoteLate(event);
            break;
        case LineEventKind::kExtraAnswer:
            if (trace_ != nullptr) {
                std::fprintf(trace_, "%s <- %s  an answer no frame was owed (a second copy, or one given up for lost)\n",
                             TimeOfDay(event.when).c_str(), Printable(event.bytes).c_str());
                std::fflush(trace_);
            }
            break;
        case LineEventKind::kNotInStep: {
            // The milliseconds in these words come from the owed wait reported before this event.
            AnswerVerdict verdict{Kind::kNotInStep,
                                  "line not in step: " + Count(static_cast<size_t>(event.value), "answer") +
                                      " to earlier frames could still come after " + std::to_string(pendingOwedMs_) +
                                      " ms; nothing sent",
                                  ""};
            // The finished verdict is handed over, since judging an empty reception would name a
            // port failure instead.
            FailBeforeSending(ReceptionEnd::kPortFailed, &verdict, event.when);
            break;
        }
        case LineEventKind::kTakenByHost:
            break;  // the ledger's late and extra answers tell what mattered of them
    }
}

void AttemptTrace::FailBeforeSending(ReceptionEnd end, const AnswerVerdict *verdict,
                                     std::chrono::system_clock::time_point when) {
    // Before the frame went out: an attempt with nothing sent.
    const AttemptRecord *current = Current();
    AttemptRecord failed;
    // A failed attempt before this one makes it the next attempt at the same frame, an accepted
    // one makes it the first at the next frame. With no attempt before it, the defaults of frame
    // 1, attempt 1 stand.
    if (current != nullptr && current->verdict.kind != Kind::kAccepted) {
        failed.frameIndex = current->frameIndex;
        failed.number = current->number + 1;
    } else if (current != nullptr) {
        failed.frameIndex = current->frameIndex + 1;
    }
    failed.sent = when;
    failed.owedWaitMs = pendingOwedMs_;
    attempts_.push_back(std::move(failed));
    AttemptRecord &attempt = attempts_.back();
    if (verdict == nullptr) {
        Finish(attempt, end, when);
        return;
    }
    // Finish would judge the attempt again and overwrite the given verdict, so its fields are
    // filled in here.
    attempt.end = end;
    attempt.ended = when;
    attempt.judged = true;
    attempt.verdict = *verdict;
    PrintAnswer(attempt);
}

void AttemptTrace::NoteLate(const host::LineEvent &event) {
    LateAnswer late;
    late.latencyMs = event.value;
    late.sequence = event.sequence;
    for (const AttemptRecord &a : attempts_) {
        // Sequence 0 means that the frame has no number and must not match. If no attempt of this
        // request matches, frameIndex stays 0 and the answer is put down to an earlier request.
        if (a.sequence != 0 && a.sequence == event.sequence) {
            late.frameIndex = a.frameIndex;
            late.number = a.number;
            late.waitMs = a.waits.empty() ? 0 : a.waits[0];
        }
    }
    // Noted before the test for a trace, because the advice on timeouts needs these figures even
    // when nothing is printed.
    late_.push_back(late);
    slowestMs_ = std::max(slowestMs_, late.latencyMs);
    if (trace_ == nullptr) return;
    std::string owner = late.frameIndex == 0
                            ? std::string("an earlier request's frame")
                            : "[frame " + std::to_string(late.frameIndex) + ", attempt " + std::to_string(late.number) + "]";
    std::string wait = late.waitMs > 0 ? ", its wait was " + std::to_string(late.waitMs) + " ms" : "";
    std::fprintf(trace_, "%s <- %s  late answer to %s: %d ms after it went out%s\n",
                 TimeOfDay(event.when).c_str(), Printable(event.bytes).c_str(), owner.c_str(), late.latencyMs,
                 wait.c_str());
    std::fflush(trace_);
}

std::vector<double> AttemptTrace::AnswerLatenciesMs() const {
    std::vector<double> latencies;
    for (const AttemptRecord &a : attempts_) {
        // Measured to the first byte, so the length of the answer does not count.
        if (a.verdict.kind == Kind::kAccepted && !a.received.empty()) latencies.push_back(Millis(a.firstByte - a.sent));
    }
    return latencies;
}

void AttemptTrace::Finish(AttemptRecord &attempt, ReceptionEnd end, std::chrono::system_clock::time_point when) {
    attempt.end = end;
    attempt.ended = when;
    attempt.judged = true;
    attempt.verdict = JudgeAnswer(attempt.frame, attempt.received, end, attempt.waits.empty() ? 0 : attempt.waits[0],
                                  end == ReceptionEnd::kPortFailed ? failCause_ : std::string());
    if (attempt.verdict.kind == Kind::kAccepted && !attempt.received.empty()) {
        // Rounded to the nearest millisecond, so 12.6 counts as 13. Other verdicts do not count,
        // as their first byte may be noise or belong to another frame.
        slowestMs_ = std::max(slowestMs_, static_cast<int32_t>(Millis(attempt.firstByte - attempt.sent) + 0.5));
    }
    // Replaces the words of the verdict when no frame went out, and has to come before the line is
    // printed.
    if (attempt.frame.empty() && end == ReceptionEnd::kPortFailed) {
        attempt.verdict.words = (failCause_.empty() ? std::string("port failed") : failCause_) + ", nothing sent";
    }
    PrintAnswer(attempt);
}

void AttemptTrace::PrintSent(const AttemptRecord &a) {
    if (trace_ == nullptr) return;
    std::fprintf(trace_, "%s -> [frame %d, attempt %d] %s\n", TimeOfDay(a.sent).c_str(), a.frameIndex, a.number,
                 Printable(a.frame).c_str());
    std::fflush(trace_);
}

void AttemptTrace::PrintAnswer(const AttemptRecord &a) {
    if (trace_ != nullptr) {
        const bool bytes = !a.received.empty();
        // The line carries the time of the first byte, or of the end if none came, while the
        // figure in brackets runs from sending to the end of the reception, with its last wait
        // included.
        std::fprintf(trace_, "%s <- [frame %d, attempt %d] %s%s%s (%.1f ms)\n",
                     TimeOfDay(bytes ? a.firstByte : a.ended).c_str(), a.frameIndex, a.number,
                     Printable(a.received).c_str(), bytes ? "  " : "", a.verdict.words.c_str(),
                     Millis(a.ended - a.sent));
        std::fflush(trace_);
    }
    if (verbose_ != nullptr) {
        std::fprintf(verbose_, "%s: reception [frame %d, attempt %d]: %s in %.1f ms, ended: %s\n",
                     program_.c_str(), a.frameIndex, a.number, Count(a.received.size(), "byte").c_str(), Millis(a.ended - a.sent),
                     std::string(ReceptionEndWords(a.end)).c_str());
    }
}

void AttemptTrace::PrintFrameResult(const AttemptRecord &last, bool accepted) {
    if (verbose_ == nullptr) return;
    if (accepted) {
        std::fprintf(verbose_, "%s: frame %d: accepted after %s\n", program_.c_str(), last.frameIndex,
                     Count(static_cast<size_t>(last.number), "attempt").c_str());
    } else {
        std::fprintf(verbose_, "%s: frame %d: given up after %s: %s\n", program_.c_str(), last.frameIndex,
                     Count(static_cast<size_t>(last.number), "attempt").c_str(), last.verdict.words.c_str());
    }
}

}  // namespace cnet::client

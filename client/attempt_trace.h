// What happened on the line during a request, attempt by attempt, as the
// host saw it: every frame sent, what came back, how the reception ended,
// and a verdict on the answer in plain words. It prints the trace as it
// happens and gives the words for the diagnosis of a failed request.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "host/line_events.h"

namespace cnet::client {

enum class ReceptionEnd {
    kOpen,         // still receiving, or never started
    kWaitPassed,   // a wait passed: the ordinary end
    kEarly,        // ended at a complete answer (FrameEndDetect)
    kBufferFull,   // 256 bytes arrived
    kPortFailed,   // the port failed or hung up
    kInterrupted,  // a signal cut the wait short
};
std::string_view ReceptionEndWords(ReceptionEnd end);

struct AnswerVerdict {
    enum class Kind {
        kAccepted,
        kNoAnswer,
        kNak,
        kBadCheck,
        kRanTogether,
        kForeign,
        kIncomplete,
        kNoise,
        kWrongCount,
        kPortFailed,
        kInterrupted,
        kNotInStep,  // nothing sent: answers owed to earlier frames could still come
    };
    Kind kind = Kind::kNoAnswer;
    std::string words;     // "no answer within 500 ms", "NAK with error code 0008", ...
    std::string nakCode;   // kNak: the four hex digits of the PLC's error code
};

// Judges what came back for `frame` (the request as sent). `firstByteWait`
// is the wait set for the first byte, in ms; `cause`, when the port failed,
// why, if the port knows ("the pty was closed by the other side ...").
AnswerVerdict JudgeAnswer(std::span<const uint8_t> frame, std::span<const uint8_t> received, ReceptionEnd end,
                          int32_t firstByteWait, std::string_view cause = {});

struct AttemptRecord {
    std::vector<uint8_t> frame;  // empty: the attempt failed before its frame went out
    int frameIndex = 1;          // frame of the request, from 1
    int number = 1;              // attempt at that frame, from 1
    std::chrono::system_clock::time_point sent, ended;
    std::vector<uint8_t> received;
    std::chrono::system_clock::time_point firstByte;
    std::vector<int32_t> waits;  // set by the driver during the reception
    ReceptionEnd end = ReceptionEnd::kOpen;
    int32_t quietMs = -1;  // the line recovery's wait before the attempt, if any
    int32_t owedWaitMs = -1;  // the wait for answers owed to earlier frames, if any
    uint64_t sequence = 0;    // the frame's number on the line (LineEvent::sequence)
    AnswerVerdict verdict;
    bool judged = false;
};

// An answer that came after its reception had given up on it.
struct LateAnswer {
    int32_t latencyMs = 0;  // after its frame went out
    int32_t waitMs = 0;     // the first-byte wait its reception had, 0 when not known
    int frameIndex = 0;     // of this request; 0: an earlier request's frame
    int number = 0;         // its attempt
    uint64_t sequence = 0;  // its frame's number on the line (AttemptRecord::sequence)
};

class AttemptTrace {
public:
    // trace: the --trace lines; verbose: the -v lines (either may be null),
    // which start with the program's name.
    AttemptTrace(std::FILE *trace, std::FILE *verbose, std::string program = "cnetctl")
        : trace_(trace), verbose_(verbose), program_(std::move(program)) {}

    void On(const host::LineEvent &event);
    host::LineHook Hook() {
        return [this](const host::LineEvent &event) { On(event); };
    }

    // Around each call of ReadDevice or WriteDevice.
    void BeginRequest();
    void EndRequest(int32_t result);

    const std::vector<AttemptRecord> &attempts() const { return attempts_; }
    // Late answers seen during the last request (and those taken between it
    // and the one before), and the slowest answer seen
    // so far on this line (late or not), in ms.
    const std::vector<LateAnswer> &lateAnswers() const { return late_; }
    int32_t slowestAnswerMs() const { return slowestMs_; }
    // How long each accepted answer took, from its frame to its first byte,
    // in the last request.
    std::vector<double> AnswerLatenciesMs() const;
    std::chrono::steady_clock::duration elapsed() const { return ended_ - began_; }

private:
    AttemptRecord *Current() { return attempts_.empty() ? nullptr : &attempts_.back(); }
    void Finish(AttemptRecord &attempt, ReceptionEnd end, std::chrono::system_clock::time_point when);
    void PrintSent(const AttemptRecord &attempt);
    void PrintAnswer(const AttemptRecord &attempt);
    void PrintFrameResult(const AttemptRecord &last, bool accepted);

    std::FILE *trace_;
    std::FILE *verbose_;
    std::string program_;
    std::vector<AttemptRecord> attempts_;
    bool prepared_ = false;  // a data-less Send came: the next frame starts an attempt
    int32_t pendingQuietMs_ = -1;
    int32_t pendingOwedMs_ = -1;
    std::vector<LateAnswer> late_;
    // Of late_, those noted up to the last request's end; the rest came
    // between requests and belong to the next one's figures.
    size_t lateAtEnd_ = 0;
    bool requesting_ = false;
    int32_t slowestMs_ = 0;
    std::string failCause_;  // of the port failure being recorded
    void NoteLate(const host::LineEvent &event);
    void FailBeforeSending(ReceptionEnd end, const AnswerVerdict *verdict, std::chrono::system_clock::time_point when);
    std::chrono::steady_clock::time_point began_, ended_;
};

// "12:00:01.234567"
std::string TimeOfDay(std::chrono::system_clock::time_point when);

}  // namespace cnet::client

/*
 * Sorts a byte stream into pieces with a small state machine: bytes gather in run_ until an end of
 * frame, a new start byte, a length limit or a silence moves them out as one piece. The open run
 * outlives a call, so a frame may span several calls of Feed.
 */
#include "host/frame_cutter.h"

#include "protocol/cnet_text.h"

namespace cnet::host {

void FrameCutter::Emit(CaptureKind kind, std::vector<CutPiece> &out) {
    if (!run_.empty()) out.push_back({kind, std::move(run_), first_, last_});
    run_.clear();
    state_ = State::kIdle;
    checkLeft_ = -1;
    afterFrame_ = kind == CaptureKind::kFrame;
}

// Clearing afterFrame_ even when idle makes bytes that follow a silence stray, not leftover.
void FrameCutter::Flush(std::vector<CutPiece> &out) {
    if (state_ == State::kRun) Emit(runKind_, out);
    else if (state_ != State::kIdle) Emit(CaptureKind::kPartial, out);
    afterFrame_ = false;
}

void FrameCutter::FlushIfSilent(std::chrono::system_clock::time_point now, std::vector<CutPiece> &out) {
    if (gap_.count() > 0 && now - last_ > gap_) Flush(out);
}

void FrameCutter::Feed(std::span<const uint8_t> bytes, std::chrono::system_clock::time_point when,
                       std::vector<CutPiece> &out) {
    using namespace protocol;
    for (uint8_t b : bytes) {
        // Compared before last_ moves on; the bytes of one call share one time, so only the first
        // can find a gap.
        if (gap_.count() > 0 && when - last_ > gap_) Flush(out);
        last_ = when;
        const bool start = b == kEnq || b == kAck || b == kNak;
        if (start) {
            // Another frame begins: whatever was in progress ends here.
            if (state_ == State::kRun) Emit(runKind_, out);
            else if (state_ != State::kIdle) Emit(CaptureKind::kPartial, out);
            state_ = b == kEnq ? State::kRequest : State::kAnswer;
            run_.assign(1, b);
            first_ = when;
            continue;
        }
        if (state_ == State::kIdle) {
            state_ = State::kRun;
            runKind_ = afterFrame_ ? CaptureKind::kLeftover : CaptureKind::kStray;
            run_.assign(1, b);
            first_ = when;
            if (run_.size() >= kMaxCaptureBytes) Emit(runKind_, out);
            continue;
        }
        run_.push_back(b);
        if (state_ == State::kRun) {
            if (run_.size() >= kMaxCaptureBytes) Emit(runKind_, out);
            continue;
        }
        // The end byte sets checkLeft_ to 2; the next byte makes it 1, the one after 0, and the
        // frame is complete. With no end byte so far, the 601st byte cuts the run off as partial.
        if (checkLeft_ < 0) {
            if (b == (state_ == State::kRequest ? kEot : kEtx)) checkLeft_ = 2;
            else if (run_.size() > kMaxFrame) Emit(CaptureKind::kPartial, out);
            continue;
        }
        if (--checkLeft_ == 0) Emit(CaptureKind::kFrame, out);
    }
}

}  // namespace cnet::host

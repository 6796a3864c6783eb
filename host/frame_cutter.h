// Cuts the bytes of one line into frames the way they went over it, for
// captures and for listening: a request runs from its ENQ through the EOT
// and two check characters, an answer from its ACK or NAK through the ETX
// and two check characters. Nothing is dropped: bytes that belong to no
// frame come out as runs of their own (leftover when they came right after
// a whole frame, stray otherwise), and a frame that was cut short (another
// start byte, silence longer than the gap, the end of the input, a length
// no frame has) comes out as partial.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "host/capture_file.h"

namespace cnet::host {

struct CutPiece {
    CaptureKind kind = CaptureKind::kFrame;
    std::vector<uint8_t> bytes;
    std::chrono::system_clock::time_point first;  // when its first byte came
    std::chrono::system_clock::time_point last;   // and its last
};

class FrameCutter {
public:
    // Longer than any frame either way (a word write of 120 words is 500 bytes).
    static constexpr size_t kMaxFrame = 600;

    // gap: a silence longer than this ends whatever is in progress; zero:
    // only the bytes themselves end a frame.
    explicit FrameCutter(std::chrono::microseconds gap = std::chrono::microseconds(0)) : gap_(gap) {}

    // Bytes that came at `when`, in order; appends what they completed.
    void Feed(std::span<const uint8_t> bytes, std::chrono::system_clock::time_point when, std::vector<CutPiece> &out);
    // Ends what is in progress, as if the line had fallen silent.
    void Flush(std::vector<CutPiece> &out);
    // When silence at `now` has lasted longer than the gap, ends what is in progress.
    void FlushIfSilent(std::chrono::system_clock::time_point now, std::vector<CutPiece> &out);
    bool empty() const { return run_.empty(); }

private:
    enum class State { kIdle, kRun, kRequest, kAnswer };
    void Emit(CaptureKind kind, std::vector<CutPiece> &out);

    std::chrono::microseconds gap_;
    State state_ = State::kIdle;
    CaptureKind runKind_ = CaptureKind::kStray;
    int checkLeft_ = -1;  // check characters still to come after the end byte; -1 before it
    bool afterFrame_ = false;
    std::vector<uint8_t> run_;
    std::chrono::system_clock::time_point first_, last_;
};

}  // namespace cnet::host

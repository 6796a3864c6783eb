#include "host/line_capture.h"

namespace cnet::host {

void LineCapture::Pass(std::vector<CutPiece> &pieces) {
    for (CutPiece &piece : pieces) {
        sink_({piece.first, CaptureDirection::kFromPlc, piece.kind, line_, std::move(piece.bytes)});
    }
    pieces.clear();
}

void LineCapture::On(const LineEvent &event) {
    switch (event.kind) {
        case LineEventKind::kFrameSent:
            // A new frame: what came back before it is ended.
            received_.Flush(pieces_);
            Pass(pieces_);
            sink_({event.when, CaptureDirection::kToPlc, CaptureKind::kFrame, line_,
                   std::vector<uint8_t>(event.bytes.begin(), event.bytes.end())});
            break;
        case LineEventKind::kReceived:
        case LineEventKind::kTakenByHost:
            received_.Feed(event.bytes, event.when, pieces_);
            Pass(pieces_);
            break;
        case LineEventKind::kWaitPassed:
        case LineEventKind::kPortFailed:
        case LineEventKind::kInterrupted:
        case LineEventKind::kPrepare:
            // The reception ended: a frame still open stays cut off.
            received_.Flush(pieces_);
            Pass(pieces_);
            break;
        default:
            break;  // waits and verdicts carry no bytes of their own
    }
}

void LineCapture::Flush() {
    received_.Flush(pieces_);
    Pass(pieces_);
}

LineHook BothHooks(LineHook first, LineHook second) {
    if (!first) return second;
    if (!second) return first;
    return [first = std::move(first), second = std::move(second)](const LineEvent &event) {
        first(event);
        second(event);
    };
}

}  // namespace cnet::host

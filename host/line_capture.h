// The records of a capture, made from what a master's host sees of its line
// (the LineEvents of a SerialHost or of the in-memory host): each frame sent
// is one record; what came back, read by the driver byte by byte or taken
// off the line by the host itself, is joined and cut into frames, with
// leftover and stray bytes and cut-off frames as records of their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/capture_file.h"
#include "host/frame_cutter.h"
#include "host/line_events.h"

namespace cnet::host {

using CaptureSink = std::function<void(const CaptureRecord &record)>;

class LineCapture {
public:
    // line: the name the records carry (the port).
    LineCapture(std::string line, CaptureSink sink) : line_(std::move(line)), sink_(std::move(sink)) {}
    ~LineCapture() { Flush(); }
    LineCapture(const LineCapture &) = delete;
    LineCapture &operator=(const LineCapture &) = delete;

    void On(const LineEvent &event);
    // Hands on what came back so far (at the end of a session).
    void Flush();
    LineHook Hook() {
        return [this](const LineEvent &event) { On(event); };
    }

private:
    void Pass(std::vector<CutPiece> &pieces);

    std::string line_;
    CaptureSink sink_;
    FrameCutter received_;
    std::vector<CutPiece> pieces_;
};

// Both hooks see every event, first then second.
LineHook BothHooks(LineHook first, LineHook second);

}  // namespace cnet::host

// An output of the gateway as the runtime runs it: it hears every line
// (a listener for each line's worker), starts once the lines are made,
// takes the configuration a reload applies, and stops after the lines
// have stopped and retired their tags. Its writes, when it takes some, go
// to the desk through the entry it was given.
#pragma once

#include <functional>
#include <memory>

#include "gateway/core/commands.h"
#include "gateway/core/config.h"
#include "gateway/line/line_events.h"

namespace cnet::gateway::inline lines {

// Hands a write to the desk: the same checks, the same ledger, the same
// lines for every entry. `answer` is called once.
using WriteEntry = std::function<Dispatched(const WriteRequest &request, AnswerHook answer)>;

class Output {
public:
    virtual ~Output() = default;
    // The listener of one line's worker, by the configuration the worker
    // is made from; it lives as long as the worker.
    virtual std::shared_ptr<LineListener> ForLine(const GatewayConfig &config, const LineConfig &line) = 0;
    // Connects (and takes writes). Once, after the lines are made.
    virtual void Start() = 0;
    // A reload applied `config` (the lines it changed are new).
    virtual void Reloaded(const GatewayConfig &) {}
    // The lines have stopped: what they sent last is delivered if it can
    // be, then the output disconnects. Once; also without a Start.
    virtual void Stop() = 0;
};

}  // namespace cnet::gateway::inline lines

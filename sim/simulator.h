// A Cnet PLC on the line: answers request frames from the memory of the
// stations it plays, with faults injected by rule. No I/O of its own: the
// in-memory host, the tests and the cnetsim tool carry the bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "sim/faults.h"
#include "sim/live_values.h"
#include "sim/plc_memory.h"
#include "sim/request_parser.h"

namespace cnet::sim {

// Bytes that arrive after a pause.
struct Segment {
    uint32_t delayMs = 0;
    std::vector<uint8_t> bytes;
};

struct Reply {
    std::vector<Segment> segments;  // empty: no answer

    bool empty() const { return segments.empty(); }
    std::vector<uint8_t> Bytes() const;  // all segments in one run
};

struct SimulatorStats {
    uint64_t frames = 0;    // everything handed to Respond
    uint64_t ignored = 0;   // no frame, or a frame for a station not played
    uint64_t accepted = 0;  // answered with ACK
    uint64_t refused = 0;   // answered with NAK
};

class Simulator {
public:
    explicit Simulator(uint32_t faultSeed = 1) : faults_(faultSeed), live_(faultSeed) {}

    // Plays a station (if not played yet) and returns its memory.
    PlcMemory &AddStation(uint8_t station);
    PlcMemory *Station(uint8_t station);
    const PlcMemory *Station(uint8_t station) const;
    std::vector<uint8_t> Stations() const;

    FaultPlan &faults() { return faults_; }
    const FaultPlan &faults() const { return faults_; }
    const SimulatorStats &stats() const { return stats_; }
    // Words that change on their own, evaluated at each request.
    LiveValues &live() { return live_; }
    const LiveValues &live() const { return live_; }

    // Milliseconds since the simulator was made: the clock of the live
    // values when Respond is given none.
    double ElapsedMs() const;

    // The reply to one whole request frame (ENQ through the BCC).
    Reply Respond(std::span<const uint8_t> frame);
    // The same at `nowMs` of the caller's clock (a virtual line's), which
    // the live values follow.
    Reply Respond(std::span<const uint8_t> frame, double nowMs);
    // The same into `reply`, whose storage is used again: for a caller that
    // has many frames answered (a fuzz target's oracle), no allocation per
    // answer once the storage is large enough.
    void RespondInto(std::span<const uint8_t> frame, Reply &reply);
    void RespondInto(std::span<const uint8_t> frame, double nowMs, Reply &reply);

private:
    // The answer, written into `storage`.
    std::vector<uint8_t> Carry(const Request &request, uint8_t station, PlcMemory &memory,
                               std::vector<uint8_t> storage);

    std::map<uint8_t, std::unique_ptr<PlcMemory>> stations_;
    FaultPlan faults_;
    LiveValues live_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    SimulatorStats stats_;
    std::vector<uint8_t> late_;  // an answer held back for the next request
};

// The frames as the simulator writes them (ACK or NAK through the BCC).
std::vector<uint8_t> NakAnswer(uint8_t station, std::string_view command, ErrorCode error,
                               std::vector<uint8_t> storage = {});

}  // namespace cnet::sim

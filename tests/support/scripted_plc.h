// A PLC whose timing a test sets: it answers every request a fixed delay
// after the request's last byte, as a slow PLC does, whether or not the
// host is still waiting; it may stop answering after a number of requests,
// and may send some answers twice. Its memory is a simulator's, so a test
// can check what a read returned and what a write left against it. It
// serves the master side of a pty or a loopback TCP port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/line.h"
#include "sim/simulator.h"

namespace cnet::test {

struct PlcTiming {
    double delayMs = 0;       // from a request's last byte to its answer's first
    int answerLimit = -1;     // answers given before it falls silent; -1: no limit
    int duplicateEvery = 0;   // every Nth answer comes again; 0: none does
    double duplicateGapMs = 30;
};

class ScriptedPlc {
public:
    enum class Link { kPty, kTcp };
    ScriptedPlc(Link link, const PlcTiming &timing, uint8_t station = 1);
    ~ScriptedPlc();
    ScriptedPlc(const ScriptedPlc &) = delete;
    ScriptedPlc &operator=(const ScriptedPlc &) = delete;

    // What a host opens: the pty's slave path, or tcp://127.0.0.1:PORT.
    const std::string &port() const { return port_; }
    // The station's memory, while the PLC's thread keeps off it.
    void WithMemory(const std::function<void(sim::PlcMemory &memory)> &use);
    int requests() const { return requests_; }

private:
    void Serve();

    PlcTiming timing_;
    uint8_t station_;
    std::unique_ptr<host::Line> line_;
    std::string port_;
    sim::Simulator simulator_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace cnet::test

// The line in virtual time: how long reads and writes take on the wire,
// against the least the bytes and turnarounds need.
//
//   build/bin/cnet_line_bench --benchmark_counters_tabular=true
//
// Arguments: words, baud, frame end mode (0: default, 1: FrameEndDetect).
// Counters per call: frames, bytes on the wire, virtual ms, the wire bound
// in ms, their ratio, and calls per second of line time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sim/virtual_line_host.h"
#include <cnet_driver.h>

namespace {

using cnet::sim::VirtualLineHost;

const char kDefaultMode[] = "{}";
const char kEarlyMode[] = R"({"CommFunction":{"FrameEndDetect":1}})";

// The device in the reception mode asked for; false (and the benchmark
// skipped) when InitDevice refuses.
bool Init(CommDevice &device, bool early, benchmark::State &state) {
    const char *document = early ? kEarlyMode : kDefaultMode;
    device.configText = reinterpret_cast<const uint8_t *>(document);
    device.configLength = static_cast<int32_t>(std::strlen(document));
    if (InitDevice(&device) == DRV_OK) return true;
    state.SkipWithError("InitDevice failed");
    return false;
}

void LineCall(benchmark::State &state, bool write) {
    const auto words = static_cast<int>(state.range(0));
    const auto baud = static_cast<int32_t>(state.range(1));
    const bool early = state.range(2) == 1;

    cnet::sim::Simulator simulator;
    simulator.AddStation(1);
    VirtualLineHost host(simulator, {baud, 10, 5.0});
    CommDevice &device = host.device();
    if (!Init(device, early, state)) return;
    std::vector<uint8_t> data(2 * static_cast<size_t>(words), 0x5A);
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()),
                    0, 0,           data.data(),      static_cast<int32_t>(data.size())};

    int64_t calls = 0;
    for (auto _ : state) {
        const double before = host.nowMs();
        const int32_t result = write ? WriteDevice(&device, &request) : ReadDevice(&device, &request);
        if (result != DRV_OK) {
            state.SkipWithError("transfer failed");
            break;
        }
        state.SetIterationTime((host.nowMs() - before) / 1000.0);
        ++calls;
    }
    ExitDevice(&device);
    if (calls == 0) return;
    const double n = static_cast<double>(calls);
    state.counters["frames"] = static_cast<double>(host.frames()) / n;
    state.counters["bytes"] = static_cast<double>(host.bytesOnWire()) / n;
    state.counters["virtual_ms"] = host.nowMs() / n;
    state.counters["bound_ms"] = host.WireBoundMs() / n;
    state.counters["ratio"] = host.nowMs() / host.WireBoundMs();
    state.counters["calls_per_s"] = 1000.0 * n / host.nowMs();
}

void BM_LineRead(benchmark::State &state) { LineCall(state, false); }
void BM_LineWrite(benchmark::State &state) { LineCall(state, true); }

void Cases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"words", "baud", "early"});
    for (int64_t words : {1, 60, 1000}) {
        for (int64_t baud : {9600, 115200}) {
            for (int64_t early : {0, 1}) b->Args({words, baud, early});
        }
    }
    b->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_LineRead)->Apply(Cases);
BENCHMARK(BM_LineWrite)->Apply(Cases);

// 60-word reads at 9600 baud while a share of the requests goes unanswered
// or is answered late (after 1.5 response timeouts): what the line recovery
// costs in line time, against no recovery at all.
void BM_LineReadUnderFaults(benchmark::State &state) {
    const double percent = static_cast<double>(state.range(0));
    const bool recovery = state.range(1) == 1;
    const bool early = state.range(2) == 1;
    cnet::sim::Simulator simulator(11);
    simulator.AddStation(1);
    simulator.faults().Add({cnet::sim::FaultKind::kNoAnswer, cnet::sim::FaultTrigger::kRandom, 0, percent / 2, 0});
    simulator.faults().Add({cnet::sim::FaultKind::kDelay, cnet::sim::FaultTrigger::kRandom, 0, percent / 2, 150});
    VirtualLineHost host(simulator, {9600, 10, 5.0});
    host.SetRecovery(recovery ? -1 : 0);
    CommDevice &device = host.device();
    if (!Init(device, early, state)) return;
    std::vector<uint8_t> data(120);
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, 120, 0, 0, data.data(), 120};
    int64_t calls = 0, failed = 0;
    for (auto _ : state) {
        const double before = host.nowMs();
        failed += ReadDevice(&device, &request) != DRV_OK;
        state.SetIterationTime((host.nowMs() - before) / 1000.0);
        ++calls;
    }
    ExitDevice(&device);
    const double n = static_cast<double>(calls);
    state.counters["virtual_ms"] = host.nowMs() / n;
    state.counters["failed_pct"] = 100.0 * static_cast<double>(failed) / n;
    state.counters["recoveries"] = static_cast<double>(host.recoveries()) / n;
    state.counters["recovery_ms"] = host.recoveryMs() / n;
}
BENCHMARK(BM_LineReadUnderFaults)
    ->ArgNames({"fault_pct", "recovery", "early"})
    ->ArgsProduct({{0, 1, 10}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

// A slow PLC: every answer comes a fixed delay (in tenths of the 100 ms
// response timeout) after its request. Reads of 120 words, two frames each:
// what the waits for owed answers cost, how many requests still succeed (an
// attempt may catch an earlier attempt's answer to the same frame), and
// that none is taken for another frame's.
void BM_LineReadSlowPlc(benchmark::State &state) {
    const double delayMs = 10.0 * static_cast<double>(state.range(0));
    const bool early = state.range(1) == 1;
    cnet::sim::Simulator simulator;
    cnet::sim::PlcMemory &memory = simulator.AddStation(1);
    for (int a = 0; a < 120; ++a) memory.SetWord('D', a, static_cast<uint16_t>(0x4000 + a));
    if (delayMs > 0) {
        simulator.faults().Add({cnet::sim::FaultKind::kDelay, cnet::sim::FaultTrigger::kEveryNth, 1, 0,
                                static_cast<uint32_t>(delayMs)});
    }
    VirtualLineHost host(simulator, {115200, 10, 5.0});
    CommDevice &device = host.device();
    if (!Init(device, early, state)) return;
    std::vector<uint8_t> data(240);
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, 240, 0, 0, data.data(), 240};
    int64_t calls = 0, failed = 0, wrong = 0;
    for (auto _ : state) {
        const double before = host.nowMs();
        std::fill(data.begin(), data.end(), 0);
        if (ReadDevice(&device, &request) != DRV_OK) {
            ++failed;
        } else {
            for (int a = 0; a < 120; ++a) wrong += (data[2 * a] << 8 | data[2 * a + 1]) != 0x4000 + a;
        }
        state.SetIterationTime((host.nowMs() - before) / 1000.0);
        ++calls;
    }
    ExitDevice(&device);
    if (wrong != 0) state.SkipWithError("a wrong value was read");
    const double n = static_cast<double>(calls);
    state.counters["virtual_ms"] = host.nowMs() / n;
    state.counters["failed_pct"] = 100.0 * static_cast<double>(failed) / n;
    state.counters["owed_waits"] = static_cast<double>(host.owedWaits()) / n;
    state.counters["owed_wait_ms"] = host.owedWaitMs() / n;
    state.counters["recovery_ms"] = host.recoveryMs() / n;
}
BENCHMARK(BM_LineReadSlowPlc)
    ->ArgNames({"delay_tenths", "early"})
    ->ArgsProduct({{0, 12, 23, 45, 100}, {0, 1}})
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

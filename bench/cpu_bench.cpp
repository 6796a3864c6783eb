// Driver CPU time per call against the in-memory simulator, with no waits
// on the line.
//
//   build/bin/cnet_cpu_bench
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include <cnet_driver.h>
#include "core/driver_context.h"
#include "protocol/frames.h"
#include "sim/memory_host.h"
#include "sim/simulator.h"

namespace {

// Times whole driver reads and writes, then the frame builder and the answer check on their own.
// The whole-call benchmarks each build a Bench, which joins a one-station simulator to an
// in-memory host and opens the driver on the host's device. Their loops repeat one request, and
// Report turns the host's frame count into figures per call and per frame. The last two benchmarks
// call the protocol functions directly, without a device. Set-up stays outside the timed loops.
class Bench {
public:
    Bench() : host_(simulator_) {
        simulator_.AddStation(1);
        CommDevice &d = host_.device();
        // The length counts the two braces and not the terminating zero. The text is a string
        // literal, so it outlives the device.
        d.configText = reinterpret_cast<const uint8_t *>("{}");
        d.configLength = 2;
        InitDevice(&d);
    }
    // Runs before the members are destroyed, so the driver closes while its host and simulator
    // still exist.
    ~Bench() { ExitDevice(&host_.device()); }
    CommDevice &device() { return host_.device(); }
    uint64_t frames() const { return host_.framesSent(); }

private:
    // Declared before host_, which is constructed from it: members are built in this order and
    // destroyed in reverse.
    cnet::sim::Simulator simulator_;
    cnet::sim::MemoryHost host_;
};

// Call once after the loop, with the total over all iterations: 300 frames in 100 iterations give
// frames = 3. Inverting the rate turns frames per second into seconds per frame.
void Report(benchmark::State &state, uint64_t frames) {
    state.counters["frames"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
    // Seconds per frame: the call time spread over its frames.
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Words(benchmark::State &state, bool write) {
    Bench bench;
    std::vector<uint8_t> data(2 * static_cast<size_t>(state.range(0)), 0x33);
    // The request counts bytes, two to a word: 1000 words ask for 2000. The count is 16 bits wide,
    // so an argument above 32767 words would wrap.
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()),
                    0, 0,           data.data(),      static_cast<int32_t>(data.size())};
    for (auto _ : state) {
        const int32_t result =
            write ? WriteDevice(&bench.device(), &request) : ReadDevice(&bench.device(), &request);
        // Marks the run as failed, so that the time of a failing call does not pass for a result.
        if (result != DRV_OK) state.SkipWithError("transfer failed");
    }
    Report(state, bench.frames());
}
void BM_ReadWords(benchmark::State &state) { Words(state, false); }
void BM_WriteWords(benchmark::State &state) { Words(state, true); }
BENCHMARK(BM_ReadWords)->Arg(1)->Arg(60)->Arg(1000);
BENCHMARK(BM_WriteWords)->Arg(1)->Arg(60)->Arg(1000);

void BM_ContactBit(benchmark::State &state) {
    Bench bench;
    uint8_t bit = 1;
    RegInfo request{1, CNET_AREA_T_CONTACT, CNET_ACCESS_BIT, 1, 5, 0, &bit, 1};
    const bool write = state.range(0) == 1;
    for (auto _ : state) {
        if ((write ? WriteDevice(&bench.device(), &request) : ReadDevice(&bench.device(), &request)) !=
            DRV_OK) {
            state.SkipWithError("transfer failed");
        }
    }
    Report(state, bench.frames());
}
BENCHMARK(BM_ContactBit)->ArgName("write")->Arg(0)->Arg(1);

// Bits of a word area through the word image: a read, and the
// read-modify-write of a write.
void BM_WordBits(benchmark::State &state) {
    Bench bench;
    const auto bits = static_cast<uint16_t>(state.range(0));
    // Rounded up to whole bytes: 16 bits take 2, 960 take 120.
    std::vector<uint8_t> data((bits + 7) / 8, 0xA5);
    // Starts at bit 3 of word 10, off a word boundary: 16 bits cover bits 3 to 18 and touch two
    // words, 960 touch 61.
    RegInfo request{1,  CNET_AREA_M, CNET_ACCESS_BIT, bits,
                    10, 3,           data.data(),     static_cast<int32_t>(data.size())};
    const bool write = state.range(1) == 1;
    for (auto _ : state) {
        if ((write ? WriteDevice(&bench.device(), &request) : ReadDevice(&bench.device(), &request)) !=
            DRV_OK) {
            state.SkipWithError("transfer failed");
        }
    }
    Report(state, bench.frames());
}
BENCHMARK(BM_WordBits)
    ->ArgNames({"bits", "write"})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({960, 0})
    ->Args({960, 1});

// The frame builder and the check alone, for the largest frames.
void BM_EncodeLargestWrite(benchmark::State &state) {
    std::vector<uint8_t> data(cnet::protocol::kMaxWriteFrameBytes, 0x5A);
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, cnet::protocol::kMaxWriteFrameBytes,
                    0, 0,           data.data(),      1};
    std::array<uint8_t, cnet::protocol::kMaxFrame> frame{};
    uint16_t length = 0;
    for (auto _ : state) {
        // The result is otherwise unused; this keeps the compiler from dropping the work being
        // timed.
        benchmark::DoNotOptimize(cnet::protocol::EncodeRequest(request, cnet::core::kWrite, frame, length));
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_EncodeLargestWrite);

void BM_CheckLargestReadAnswer(benchmark::State &state) {
    cnet::sim::Simulator simulator;
    simulator.AddStation(1);
    std::array<uint8_t, cnet::protocol::kMaxFrame> frame{};
    uint16_t length = 0;
    std::vector<uint8_t> data(cnet::protocol::kMaxReadFrameBytes);
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, cnet::protocol::kMaxReadFrameBytes,
                    0, 0,           data.data(),      1};
    cnet::protocol::EncodeRequest(request, cnet::core::kRead, frame, length);
    // Built once, before timing, from the used part of the frame buffer, so the loop measures the
    // check and not the simulator.
    const std::vector<uint8_t> answer = simulator.Respond({frame.data(), length}).Bytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(cnet::protocol::CheckResponse(answer, cnet::core::kRead, request));
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_CheckLargestReadAnswer);

}  // namespace

// Defines main, so it stands outside the unnamed namespace.
BENCHMARK_MAIN();

// 64 devices in 64 threads, each with its own simulator and settings: every
// result is right, and (under ThreadSanitizer) nothing is shared.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cnet_driver.h>
#include "sim/memory_host.h"
#include "sim/simulator.h"
#include "tests/support/device_setup.h"
#include "tests/support/plc_check.h"

namespace {

// Requests made by one device; a device whose setup fails reports this whole number as failures.
constexpr int kThreads = 64;
constexpr int kRequestsPerThread = 2000;

struct Outcome {
    int failures = 0;  // calls that did not return DRV_OK
    int wrong = 0;     // successes that do not match the PLC
};

// The index alone picks station, byte order, limits and baud rate, so neighbouring threads run
// with different settings. Simulator, host and device are locals, so the thread shares none of
// them.
Outcome RunDevice(int index) {
    Outcome outcome;
    cnet::sim::Simulator sim(static_cast<uint32_t>(index));
    const auto station = static_cast<uint8_t>(index % 32);
    cnet::sim::PlcMemory &memory = sim.AddStation(station);
    cnet::sim::MemoryHost host(sim);
    CommDevice &device = host.device();
    const bool keepOrder = index % 2 == 0;
    // SixteenInteger 1 makes the driver use order code 0 and 2 makes it use order code 2, the same
    // codes handed to MatchesPlc below. The two must change together.
    const std::string document = std::string(R"({"HighLowByte":{"SixteenInteger":)") +
                                 (keepOrder ? "1" : "2") + R"(},"CommFunction":{"FrameEndDetect":)" +
                                 (index % 3 == 0 ? "1" : "0") + "}}";
    // Index 0 gets limits of 1 word for reads and writes, index 63 gets 64 and 88 (441 % 118 =
    // 87). Requests of up to 100 words must succeed even when they exceed these limits.
    device.maxReadWords = 1 + index % 120;
    device.maxWriteWords = 1 + (index * 7) % 118;
    device.baudRate = index % 2 ? 9600 : 115200;
    if (cnet::test::InitWithDocument(device, document) != DRV_OK) return {kRequestsPerThread, 0};

    // A fixed seed for each device repeats the same requests in every run, so a failure can be
    // reproduced.
    std::mt19937 random(static_cast<uint32_t>(1000 + index));
    std::vector<uint8_t> data;
    for (int n = 0; n < kRequestsPerThread; ++n) {
        RegInfo r{};
        r.station = station;
        const bool bits = random() % 4 == 0;
        r.regType = bits ? CNET_AREA_M : CNET_AREA_D;
        r.address = static_cast<int32_t>(random() % 9000);
        if (bits) {
            r.accessKind = CNET_ACCESS_BIT;
            r.count = static_cast<uint16_t>(1 + random() % 64);
            r.bitOffset = static_cast<int32_t>(random() % 16);
            // Bits are packed eight to a byte and rounded up: 9 bits need 2 bytes, 64 need 8.
            data.resize((r.count + 7) / 8);
        } else {
            r.accessKind = CNET_ACCESS_WORD;
            // For word access the count is in bytes: 2 to 200, always even.
            r.count = static_cast<uint16_t>(2 * (1 + random() % 100));
            data.resize(r.count);
        }
        // Reads get random bytes too, so a read that returns DRV_OK without filling the buffer is
        // very likely to be counted as wrong.
        for (auto &b : data) b = static_cast<uint8_t>(random());
        r.data = data.data();
        r.dataSize = static_cast<int32_t>(data.size());
        const bool write = random() % 2 == 0;
        if ((write ? WriteDevice(&device, &r) : ReadDevice(&device, &r)) != DRV_OK) {
            ++outcome.failures;
        } else if (!cnet::test::MatchesPlc(r, memory, keepOrder ? 0 : 2)) {
            ++outcome.wrong;
        }
    }
    ExitDevice(&device);
    return outcome;
}

TEST(Concurrency, SixtyFourDevicesInSixtyFourThreads) {
    std::vector<Outcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The results are read after the joins.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&outcomes, i] { outcomes[i] = RunDevice(i); });
    for (auto &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(outcomes[i].failures, 0) << "device " << i;
        EXPECT_EQ(outcomes[i].wrong, 0) << "device " << i;
    }
}

}  // namespace

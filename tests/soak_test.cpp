// Thousands of requests against the simulator with a seeded mix of every
// fault it has: every call returns, every success is true to the PLC, and
// the outcomes are tallied by fault kind.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "driver/cnet_driver.h"
#include "driver/result_codes.h"
#include "sim/memory_host.h"
#include "sim/simulator.h"
#include "tests/support/device_setup.h"
#include "tests/support/plc_check.h"

namespace {

using cnet::sim::FaultKind;
using cnet::sim::kFaultKinds;

constexpr int kRequests = 10000;
constexpr double kPercentPerKind = 2.0;

RegInfo MakeRequest(std::mt19937 &random, std::vector<uint8_t> &data, bool &write) {
    RegInfo r{};
    r.station = 1;
    write = random() % 2 == 0;
    std::uniform_int_distribution<int> area(0, 10);
    r.regType = static_cast<uint16_t>(area(random));
    const bool contacts = r.regType == CNET_AREA_T_CONTACT || r.regType == CNET_AREA_C_CONTACT;
    if (contacts && random() % 2 == 0) {
        r.accessKind = CNET_ACCESS_BIT;
        r.count = 1;
        r.address = static_cast<int32_t>(random() % 10000);
        data.assign(1, static_cast<uint8_t>(random() % 2));
    } else if (!contacts && random() % 3 == 0) {
        r.accessKind = CNET_ACCESS_BIT;
        r.count = static_cast<uint16_t>(1 + random() % 300);
        r.bitOffset = static_cast<int32_t>(random() % 40);
        r.address = static_cast<int32_t>(random() % 9900);
        data.resize((r.count + 7) / 8);
    } else {
        r.accessKind = CNET_ACCESS_WORD;
        const int words = 1 + static_cast<int>(random() % 200);
        r.count = static_cast<uint16_t>(2 * words);
        r.address = static_cast<int32_t>(random() % (10000 - words));
        data.resize(r.count);
    }
    for (auto &b : data) b = static_cast<uint8_t>(random());
    r.data = data.data();
    r.dataSize = static_cast<int32_t>(data.size());
    return r;
}

TEST(Soak, SeededFaultsNeverBreakTheResults) {
    cnet::sim::Simulator sim(2026);
    cnet::sim::PlcMemory &memory = sim.AddStation(1);
    for (size_t k = 0; k < kFaultKinds; ++k) {
        sim.faults().Add(
            {static_cast<FaultKind>(k), cnet::sim::FaultTrigger::kRandom, 0, kPercentPerKind, 5000});
    }
    cnet::sim::MemoryHost host(sim);
    CommDevice &device = host.device();
    device.retryCount = 3;
    device.responseTimeout = 100;
    ASSERT_EQ(cnet::test::InitWithDocument(device, "{}"), DRV_OK);

    std::mt19937 random(7);
    // Per fault kind: the calls that met it, by result.
    std::array<std::map<int32_t, int>, kFaultKinds> byKind;
    std::map<int32_t, int> clean;  // calls that met no fault
    int wrong = 0;
    for (int n = 0; n < kRequests; ++n) {
        std::vector<uint8_t> data;
        bool write;
        RegInfo request = MakeRequest(random, data, write);
        std::array<uint64_t, kFaultKinds> before{};
        for (size_t k = 0; k < kFaultKinds; ++k) before[k] = sim.faults().Count(static_cast<FaultKind>(k));

        const int32_t result = write ? WriteDevice(&device, &request) : ReadDevice(&device, &request);
        ASSERT_NE(cnet::FindResultCode(result), nullptr) << std::hex << result;
        if (result == DRV_OK && !cnet::test::MatchesPlc(request, memory, 2)) {
            ++wrong;
            ADD_FAILURE() << "request " << n << (write ? ": write" : ": read")
                          << " reported success but does not match";
        }
        bool met = false;
        for (size_t k = 0; k < kFaultKinds; ++k) {
            if (sim.faults().Count(static_cast<FaultKind>(k)) != before[k]) {
                ++byKind[k][result];
                met = true;
            }
        }
        if (!met) ++clean[result];
    }
    ExitDevice(&device);

    std::printf("\n%-16s %9s %6s %8s  failures by code\n", "fault", "injected", "calls", "ok");
    for (size_t k = 0; k < kFaultKinds; ++k) {
        const auto kind = static_cast<FaultKind>(k);
        int calls = 0;
        std::string failures;
        for (const auto &[code, count] : byKind[k]) {
            calls += count;
            if (code != DRV_OK)
                failures += std::string(cnet::ResultCodeName(code)) + " " + std::to_string(count) + "  ";
        }
        std::printf("%-16s %9llu %6d %8d  %s\n", std::string(cnet::sim::FaultName(kind)).c_str(),
                    static_cast<unsigned long long>(sim.faults().Count(kind)), calls, byKind[k][DRV_OK],
                    failures.c_str());
        EXPECT_GT(sim.faults().Count(kind), 0u) << cnet::sim::FaultName(kind);
    }
    int cleanCalls = 0;
    for (const auto &[code, count] : clean) cleanCalls += count;
    std::printf("%-16s %9s %6d %8d\n\n", "none", "-", cleanCalls, clean[DRV_OK]);
    EXPECT_EQ(wrong, 0);
    // Calls that met no fault must all succeed.
    EXPECT_EQ(clean[DRV_OK], cleanCalls);
}

}  // namespace

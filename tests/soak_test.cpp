// Thousands of requests against the simulator with a seeded mix of every
// fault it has: every call returns, every success is true to the PLC, and
// the outcomes are tallied by fault kind.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include <cnet_driver.h>
#include "core/result_codes.h"
#include "sim/virtual_line_host.h"
#include "sim/simulator.h"
#include "tests/support/device_setup.h"
#include "tests/support/plc_check.h"

namespace {

using cnet::sim::FaultKind;
using cnet::sim::kFaultKinds;

constexpr int kRequests = 5000;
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

// Distinct values everywhere, so that an answer for another address or area
// never matches by chance.
void Preload(cnet::sim::PlcMemory &memory) {
    for (char area : cnet::sim::PlcMemory::kWordAreas) {
        for (int32_t a = 0; a < cnet::sim::PlcMemory::kAddresses; ++a) {
            memory.SetWord(area, a, static_cast<uint16_t>(a * 7 + area * 131 + 1));
        }
    }
    for (char area : cnet::sim::PlcMemory::kContactAreas) {
        for (int32_t a = 0; a < cnet::sim::PlcMemory::kAddresses; ++a) memory.SetContact(area, a, a % 3 == 0);
    }
}

struct Tally {
    std::map<int32_t, int> byResult;
    int wrong = 0;             // reported success, not true to the PLC
    int doneButFailed = 0;     // a write reported failed that the PLC carried out
};

struct SoakRun {
    std::array<Tally, kFaultKinds> byKind;
    Tally clean;  // calls that met no fault
    std::array<uint64_t, kFaultKinds> injected{};
    int wrong = 0;
};

// Every fault kind at a low rate; delays and split pauses outlast the
// response timeout of 100 ms.
std::vector<cnet::sim::FaultRule> EveryKindSometimes() {
    std::vector<cnet::sim::FaultRule> rules;
    for (size_t k = 0; k < kFaultKinds; ++k) {
        rules.push_back({static_cast<FaultKind>(k), cnet::sim::FaultTrigger::kRandom, 0, kPercentPerKind, 150});
    }
    return rules;
}

// Requests on a line that keeps time, under the given faults.
SoakRun Soak(const char *document, const std::vector<cnet::sim::FaultRule> &rules, int requests = kRequests) {
    cnet::sim::Simulator sim(2026);
    cnet::sim::PlcMemory &memory = sim.AddStation(1);
    Preload(memory);
    for (const auto &rule : rules) sim.faults().Add(rule);
    cnet::sim::VirtualLineHost host(sim, {9600, 10, 5.0});
    CommDevice &device = host.device();
    device.retryCount = 3;
    device.responseTimeout = 100;
    SoakRun run;
    EXPECT_EQ(cnet::test::InitWithDocument(device, document), DRV_OK);

    std::mt19937 random(7);
    for (int n = 0; n < requests; ++n) {
        std::vector<uint8_t> data;
        bool write;
        RegInfo request = MakeRequest(random, data, write);
        std::array<uint64_t, kFaultKinds> before{};
        for (size_t k = 0; k < kFaultKinds; ++k) before[k] = sim.faults().Count(static_cast<FaultKind>(k));
        const bool alreadyThere = write && cnet::test::MatchesPlc(request, memory, 2);

        const int32_t result = write ? WriteDevice(&device, &request) : ReadDevice(&device, &request);
        EXPECT_NE(cnet::core::FindResultCode(result), nullptr) << std::hex << result;
        const bool wrong = result == DRV_OK && !cnet::test::MatchesPlc(request, memory, 2);
        const bool doneButFailed =
            write && result != DRV_OK && !alreadyThere && cnet::test::MatchesPlc(request, memory, 2);
        run.wrong += wrong;
        bool met = false;
        for (size_t k = 0; k < kFaultKinds; ++k) {
            if (sim.faults().Count(static_cast<FaultKind>(k)) == before[k]) continue;
            Tally &t = run.byKind[k];
            ++t.byResult[result];
            t.wrong += wrong;
            t.doneButFailed += doneButFailed;
            met = true;
        }
        if (!met) {
            ++run.clean.byResult[result];
            run.clean.wrong += wrong;
            run.clean.doneButFailed += doneButFailed;
        }
    }
    ExitDevice(&device);
    for (size_t k = 0; k < kFaultKinds; ++k) run.injected[k] = sim.faults().Count(static_cast<FaultKind>(k));
    return run;
}

int Calls(const Tally &t) {
    int calls = 0;
    for (const auto &[code, count] : t.byResult) calls += count;
    return calls;
}

void PrintRow(const char *mode, const std::string &fault, const std::string &injected, const Tally &t) {
    std::string failures;
    for (const auto &[code, count] : t.byResult) {
        if (code != DRV_OK) failures += std::string(cnet::core::ResultCodeName(code)) + " " + std::to_string(count) + "  ";
    }
    const auto ok = t.byResult.find(DRV_OK);
    std::printf("%-7s %-10s %8s %6d %6d %6d %6d  %s\n", mode, fault.c_str(), injected.c_str(), Calls(t),
                ok == t.byResult.end() ? 0 : ok->second, t.wrong, t.doneButFailed, failures.c_str());
}

// Every call returns a listed code; no success is false to the PLC, in
// either reception mode, for any fault kind but "late" as the simulator
// plays it (an answer held back until the next request arrives, which no
// check can tell from that request's own). For that one, ending at a
// complete answer does no worse than waiting for silence.
struct Mode {
    const char *mode;
    const char *document;
};
constexpr Mode kModes[] = {{"default", "{}"}, {"early", R"({"CommFunction":{"FrameEndDetect":1}})"}};

TEST(Soak, SeededFaultsNeverBreakTheResults) {
    const auto &modes = kModes;
    std::array<int, 2> lateWrong{};
    std::printf("\n%-7s %-10s %8s %6s %6s %6s %6s  failures by code\n", "mode", "fault", "injected", "calls",
                "ok", "wrong", "done*");
    for (size_t m = 0; m < 2; ++m) {
        const SoakRun run = Soak(modes[m].document, EveryKindSometimes());
        for (size_t k = 0; k < kFaultKinds; ++k) {
            const auto kind = static_cast<FaultKind>(k);
            const std::string name(cnet::sim::FaultName(kind));
            PrintRow(modes[m].mode, name, std::to_string(run.injected[k]), run.byKind[k]);
            EXPECT_GT(run.injected[k], 0u) << name;
            if (kind == FaultKind::kLate) {
                lateWrong[m] = run.byKind[k].wrong;
            } else {
                EXPECT_EQ(run.byKind[k].wrong, 0) << modes[m].mode << " " << name;
            }
        }
        PrintRow(modes[m].mode, "none", "-", run.clean);
        EXPECT_EQ(run.clean.wrong, 0) << modes[m].mode;
        // Calls that met no fault all succeed.
        const auto ok = run.clean.byResult.find(DRV_OK);
        EXPECT_EQ(ok == run.clean.byResult.end() ? 0 : ok->second, Calls(run.clean)) << modes[m].mode;
    }
    std::printf("done*: writes reported failed that the PLC carried out\n\n");
    EXPECT_LE(lateWrong[1], lateWrong[0]);
}

// A PLC whose every answer comes 1.5 response timeouts late: each late
// answer lands in the next attempt's wait, where only the line recovery
// keeps it from being taken for that attempt's (or the next frame's).
TEST(Soak, AnswersLaterThanTheTimeoutAreNeverTaken) {
    const std::vector<cnet::sim::FaultRule> late = {
        {FaultKind::kDelay, cnet::sim::FaultTrigger::kFromRequest, 1, 0, 150}};
    for (const Mode &mode : kModes) {
        const SoakRun run = Soak(mode.document, late, 300);
        PrintRow(mode.mode, "delay 150", std::to_string(run.injected[1]), run.byKind[1]);
        EXPECT_EQ(run.wrong, 0) << mode.mode;
    }
}

}  // namespace

// Words that change on their own in the simulator: each waveform against
// its model at given times, the range never left, the rules' syntax and
// its errors, the state file's "live" object, and the values a driver reads
// through the virtual-time line.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <cnet_driver.h>
#include "sim/live_values.h"
#include "sim/simulator.h"
#include "sim/snapshot.h"
#include "sim/virtual_line_host.h"
#include "tests/support/device_setup.h"
#include "tests/support/recording_host.h"

namespace {

using cnet::sim::LiveRule;
using cnet::sim::ParseLiveRule;
using cnet::sim::Waveform;

LiveRule Rule(const std::string &text) {
    LiveRule rule;
    std::string error;
    EXPECT_TRUE(ParseLiveRule(text, rule, error)) << text << ": " << error;
    return rule;
}

int Signed(uint16_t word) { return static_cast<int16_t>(word); }

// The waveforms as their definitions say, at whole milliseconds.
int Model(const LiveRule &r, int64_t t) {
    const int64_t span = r.high - r.low;
    const int64_t phase = t % r.periodMs;
    switch (r.wave) {
        case Waveform::kRamp:  // span + 1 equal steps a period
            return static_cast<int>(r.low + phase * (span + 1) / r.periodMs);
        case Waveform::kSine:
            return static_cast<int>(
                r.low + std::llround(span * (1 + std::sin(2 * std::numbers::pi * phase / r.periodMs)) / 2));
        case Waveform::kCounter:
            return static_cast<int>(r.low + (t / r.periodMs) % (span + 1));
        case Waveform::kWalk:
            break;
    }
    return -1;
}

TEST(LiveValues, EachWaveformFollowsItsModel) {
    const struct {
        const char *rule;
        int64_t atMs;
        int expected;
    } cases[] = {
        {"D100=ramp:0..1000/10s", 0, 0},
        {"D100=ramp:0..1000/10s", 5000, 500},
        {"D100=ramp:0..1000/10s", 9999, 1000},
        {"D100=ramp:0..1000/10s", 10000, 0},
        {"D100=ramp:0..1000/10s", 12500, 250},
        {"D1=ramp:10..13/4ms", 3, 13},
        {"D2=sine:-500..500/2s", 0, 0},
        {"D2=sine:-500..500/2s", 500, 500},
        {"D2=sine:-500..500/2s", 1000, 0},
        {"D2=sine:-500..500/2s", 1500, -500},
        {"D2=sine:-500..500/2s", 2250, 354},
        {"D3=sine:0..65535/1min", 15000, 65535},
        {"CW0=counter:0..9/1s", 999, 0},
        {"CW0=counter:0..9/1s", 1000, 1},
        {"CW0=counter:0..9/1s", 9999, 9},
        {"CW0=counter:0..9/1s", 10000, 0},
        {"CW0=counter:0..9/1s", 123456, 3},
        {"D5=counter:65530..65535/100ms", 700, 65531},
        {"D6=counter:-2..2/1h", 3 * 3600000, 1},
    };
    for (const auto &c : cases) {
        const LiveRule rule = Rule(c.rule);
        const uint16_t got = rule.ValueAt(static_cast<double>(c.atMs));
        const int value = rule.low < 0 ? Signed(got) : got;
        EXPECT_EQ(value, c.expected) << c.rule << " at " << c.atMs << " ms";
        EXPECT_EQ(value, Model(rule, c.atMs)) << c.rule << " at " << c.atMs << " ms";
    }
}

// Every waveform, at every millisecond of two periods and beyond, stays
// inside its range; a walk moves at most a tenth of it a step, the same way
// again with the same seed.
TEST(LiveValues, ValuesNeverLeaveTheirRange) {
    for (const char *text : {"D0=ramp:0..65535/97ms", "D0=sine:-32768..32767/89ms", "D0=counter:7..11/3ms",
                             "D0=walk:0..100/1ms,seed=3", "D0=walk:-5..5/2ms", "D0=sine:1..2/10ms",
                             "D0=walk:65000..65535/1ms"}) {
        const LiveRule rule = Rule(text);
        cnet::sim::LiveValues live(9);
        live.Add(rule);
        cnet::sim::PlcMemory memory;
        int before = 0;
        for (int64_t t = 0; t < 400; ++t) {
            live.Apply(1, memory, static_cast<double>(t));
            const uint16_t word = memory.Word('D', 0);
            const int value = rule.low < 0 ? Signed(word) : word;
            ASSERT_GE(value, rule.low) << text << " at " << t;
            ASSERT_LE(value, rule.high) << text << " at " << t;
            if (rule.wave == Waveform::kWalk) {
                const int reach = std::max(1, (rule.high - rule.low) / 10);
                if (t > 0) {
                    ASSERT_LE(std::abs(value - before), reach) << text << " at " << t;
                }
                // The history-free evaluation agrees with the incremental one.
                ASSERT_EQ(word, rule.ValueAt(static_cast<double>(t), 9)) << text << " at " << t;
            } else {
                ASSERT_EQ(value, Model(rule, t)) << text << " at " << t;
            }
            before = value;
        }
    }
    // Seeds: the same one walks the same way, another one another way.
    const auto walk = [](const std::string &text) {
        std::vector<uint16_t> values;
        for (int t = 0; t < 50; ++t) values.push_back(Rule(text).ValueAt(t * 10.0));
        return values;
    };
    EXPECT_EQ(walk("D0=walk:0..1000/10ms,seed=5"), walk("D0=walk:0..1000/10ms,seed=5"));
    EXPECT_NE(walk("D0=walk:0..1000/10ms,seed=5"), walk("D0=walk:0..1000/10ms,seed=6"));
}

TEST(LiveValues, RulesReadAsWrittenAndFormatBack) {
    const struct {
        const char *text;
        const char *formatted;
        int station;  // -1: every station
        char area;
        int32_t address;
        int64_t periodMs;
    } cases[] = {
        {"D100=ramp:0..1000/10s", "D100=ramp:0..1000/10s", -1, 'D', 100, 10000},
        {"%dw7=sine:-500..500/2000ms", "D7=sine:-500..500/2s", -1, 'D', 7, 2000},
        {"2:CW0=counter:0..65535/1s", "2:CW0=counter:0..65535/1s", 2, 'C', 0, 1000},
        {"M9999=walk:0..10/250ms,seed=7", "M9999=walk:0..10/250ms,seed=7", -1, 'M', 9999, 250},
        {"tw3=ramp:1..2/90min", "TW3=ramp:1..2/90min", -1, 'T', 3, 5400000},
        {"0:K1=counter:0..1/24h", "0:K1=counter:0..1/24h", 0, 'K', 1, 86400000},
    };
    for (const auto &c : cases) {
        const LiveRule rule = Rule(c.text);
        EXPECT_EQ(rule.Format(), c.formatted);
        EXPECT_EQ(rule.station ? *rule.station : -1, c.station) << c.text;
        EXPECT_EQ(rule.area, c.area) << c.text;
        EXPECT_EQ(rule.address, c.address) << c.text;
        EXPECT_EQ(rule.periodMs, c.periodMs) << c.text;
        EXPECT_EQ(Rule(rule.Format()).Format(), rule.Format());
    }
}

TEST(LiveValues, BadRulesSayWhatIsWrong) {
    const struct {
        const char *text;
        const char *says;
    } cases[] = {
        {"D100", "no '='"},
        {"D100=ramp", "no range"},
        {"D100=square:0..1/1s", "unknown waveform 'square'"},
        {"D100=ramp:0..1000", "no period"},
        {"D100=ramp:0-1000/1s", "expected LOW..HIGH"},
        {"D100=ramp:5..5/1s", "LOW must be below HIGH"},
        {"D100=ramp:9..1/1s", "LOW must be below HIGH"},
        {"D100=ramp:-1..65535/1s", "does not fit a word"},
        {"D100=ramp:0..70000/1s", "does not fit a word"},
        {"D100=ramp:0..10/10", "expected a whole number and a unit"},
        {"D100=ramp:0..10/1.5s", "expected a whole number and a unit"},
        {"D100=ramp:0..10/0s", "must be 1 ms to 24 h"},
        {"D100=ramp:0..10/25h", "must be 1 ms to 24 h"},
        {"D100=ramp:0..10/99999999999999999999ms", "expected a whole number and a unit"},
        {"D10000=ramp:0..10/1s", "0 to 9999"},
        {"TX5=ramp:0..1/1s", "no word address"},
        {"T5=ramp:0..1/1s", "no word address"},
        {"Q5=ramp:0..1/1s", "no word address"},
        {"=ramp:0..1/1s", "expected a word address"},
        {"256:D1=ramp:0..1/1s", "station '256' is not 0 to 255"},
        {"x:D1=ramp:0..1/1s", "station 'x'"},
        {"D1=ramp:0..10/1s,seed=3", "seed= is for walk only"},
        {"D1=walk:0..10/1s,seed=-1", "expected seed=N"},
        {"D1=walk:0..10/1s,speed=2", "expected seed=N"},
    };
    for (const auto &c : cases) {
        LiveRule rule;
        std::string error;
        EXPECT_FALSE(ParseLiveRule(c.text, rule, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
        EXPECT_NE(error.find("expected [STATION:]ADDRESS=WAVE:LOW..HIGH/PERIOD"), std::string::npos) << error;
    }
}

// The state file keeps the rules: saved, loaded into another simulator,
// saved again, the same document; a bad rule in it is refused by number.
TEST(LiveValues, SnapshotsKeepTheRules) {
    cnet::sim::Simulator first;
    first.AddStation(1).SetWord('D', 5, 42);
    first.live().Add(Rule("D100=ramp:0..1000/10s"));
    first.live().Add(Rule("1:D7=walk:0..100/1s,seed=4"));
    const std::string saved = cnet::sim::SaveSnapshot(first);
    EXPECT_NE(saved.find(R"("live":["D100=ramp:0..1000/10s","1:D7=walk:0..100/1s,seed=4"])"), std::string::npos)
        << saved;
    cnet::sim::Simulator second;
    std::string error;
    ASSERT_TRUE(cnet::sim::LoadSnapshot(second, saved, error)) << error;
    EXPECT_EQ(cnet::sim::SaveSnapshot(second), saved);
    EXPECT_TRUE(second.live().IsLive(1, 'D', 100));
    EXPECT_EQ(second.Station(1)->Word('D', 5), 42);

    for (const char *bad : {R"({"stations":{},"live":"D1=ramp:0..1/1s"})", R"({"stations":{},"live":[5]})",
                            R"({"stations":{},"live":["D1=ramp:0..1/1s","D2=ramp"]})"}) {
        cnet::sim::Simulator third;
        EXPECT_FALSE(cnet::sim::LoadSnapshot(third, bad, error)) << bad;
        EXPECT_NE(error.find("\"live\""), std::string::npos) << error;
        EXPECT_TRUE(third.live().empty());
        EXPECT_TRUE(third.Stations().empty());
    }
    EXPECT_NE(error.find("rule 2"), std::string::npos) << error;
}

// Through the driver on the virtual-time line: each read sees the value of
// the virtual clock's time at its request, and a write to a live word is
// refused with nothing written, while its neighbours take theirs.
TEST(LiveValues, TheDriverReadsThemOnTheVirtualClock) {
    cnet::sim::Simulator sim;
    sim.AddStation(1);
    sim.live().Add(Rule("D10=counter:0..65535/100ms"));
    sim.live().Add(Rule("D11=ramp:0..999/1s"));
    cnet::sim::VirtualLineHost host(sim, {9600, 10, 5.0});
    CommDevice &device = host.device();
    device.retryCount = 1;
    device.responseTimeout = 100;
    ASSERT_EQ(cnet::test::InitWithDocument(device, "{}"), DRV_OK);

    const LiveRule counter = Rule("D10=counter:0..65535/100ms");
    const LiveRule ramp = Rule("D11=ramp:0..999/1s");
    for (int n = 0; n < 40; ++n) {
        uint8_t data[4] = {};
        RegInfo read{1, CNET_AREA_D, CNET_ACCESS_WORD, 4, 10, 0, data, sizeof data};
        const double before = host.nowMs();
        ASSERT_EQ(ReadDevice(&device, &read), DRV_OK);
        // The request reached the PLC between these two times of the clock.
        const double after = host.nowMs();
        const uint16_t c = static_cast<uint16_t>(data[0] << 8 | data[1]);
        const uint16_t r = static_cast<uint16_t>(data[2] << 8 | data[3]);
        EXPECT_GE(c, counter.ValueAt(before));
        EXPECT_LE(c, counter.ValueAt(after));
        if (ramp.ValueAt(before) <= ramp.ValueAt(after)) {  // not across the end of a period
            EXPECT_GE(r, ramp.ValueAt(before));
            EXPECT_LE(r, ramp.ValueAt(after));
        }
    }
    EXPECT_GT(host.nowMs(), 200.0);  // the counter has moved on

    uint8_t three[6] = {0, 1, 0, 2, 0, 3};
    RegInfo write{1, CNET_AREA_D, CNET_ACCESS_WORD, 6, 9, 0, three, sizeof three};  // D9 to D11
    EXPECT_EQ(WriteDevice(&device, &write), DRV_ERR_RESPONSE);
    EXPECT_EQ(sim.Station(1)->Word('D', 9), 0);
    uint8_t one[2] = {0, 7};
    RegInfo neighbour{1, CNET_AREA_D, CNET_ACCESS_WORD, 2, 12, 0, one, sizeof one};
    EXPECT_EQ(WriteDevice(&device, &neighbour), DRV_OK);
    EXPECT_EQ(sim.Station(1)->Word('D', 12), 7);
    ExitDevice(&device);

    // The refusal names its cause: error code 000A.
    const std::string frame = cnet::test::RequestFrame("<ENQ>01wSB07%DW001101002A");
    const auto reply = sim.Respond(std::vector<uint8_t>(frame.begin(), frame.end()), 0).Bytes();
    EXPECT_EQ(std::string(reply.begin(), reply.end()), cnet::test::AnswerFrame("<NAK>01wSB000A"));
}

}  // namespace

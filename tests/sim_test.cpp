// The simulator's own answers, refusals and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tests/support/recording_host.h"

namespace {

using cnet::sim::ErrorCode;
using cnet::sim::FaultKind;
using cnet::sim::FaultTrigger;
using cnet::test::AnswerFrame;
using cnet::test::RequestFrame;

std::string Text(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

std::string Reply(cnet::sim::Simulator &sim, const std::string &frame) {
    const std::vector<uint8_t> bytes(frame.begin(), frame.end());
    const auto reply = sim.Respond(bytes).Bytes();
    return {reply.begin(), reply.end()};
}

class Simulator : public ::testing::Test {
protected:
    cnet::sim::Simulator sim_;
    cnet::sim::PlcMemory &memory_ = sim_.AddStation(1);
};

TEST_F(Simulator, AnswersTheFourRequestKinds) {
    memory_.SetWord('D', 1234, 0x1234);
    memory_.SetWord('D', 1235, 0xABCD);
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01rSB08%DW0123402")),
              cnet::test::Wire("<ACK>01rSB01041234ABCD<ETX>0A"));

    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01wSB07%DW01000212AB00FF")),
              cnet::test::Wire("<ACK>01wSB<ETX>76"));
    EXPECT_EQ(memory_.Word('D', 100), 0x12AB);
    EXPECT_EQ(memory_.Word('D', 101), 0x00FF);

    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01wSS0108%TX0000501")), AnswerFrame("<ACK>01wSS"));
    EXPECT_TRUE(memory_.Contact('T', 5));
    EXPECT_FALSE(memory_.Contact('C', 5));
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01rSS0108%TX00005")), AnswerFrame("<ACK>01rSS010101"));
    // Timer current values are another area than the contacts.
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01rSB08%TW0000501")), AnswerFrame("<ACK>01rSB01020000"));
}

TEST_F(Simulator, RefusesWithItsOwnCodes) {
    const struct {
        std::string frame;
        const char *command;
        ErrorCode error;
    } cases[] = {
        {RequestFrame("<ENQ>01rSB08%DW0123402").substr(0, 19) + "00", "rSB", ErrorCode::kBadBcc},
        {RequestFrame("<ENQ>01rSB08%DW01234"), "rSB", ErrorCode::kMalformed},
        {RequestFrame("<ENQ>01rSB08%DW0123402XX"), "rSB", ErrorCode::kMalformed},
        {RequestFrame("<ENQ>01xSB08%DW0123402"), "xSB", ErrorCode::kUnknownCommand},
        {RequestFrame("<ENQ>01rSC08%DW0123402"), "rSC", ErrorCode::kUnknownCommand},
        {RequestFrame("<ENQ>01rSB08%ZW0123402"), "rSB", ErrorCode::kUnknownArea},
        {RequestFrame("<ENQ>01rSB08%DX0123402"), "rSB", ErrorCode::kUnknownArea},
        {RequestFrame("<ENQ>01rSS0108%DX01234"), "rSS", ErrorCode::kUnknownArea},
        {RequestFrame("<ENQ>01rSB08%DW0999902"), "rSB", ErrorCode::kAddressRange},
        {RequestFrame("<ENQ>01rSB08%DW1000001"), "rSB", ErrorCode::kAddressRange},
        {RequestFrame("<ENQ>01rSB08%DW0123400"), "rSB", ErrorCode::kBadCount},
        {RequestFrame("<ENQ>01rSS0208%TX00005"), "rSS", ErrorCode::kBadBlockCount},
        {RequestFrame("<ENQ>01wSB07%DW01000112"), "wSB", ErrorCode::kMalformed},
        {RequestFrame("<ENQ>01wSS0108%TX0000502"), "wSS", ErrorCode::kMalformed},
        {cnet::test::Wire("<ENQ>01rSB"), "rSB", ErrorCode::kMalformed},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Reply(sim_, c.frame), Text(cnet::sim::NakAnswer(1, c.command, c.error)))
            << cnet::test::Named(c.frame);
    }
    EXPECT_EQ(Text(cnet::sim::NakAnswer(1, "rSB", ErrorCode::kBadBcc)), AnswerFrame("<NAK>01rSB0002"));
    EXPECT_EQ(sim_.stats().refused, std::size(cases));
}

TEST_F(Simulator, PlaysOnlyItsOwnStations) {
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>02rSB08%DW0000001")), "");
    EXPECT_EQ(Reply(sim_, "noise"), "");
    sim_.AddStation(2).SetWord('D', 0, 0x0202);
    memory_.SetWord('D', 0, 0x0101);
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>02rSB08%DW0000001")), AnswerFrame("<ACK>02rSB01020202"));
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01rSB08%DW0000001")), AnswerFrame("<ACK>01rSB01020101"));
    EXPECT_EQ(sim_.stats().ignored, 2u);
}

TEST_F(Simulator, FaultsByRule) {
    const std::string request = RequestFrame("<ENQ>01rSB08%DW0000001");
    const std::string clean = AnswerFrame("<ACK>01rSB01020000");
    sim_.faults().Add({FaultKind::kLate, FaultTrigger::kEveryNth, 3, 0, 0});
    sim_.faults().Add({FaultKind::kNoAnswer, FaultTrigger::kFromRequest, 5, 0, 0});
    EXPECT_EQ(Reply(sim_, request), clean);
    EXPECT_EQ(Reply(sim_, request), clean);
    EXPECT_EQ(Reply(sim_, request), "");             // held back
    EXPECT_EQ(Reply(sim_, request), clean + clean);  // and arrives with the next answer
    EXPECT_EQ(Reply(sim_, request), "");
    EXPECT_EQ(Reply(sim_, request), "");     // from request 5 on: rule 1 first at 6, late again
    EXPECT_EQ(Reply(sim_, request), clean);  // request 7: the late answer, then nothing
    EXPECT_EQ(sim_.faults().Count(FaultKind::kLate), 2u);
    EXPECT_EQ(sim_.faults().Count(FaultKind::kNoAnswer), 2u);
}

TEST_F(Simulator, FaultShapes) {
    const std::string request = RequestFrame("<ENQ>01rSB08%DW0000001");
    const std::string clean = AnswerFrame("<ACK>01rSB01020000");
    auto reply = [&](FaultKind kind) {
        cnet::sim::Simulator sim;
        sim.AddStation(1);
        sim.faults().Add({kind, FaultTrigger::kEveryNth, 1, 0, 40});
        return sim.Respond(std::vector<uint8_t>(request.begin(), request.end()));
    };
    EXPECT_TRUE(reply(FaultKind::kNoAnswer).empty());
    EXPECT_EQ(reply(FaultKind::kDelay).segments.at(0).delayMs, 40u);
    EXPECT_EQ(reply(FaultKind::kNak).Bytes()[0], 0x15);
    const auto badBcc = reply(FaultKind::kBadBcc).Bytes();
    EXPECT_EQ(badBcc.size(), clean.size());
    EXPECT_NE(Text(badBcc), clean);
    EXPECT_EQ(reply(FaultKind::kBadDigit).Bytes()[10], '1');
    EXPECT_EQ(reply(FaultKind::kGarbageBefore).Bytes().size(), clean.size() + 3);
    const auto split = reply(FaultKind::kSplit);
    ASSERT_EQ(split.segments.size(), 2u);
    EXPECT_EQ(split.segments[1].delayMs, 40u);
    EXPECT_EQ(split.Bytes().size(), clean.size());
    EXPECT_EQ(reply(FaultKind::kTruncated).Bytes().size(), clean.size() / 2);
}

TEST(FaultPlan, RandomRulesRepeatWithTheSeed) {
    auto draw = [](uint32_t seed) {
        cnet::sim::FaultPlan plan(seed);
        plan.Add({FaultKind::kNak, FaultTrigger::kRandom, 0, 10.0, 0});
        std::string hits;
        for (int i = 0; i < 1000; ++i) hits += plan.Next() != nullptr ? '1' : '0';
        return hits;
    };
    EXPECT_EQ(draw(42), draw(42));
    EXPECT_NE(draw(42), draw(43));
    const std::string drawn = draw(42);
    const auto hits = std::count(drawn.begin(), drawn.end(), '1');
    EXPECT_GT(hits, 50);
    EXPECT_LT(hits, 150);
}

}  // namespace

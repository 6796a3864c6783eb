// The simulator's own answers, refusals and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/fault_syntax.h"
#include "sim/request_stream.h"
#include "sim/simulator.h"
#include "sim/snapshot.h"
#include "tests/support/recording_host.h"

namespace {

using cnet::sim::ErrorCode;
using cnet::sim::FaultKind;
using cnet::sim::FaultTrigger;
using cnet::test::AnswerFrame;
using cnet::test::RequestFrame;

std::string Text(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

// Passes the frame as one request and joins whatever comes back into a string, so silence reads as
// "". Segment delays are lost here, so FaultShapes calls Respond itself when it checks timing.
std::string Reply(cnet::sim::Simulator &sim, const std::string &frame) {
    const std::vector<uint8_t> bytes(frame.begin(), frame.end());
    const auto reply = sim.Respond(bytes).Bytes();
    return {reply.begin(), reply.end()};
}

// Inside this namespace the plain name Simulator means this fixture, so the class under test needs
// its full name. Each test gets a new fixture, so the counters and fault rules start fresh.
class Simulator : public ::testing::Test {
protected:
    cnet::sim::Simulator sim_;
    // Must stay declared after sim_: members are initialised in declaration order, and this
    // initialiser already calls into sim_.
    cnet::sim::PlcMemory &memory_ = sim_.AddStation(1);
};

TEST_F(Simulator, AnswersTheFourRequestKinds) {
    memory_.SetWord('D', 1234, 0x1234);
    memory_.SetWord('D', 1235, 0xABCD);
    // The request asks for 2 words from D 1234, and the answer gives 1 block of 04 bytes, four hex
    // digits a word. The check characters are spelled out rather than computed: the bytes from ACK
    // through ETX add up to 0x40A, whose low byte is 0A.
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01rSB08%DW0123402")),
              cnet::test::Wire("<ACK>01rSB01041234ABCD<ETX>0A"));

    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01wSB07%DW01000212AB00FF")),
              cnet::test::Wire("<ACK>01wSB<ETX>76"));
    EXPECT_EQ(memory_.Word('D', 100), 0x12AB);
    EXPECT_EQ(memory_.Word('D', 101), 0x00FF);

    // One block, a name of 08 characters, then 01 as the value to write. The next two checks show
    // that only the T contact is set and the C contact of the same number is not.
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01wSS0108%TX0000501")), AnswerFrame("<ACK>01wSS"));
    EXPECT_TRUE(memory_.Contact('T', 5));
    EXPECT_FALSE(memory_.Contact('C', 5));
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01rSS0108%TX00005")), AnswerFrame("<ACK>01rSS010101"));
    // Timer current values are another area than the contacts.
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01rSB08%TW0000501")), AnswerFrame("<ACK>01rSB01020000"));
}

TEST_F(Simulator, RefusesWithItsOwnCodes) {
    // The first case cuts off the two check characters and puts 00 in their place. The others are
    // framed normally and break one rule in the request. DW09999 with count 02 would reach address
    // 10000, one past the last, while DW10000 already starts there. The wSB case announces one
    // word but carries two hex digits where a word takes four.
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
    // The command is echoed in the refusal even when it is unknown, as with xSB and rSC, so each
    // case names the command its answer must carry.
    for (const auto &c : cases) {
        EXPECT_EQ(Reply(sim_, c.frame), Text(cnet::sim::NakAnswer(1, c.command, c.error)))
            << cnet::test::Named(c.frame);
    }
    // The loop above takes its expected text from NakAnswer, so this line fixes one refusal by its
    // literal characters. Without it, a wrong format in NakAnswer would go unnoticed there.
    EXPECT_EQ(Text(cnet::sim::NakAnswer(1, "rSB", ErrorCode::kBadBcc)), AnswerFrame("<NAK>01rSB0002"));
    EXPECT_EQ(sim_.stats().refused, std::size(cases));
}

TEST_F(Simulator, PlaysOnlyItsOwnStations) {
    // Station 2 does not exist yet, so its request is met with silence and not with a NAK. Both
    // this and the noise count as ignored.
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>02rSB08%DW0000001")), "");
    EXPECT_EQ(Reply(sim_, "noise"), "");
    // memory_ is used again after this second AddStation, so references handed out earlier have to
    // stay valid when stations are added.
    sim_.AddStation(2).SetWord('D', 0, 0x0202);
    memory_.SetWord('D', 0, 0x0101);
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>02rSB08%DW0000001")), AnswerFrame("<ACK>02rSB01020202"));
    EXPECT_EQ(Reply(sim_, RequestFrame("<ENQ>01rSB08%DW0000001")), AnswerFrame("<ACK>01rSB01020101"));
    // Still 2 after the last two requests, because an answered request does not count as ignored.
    EXPECT_EQ(sim_.stats().ignored, 2u);
}

TEST_F(Simulator, FaultsByRule) {
    const std::string request = RequestFrame("<ENQ>01rSB08%DW0000001");
    const std::string clean = AnswerFrame("<ACK>01rSB01020000");
    // Rules are tried in the order they were added and the first match wins. The fields are kind,
    // trigger, n, percent and delay in ms, so this one strikes requests 3, 6 and so on.
    sim_.faults().Add({FaultKind::kLate, FaultTrigger::kEveryNth, 3, 0, 0});
    sim_.faults().Add({FaultKind::kNoAnswer, FaultTrigger::kFromRequest, 5, 0, 0});
    EXPECT_EQ(Reply(sim_, request), clean);
    EXPECT_EQ(Reply(sim_, request), clean);
    EXPECT_EQ(Reply(sim_, request), "");             // held back
    EXPECT_EQ(Reply(sim_, request), clean + clean);  // and arrives with the next answer
    EXPECT_EQ(Reply(sim_, request), "");
    EXPECT_EQ(Reply(sim_, request), "");     // from request 5 on: rule 1 first at 6, late again
    EXPECT_EQ(Reply(sim_, request), clean);  // request 7: the late answer, then nothing
    // Late struck requests 3 and 6, no-answer 5 and 7. Request 6 matches both rules but counts
    // only for the one that won.
    EXPECT_EQ(sim_.faults().Count(FaultKind::kLate), 2u);
    EXPECT_EQ(sim_.faults().Count(FaultKind::kNoAnswer), 2u);
}

TEST_F(Simulator, FaultShapes) {
    const std::string request = RequestFrame("<ENQ>01rSB08%DW0000001");
    const std::string clean = AnswerFrame("<ACK>01rSB01020000");
    // Every call builds its own simulator, so nothing held back by one fault leaks into the next.
    // With n = 1 the very first request meets the rule, and the 40 ms matter only to kinds that
    // pause.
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
    // The length must match, so the difference found next lies in the content and not in a lost or
    // added byte.
    EXPECT_EQ(badBcc.size(), clean.size());
    EXPECT_NE(Text(badBcc), clean);
    // Index 10 is the first data digit: ACK is at 0, 01rSB at 1 to 5, the block count at 6 and 7,
    // the byte count at 8 and 9. It is '0' in the clean answer.
    EXPECT_EQ(reply(FaultKind::kBadDigit).Bytes()[10], '1');
    EXPECT_EQ(reply(FaultKind::kGarbageBefore).Bytes().size(), clean.size() + 3);
    const auto split = reply(FaultKind::kSplit);
    // ASSERT rather than EXPECT, because the next line indexes the second segment.
    ASSERT_EQ(split.segments.size(), 2u);
    EXPECT_EQ(split.segments[1].delayMs, 40u);
    EXPECT_EQ(split.Bytes().size(), clean.size());
    // The clean answer has 17 bytes, so 8 are left.
    EXPECT_EQ(reply(FaultKind::kTruncated).Bytes().size(), clean.size() / 2);
}

TEST(FaultPlan, RandomRulesRepeatWithTheSeed) {
    // Records which requests were hit, not just how many, so two runs are equal only if every hit
    // falls on the same request.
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
    // At 10 percent, 1000 draws should give about 100 hits. The seed is fixed, so the count cannot
    // vary from run to run.
    EXPECT_GT(hits, 50);
    EXPECT_LT(hits, 150);
}

TEST(RequestStream, CutsFramesOutOfTheLine) {
    const std::string first = RequestFrame("<ENQ>01rSB08%DW0000001");
    const std::string second = RequestFrame("<ENQ>02wSS0108%TX0000501");
    // Noise before, an ENQ that starts over, and a frame split across reads.
    const std::string line =
        "xx\x06" + first + "zz" + cnet::test::Wire("<ENQ>01rSB") + second + first.substr(0, 5);
    cnet::sim::RequestStream stream;
    std::vector<std::string> frames;
    for (char c : line) {
        if (auto frame = stream.Feed(static_cast<uint8_t>(c))) frames.push_back(Text(*frame));
    }
    // The last five bytes of the line are an unfinished frame. They stay inside the stream, and
    // the loop below completes them.
    EXPECT_EQ(frames, (std::vector<std::string>{first, second}));
    for (char c : first.substr(5)) {
        if (auto frame = stream.Feed(static_cast<uint8_t>(c))) frames.push_back(Text(*frame));
    }
    EXPECT_EQ(frames.back(), first);
    // 3 for "xx" and the 0x06, 2 for "zz", and 6 for the ENQ and 01rSB given up when the next ENQ
    // arrived.
    EXPECT_EQ(stream.dropped(), 3u + 2u + 6u);

    // A frame that never ends is dropped rather than grown without bound.
    cnet::sim::RequestStream endless;
    endless.Feed(0x05);
    for (size_t i = 0; i < 2 * cnet::sim::RequestStream::kMaxFrame; ++i) EXPECT_FALSE(endless.Feed('0'));
    EXPECT_GE(endless.dropped(), cnet::sim::RequestStream::kMaxFrame);
}

TEST(FaultRuleText, ReadsRulesAndRefusesWithTheExpectedForm) {
    cnet::sim::FaultRule rule;
    std::string error;
    ASSERT_TRUE(cnet::sim::ParseFaultRule("no-answer:every=10", rule, error)) << error;
    EXPECT_EQ(rule.kind, FaultKind::kNoAnswer);
    EXPECT_EQ(rule.trigger, FaultTrigger::kEveryNth);
    EXPECT_EQ(rule.n, 10u);
    ASSERT_TRUE(cnet::sim::ParseFaultRule("nak:rate=0.05", rule, error)) << error;
    EXPECT_EQ(rule.trigger, FaultTrigger::kRandom);
    // The text gives a fraction of 1 while the rule holds a percentage, so 0.05 becomes 5.0.
    EXPECT_DOUBLE_EQ(rule.percent, 5.0);
    ASSERT_TRUE(cnet::sim::ParseFaultRule("split:from=3,ms=80", rule, error)) << error;
    EXPECT_EQ(rule.trigger, FaultTrigger::kFromRequest);
    EXPECT_EQ(rule.delayMs, 80u);
    // Covers missing parts, unknown names, two triggers at once, no trigger at all and values out
    // of range. The later rate entries are forms that a lenient number parser such as strtod would
    // accept: hex, exponent, sign, leading space.
    for (const char *bad :
         {"", "nak", "nak:", "bogus:every=1", "nak:every=0", "nak:every=x", "nak:rate=1.5", "nak:rate=nan",
          "nak:every=2,rate=0.1", "nak:every=2,size=3", "nak:ms=5", "delay:every=1,ms=-1",
          "delay:every=1,ms=4294967295", "delay:every=1,ms=60001", "nak:rate=0x1p-1", "nak:rate=1e-1",
          "nak:rate=+0.5", "nak:rate=.", "nak:rate= 0.5"}) {
        // Cleared so that a message from the previous entry cannot satisfy the check below.
        error.clear();
        EXPECT_FALSE(cnet::sim::ParseFaultRule(bad, rule, error)) << bad;
        EXPECT_NE(error.find("expected"), std::string::npos) << bad << ": " << error;
    }
}

TEST(Snapshot, RoundTripsAndRefusesWholeDocuments) {
    cnet::sim::Simulator sim;
    sim.AddStation(1).SetWord('D', 100, 4660);
    sim.AddStation(7).SetContact('C', 9999, true);
    sim.Station(7)->SetWord('T', 0, 1);
    const std::string saved = cnet::sim::SaveSnapshot(sim);
    // Nothing was written to station 1's P area, and it is saved as an empty object rather than as
    // a list of zeros.
    EXPECT_NE(saved.find(R"("1":{"PW":{})"), std::string::npos) << saved;

    cnet::sim::Simulator loaded;
    std::string error;
    ASSERT_TRUE(cnet::sim::LoadSnapshot(loaded, saved, error)) << error;
    EXPECT_EQ(loaded.Station(1)->Word('D', 100), 4660);
    EXPECT_TRUE(loaded.Station(7)->Contact('C', 9999));
    EXPECT_EQ(loaded.Station(7)->Word('T', 0), 1);
    // Comparing the whole text also catches a stray station or value that the three reads above
    // would miss.
    EXPECT_EQ(cnet::sim::SaveSnapshot(loaded), saved);

    for (const char *bad :
         {"", "[]", "{}", R"({"stations":[]})", R"({"stations":{"256":{}}})",
          R"({"stations":{"1":{"ZW":{}}}})", R"({"stations":{"1":{"DW":{"10000":1}}}})",
          R"({"stations":{"1":{"DW":{"5":65536}}}})", R"({"stations":{"1":{"TX":{"5":2}}}})",
          R"({"stations":{"1":{"DW":{"5":"1"}}}})", R"({"stations":{"1":{"DW":{"5":1}},"2":5}})"}) {
        // The last entry has a valid station 1 before a bad station 2. Loading must leave out
        // station 1 as well, so nothing may be applied before the whole document has been checked.
        cnet::sim::Simulator untouched;
        error.clear();
        EXPECT_FALSE(cnet::sim::LoadSnapshot(untouched, bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
        EXPECT_TRUE(untouched.Stations().empty()) << bad << ": a refused snapshot changed the simulator";
    }
}

}  // namespace

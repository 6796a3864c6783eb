// The books of owed answers: answers that come whole, in pieces, two in one
// read, or never, and which frames they hold up.
#include "host/answer_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/cnet_text.h"

namespace {

using cnet::host::AnswerLedger;
using cnet::host::LedgerEntry;
using Bytes = std::vector<uint8_t>;

// ENQ/ACK, text, EOT/ETX and the check, as the line carries them.
Bytes Framed(uint8_t start, const std::string &text, uint8_t end) {
    const std::string whole = static_cast<char>(start) + text + static_cast<char>(end);
    Bytes b(whole.begin(), whole.end());
    const uint8_t check = cnet::protocol::BlockCheck(b);
    b.push_back(cnet::protocol::HexDigit(check >> 4));
    b.push_back(cnet::protocol::HexDigit(check));
    return b;
}

const Bytes kReadD0 = Framed(0x05, "01rSB08%DW0000001", 0x04);
const Bytes kReadD1 = Framed(0x05, "01rSB08%DW0000101", 0x04);
const Bytes kReadStation2 = Framed(0x05, "02rSB08%DW0000001", 0x04);
const Bytes kWriteD0 = Framed(0x05, "01wSB07%DW0000011234", 0x04);
const Bytes kAnswerD0 = Framed(0x06, "01rSB01021234", 0x03);
const Bytes kAnswerStation2 = Framed(0x06, "02rSB01021234", 0x03);
const Bytes kShortAck = Framed(0x06, "", 0x03);

constexpr double kWindow = 100;  // the first-byte wait of every frame here

class Ledger : public ::testing::Test {
protected:
    Ledger() { ledger.SetRecoveryMs(100); }
    void Send(const Bytes &frame, double at) { ledger.FrameSent(++sequence, frame, at, kWindow); }
    AnswerLedger ledger;
    uint64_t sequence = 0;
};

TEST_F(Ledger, AWholeAnswerPaysOffItsFrameAtOnceWhetherItComesInOneReadOrByteByByte) {
    Send(kReadD0, 0);
    ledger.Received(kAnswerD0, 5);
    EXPECT_EQ(ledger.owed(), 0u);
    EXPECT_FALSE(ledger.BlockedUntil(kReadD1, 6));

    Send(kReadD1, 10);
    for (size_t i = 0; i < kAnswerD0.size(); ++i) {
        EXPECT_EQ(ledger.owed(), 1u) << "before byte " << i;
        ledger.Received({&kAnswerD0[i], 1}, 12 + static_cast<double>(i));
    }
    EXPECT_EQ(ledger.owed(), 0u);
    const auto entries = ledger.TakeEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].sequence, 2u);
    EXPECT_DOUBLE_EQ(entries[1].latencyMs, 2);  // from the frame to the answer's first byte
    EXPECT_FALSE(entries[1].late);
}

TEST_F(Ledger, TwoAnswersInOneReadPayTwoFramesAndNoiseAroundThemIsDropped) {
    Send(kReadD0, 0);
    Send(kReadD0, 150);  // a retry: the first answer was late
    Bytes both{'x', 0x15};  // noise, and a NAK cut short by the next answer
    both.insert(both.end(), kAnswerD0.begin(), kAnswerD0.end());
    both.insert(both.end(), kAnswerD0.begin(), kAnswerD0.end());
    both.push_back('y');
    ledger.Received(both, 230);
    EXPECT_EQ(ledger.owed(), 0u);
    const auto entries = ledger.TakeEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sequence, 1u);  // the oldest first
    EXPECT_TRUE(entries[0].late);
    EXPECT_DOUBLE_EQ(entries[0].latencyMs, 230);
    EXPECT_FALSE(entries[1].late);
}

TEST_F(Ledger, AnOwedAnswerHoldsUpAnotherFrameOfItsStationUntilItComes) {
    Send(kReadD0, 0);  // its answer is not back yet
    // The same frame again is a retry: any of its answers is a right one.
    EXPECT_FALSE(ledger.BlockedUntil(kReadD0, 110));
    // Another frame, or another station's, is another matter.
    EXPECT_TRUE(ledger.BlockedUntil(kReadD1, 110));
    EXPECT_FALSE(ledger.BlockedUntil(kReadStation2, 110));
    // An answer from another station pays nothing of station 1's.
    ledger.Received(kAnswerStation2, 120);
    EXPECT_EQ(ledger.TakeEntries().at(0).kind, LedgerEntry::Kind::kExtra);
    EXPECT_TRUE(ledger.BlockedUntil(kReadD1, 130));
    ledger.Received(kAnswerD0, 140);
    EXPECT_FALSE(ledger.BlockedUntil(kReadD1, 141));
}

TEST_F(Ledger, ANewRequestIsNotARetryEvenWithTheSameBytes) {
    Send(kReadD0, 0);
    ledger.BeginRequest();
    EXPECT_TRUE(ledger.BlockedUntil(kReadD0, 110));
}

TEST_F(Ledger, AnAnswerThatNeverComesIsGivenUpAfterTheLatencyTheStationHasShown) {
    // Nothing known of the station: an answer may take ten first-byte waits.
    Send(kReadD0, 0);
    const auto unknown = ledger.BlockedUntil(kReadD1, 110);
    ASSERT_TRUE(unknown);
    EXPECT_DOUBLE_EQ(*unknown, 10 * kWindow + 100);
    EXPECT_FALSE(ledger.BlockedUntil(kReadD1, *unknown));
    EXPECT_EQ(ledger.owed(), 0u);

    // A station that answered within 5 ms: the wait, then the recovery interval.
    Send(kReadD0, 2000);
    ledger.Received(kAnswerD0, 2005);
    Send(kReadD1, 2010);
    const auto known = ledger.BlockedUntil(kReadD0, 2120);
    ASSERT_TRUE(known);
    EXPECT_DOUBLE_EQ(*known, 2010 + kWindow + 100);

    // One that answered 350 ms late is waited for twice that: a PLC that
    // falls behind answers later each time.
    Send(kReadD0, 3000);
    ledger.Received(kAnswerD0, 3350);
    Send(kReadD1, 4000);
    EXPECT_DOUBLE_EQ(*ledger.SlowestMs(1), 350);
    EXPECT_DOUBLE_EQ(*ledger.BlockedUntil(kReadD0, 4100), 4000 + 2 * 350 + 100);
}

TEST_F(Ledger, AnAnswerGivenUpForLostThatComesAfterAllIsNobodysAndPaysNoLaterFrame) {
    Send(kReadD0, 0);
    ledger.Received(kAnswerD0, 5);
    Send(kReadD1, 10);                   // lost: given up at 10 + 100 + 100
    Send(kReadD0, 300);                  // the next frame
    ledger.Received(kAnswerD0, 302);     // its own answer, not the lost one's
    const auto entries = ledger.TakeEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].sequence, 3u);
    EXPECT_EQ(ledger.owed(), 0u);
}

TEST_F(Ledger, TheShortAcknowledgementPaysAWriteOfAnyStationAndNeverARead) {
    Send(kReadD0, 0);
    ledger.Received(kShortAck, 5);
    EXPECT_EQ(ledger.TakeEntries().at(0).kind, LedgerEntry::Kind::kExtra);
    Send(kWriteD0, 10);
    ledger.Received(kShortAck, 15);
    const auto entries = ledger.TakeEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sequence, 2u);
    EXPECT_EQ(ledger.owed(), 1u);  // the read's answer is still owed
}

TEST_F(Ledger, AnAnswerWithAWrongCheckPaysNothing) {
    Send(kReadD0, 0);
    Bytes damaged = kAnswerD0;
    damaged[5] ^= 1;
    ledger.Received(damaged, 5);
    EXPECT_EQ(ledger.owed(), 1u);
    EXPECT_TRUE(ledger.TakeEntries().empty());
}

}  // namespace

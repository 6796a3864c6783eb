// Timed reception: the waits, the order of the log lines, and how an answer
// ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <vector>

#include "config/driver_settings.h"
#include "core/driver_context.h"
#include "tests/support/recording_host.h"
#include "transfer/transfer.h"

namespace {

using cnet::test::AnswerScript;
using cnet::test::AttemptScript;
using cnet::test::CallKind;
using cnet::test::RecordingHost;
using Formats = std::vector<std::string>;

struct WaitCase {
    int32_t baudRate, charTimeout, responseTimeout;
    int32_t firstByte, character;
};

TEST(ReceiveWaits, Table) {
    const WaitCase cases[] = {
        {9600, 0, 0, 0, 31},
        {19200, 0, 0, 0, 26},
        {115200, 0, 0, 0, 21},
        {4800, 0, 0, 0, 21},
        {1200, 0, 0, 0, 84},
        {9600, 5, 0, 0, 11},
        {9600, 50, 0, 0, 50},
        {115200, 1, 0, 0, 2},
        {9600, -3, -1, 0, 31},
        {9600, 0, 10, 31, 31},
        {9600, 0, 500, 500, 31},
        {9600, 80, 10, 80, 80},
        // No division by zero: rates of 0 or below count as 9600.
        {0, 0, 10, 31, 31},
        {-115200, 0, 0, 0, 31},
        {INT32_MAX, 0, 0, 0, 21},
    };
    for (const auto &c : cases) {
        const auto waits = cnet::transfer::ComputeReceiveWaits(c.baudRate, c.charTimeout, c.responseTimeout);
        EXPECT_EQ(waits.firstByte, c.firstByte)
            << c.baudRate << "/" << c.charTimeout << "/" << c.responseTimeout;
        EXPECT_EQ(waits.character, c.character)
            << c.baudRate << "/" << c.charTimeout << "/" << c.responseTimeout;
    }
}

class Reception : public ::testing::Test {
protected:
    int32_t Receive() {
        buffer_.fill(0xEE);
        return cnet::transfer::ReceiveSerialData(&host_.device(), buffer_.data(), host_.device().charTimeout,
                                       host_.device().responseTimeout);
    }
    // Starts an attempt the way the exchange does, so the host plays the next script.
    void Play(AttemptScript script) {
        host_.Then(std::move(script));
        host_.uart().Send(&host_.device(), nullptr, 0);
        host_.ClearCalls();
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto &call : host_.calls()) {
            if (call.kind == CallKind::kLog) lines.push_back(call.line);
        }
        return lines;
    }
    std::vector<int32_t> Waits() const {
        std::vector<int32_t> waits;
        for (const auto &call : host_.calls()) {
            if (call.kind == CallKind::kSetTimeParam) waits.push_back(call.value);
        }
        return waits;
    }

    RecordingHost host_;
    std::array<uint8_t, 256> buffer_{};
};

TEST_F(Reception, ShortAnswerNarratesEveryStep) {
    host_.device().responseTimeout = 100;
    Play(AnswerScript("abc"));
    EXPECT_EQ(Receive(), 3);
    EXPECT_EQ(std::string(buffer_.begin(), buffer_.begin() + 4), std::string("abc\0", 4));  // cleared first
    EXPECT_EQ(Waits(), (std::vector<int32_t>{100, 31}));
    EXPECT_EQ(host_.Count(CallKind::kRecv), 4);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "[ReceiveSerialData]", "[SetUartTimeParam]timeout 100", "[SetUartTimeParam End]",
                           "[selectReg ]", "[select is ok] 0 ,recvByteMax 256", "recv start", "recv end",
                           "[Commu_Device count 1]", "[selectReg ]", "[select is ok] 1 ,recvByteMax 255",
                           "[Commu_Device count 2]", "[selectReg ]", "[select is ok] 2 ,recvByteMax 254",
                           "[Commu_Device count 3]", "[selectReg ]", "[select is ok] 3 ,recvByteMax 253",
                           "read is failed", "[ReceiveSerialData if count]", "[ReceiveSerialData End]"}));
    // The format strings are the fixed texts, the values passed beside them.
    EXPECT_EQ(host_.LogFormats()[1], "[SetUartTimeParam]timeout %d");
    EXPECT_EQ(host_.LogFormats()[4], "[select is ok] %d ,recvByteMax %d");
    EXPECT_EQ(host_.LogFormats()[7], "[Commu_Device count %d]");
}

TEST_F(Reception, SilenceSetsOneWaitAndReceivesOnce) {
    Play(AttemptScript{});
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(Waits(), (std::vector<int32_t>{0}));
    EXPECT_EQ(host_.Count(CallKind::kRecv), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "[ReceiveSerialData]", "[SetUartTimeParam]timeout 0", "[SetUartTimeParam End]",
                           "[selectReg ]", "[select is ok] 0 ,recvByteMax 256", "recv start", "recv end",
                           "read is failed", "[ReceiveSerialData if count]", "[ReceiveSerialData End]"}));
}

TEST_F(Reception, StopsAtAFullBuffer) {
    Play(AnswerScript(std::string(300, 'z')));
    EXPECT_EQ(Receive(), 256);
    EXPECT_EQ(host_.Count(CallKind::kRecv), 256);
    const auto lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "read is failed"), 0);
    EXPECT_EQ(lines[lines.size() - 3], "[Commu_Device count 256]");
}

TEST_F(Reception, PortFailureAfterBytesIsAFailure) {
    Play(AnswerScript("12345", -1));
    EXPECT_EQ(Receive(), -1);
    EXPECT_EQ(host_.Count(CallKind::kRecv), 6);
}

TEST_F(Reception, MisbehavingRecvIsAPortFailure) {
    for (int32_t result : {2, 256, -2, INT32_MIN}) {
        AttemptScript script;
        script.recvResult = result;
        Play(script);
        EXPECT_EQ(Receive(), -1) << result;
        EXPECT_EQ(host_.Count(CallKind::kRecv), 1) << result;
    }
    host_.uart().Recv = nullptr;
    EXPECT_EQ(Receive(), -1);
    host_.device().uart = nullptr;
    EXPECT_EQ(Receive(), -1);
}

TEST_F(Reception, MissingSetTimeParamIsLoggedInItsPlace) {
    host_.uart().SetTimeParam = nullptr;
    Play(AnswerScript("ab"));
    EXPECT_EQ(Receive(), 2);
    const auto lines = Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"[ReceiveSerialData]", "[SetUartTimeParam]timeout 0",
                                        "Uart.SetTimeParam is null", "[SetUartTimeParam End]"}));
    EXPECT_EQ(lines[9], "Uart.SetTimeParam is null");  // in place of the character wait
    EXPECT_EQ(lines[10], "[selectReg ]");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Uart.SetTimeParam is null"), 2);
}

TEST_F(Reception, MissingLogSilencesOnly) {
    host_.uart().Log = nullptr;
    Play(AnswerScript("ab"));
    EXPECT_EQ(Receive(), 2);
    EXPECT_EQ(host_.Count(CallKind::kLog), 0);
    EXPECT_EQ(Waits().size(), 2u);
}

}  // namespace

namespace {

// With FrameEndDetect, reception stops at a complete answer.
class EarlyFrameEnd : public Reception {
protected:
    void SetUp() override {
        settings_.frameEndDetect = 1;
        context_.settings = &settings_;
        host_.device().driverContext = &context_;
    }
    cnet::config::DriverSettings settings_{};
    DriverContext context_{};
};

// A complete answer ends reception after one brief look for a byte behind it
// instead of the character wait.
TEST_F(EarlyFrameEnd, CompleteAnswerEndsAfterABriefLookBehindIt) {
    for (const std::string &answer :
         {cnet::test::AnswerFrame("<ACK>01rSB01041234ABCD"), cnet::test::AnswerFrame("<NAK>01rSB0004"),
          cnet::test::Wire("<ACK><ETX>09")}) {
        Play(AnswerScript(answer));
        EXPECT_EQ(Receive(), static_cast<int32_t>(answer.size())) << cnet::test::Named(answer);
        EXPECT_EQ(host_.Count(CallKind::kRecv), static_cast<int>(answer.size()) + 1);
        const auto waits = Waits();  // first byte, character, then the look behind
        ASSERT_EQ(waits.size(), 3u);
        EXPECT_GE(waits[2], 2);
        EXPECT_LT(waits[2], waits[1]) << cnet::test::Named(answer);
    }
}

// Every wait, the look behind an answer included, is given as the host's
// callback table has it: (device, 0, 0, wait, 0, 0).
TEST_F(EarlyFrameEnd, EveryWaitLeavesTheOtherArgumentsZero) {
    for (const int32_t baud : {9600, 115200, 921600}) {
        host_.device().baudRate = baud;
        host_.Reset();
        Play(AnswerScript(cnet::test::AnswerFrame("<ACK>01wSB")));
        Receive();
        int calls = 0;
        for (const auto &call : host_.calls()) {
            if (call.kind != CallKind::kSetTimeParam) continue;
            ++calls;
            EXPECT_EQ(call.extra, (std::array<int32_t, 4>{0, 0, 0, 0})) << baud;
        }
        EXPECT_EQ(calls, 3) << baud;
    }
}

// Bytes right behind a complete answer make it suspect: the whole run is
// received, and the check refuses it.
TEST_F(EarlyFrameEnd, BytesRightBehindTheAnswerAreReceivedWithIt) {
    const std::string answer = cnet::test::AnswerFrame("<ACK>01wSB");
    const std::string run = answer + cnet::test::AnswerFrame("<ACK>01wSB");
    Play(AnswerScript(run));
    EXPECT_EQ(Receive(), static_cast<int32_t>(run.size()));
    EXPECT_EQ(host_.Count(CallKind::kRecv), static_cast<int>(run.size()) + 1);
}

// After a failed attempt its late answer may come first: the next answer is
// received until the line falls silent.
TEST_F(EarlyFrameEnd, AfterAFailedAttemptTheAnswerIsReceivedToSilence) {
    context_.receiveToSilence = true;
    const std::string answer = cnet::test::AnswerFrame("<ACK>01wSB");
    Play(AnswerScript(answer));
    EXPECT_EQ(Receive(), static_cast<int32_t>(answer.size()));
    const auto waits = Waits();
    EXPECT_EQ(waits.size(), 2u);  // the first-byte wait and the character wait only
}

TEST_F(EarlyFrameEnd, IncompleteOrForeignBytesStillEndOnTheWait) {
    for (const std::string &bytes :
         {cnet::test::AnswerFrame("<ACK>01rSB0104").substr(0, 12),
          "x" + cnet::test::AnswerFrame("<ACK>01wSB"), cnet::test::Wire("<ACK><ETX>0")}) {
        Play(AnswerScript(bytes));
        EXPECT_EQ(Receive(), static_cast<int32_t>(bytes.size())) << cnet::test::Named(bytes);
        EXPECT_EQ(host_.Count(CallKind::kRecv), static_cast<int>(bytes.size()) + 1);
        const auto lines = Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "read is failed"), 1);
    }
}

TEST_F(EarlyFrameEnd, OtherValuesKeepTheDefault) {
    for (int32_t value : {0, 2, -1}) {
        settings_.frameEndDetect = value;
        const std::string answer = cnet::test::AnswerFrame("<ACK>01wSB");
        Play(AnswerScript(answer));
        EXPECT_EQ(Receive(), static_cast<int32_t>(answer.size()));
        EXPECT_EQ(host_.Count(CallKind::kRecv), static_cast<int>(answer.size()) + 1) << value;
    }
}

}  // namespace

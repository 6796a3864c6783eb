// The chunked exchange: frame plans, attempts by retryCount, and the codes
// that come out of a failed attempt.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <cnet_driver.h>
#include "core/driver_context.h"
#include "tests/support/device_setup.h"
#include "tests/support/recording_host.h"
#include "transfer/transfer.h"

namespace {

using cnet::test::AnswerFrame;
using cnet::test::AttemptScript;
using cnet::test::CallKind;
using cnet::test::RecordingHost;
using cnet::test::RequestFrame;
using cnet::test::Wire;

// Answers a word read with the bytes (2 * word address + j), a write with
// its acknowledgement: enough to see which frame carried which data.
std::vector<uint8_t> Respond(const std::vector<uint8_t> &frame) {
    // Works on fixed offsets in the frame: byte 0 is the control byte, 1 to 2 the station, 3 to 5
    // the command, and a read's five-digit address starts at 11. In 01rSB08%DW0010032 the four
    // digits at 12 give address 100 and the two at 16 give 0x32, so 50 words. A read address
    // needing its fifth digit would be misread here.
    const std::string f(frame.begin(), frame.end());
    std::string answer;
    if (f.substr(3, 3) == "rSB") {
        const int address = std::stoi(f.substr(12, 4));
        const int words = std::stoi(f.substr(16, 2), nullptr, 16);
        char head[16];
        // The answer repeats the station, then gives one block and its length in bytes, not words:
        // 50 words make 01rSB0164.
        std::snprintf(head, sizeof head, "<ACK>%srSB01%02X", f.substr(1, 2).c_str(), 2 * words);
        answer = head;
        for (int j = 0; j < 2 * words; ++j) {
            char hex[3];
            // The mask keeps each value to two hex digits; address 150 starts at 300 & 0xFF =
            // 0x2C.
            std::snprintf(hex, sizeof hex, "%02X", (2 * address + j) & 0xFF);
            answer += hex;
        }
    } else {
        answer = "<ACK>" + f.substr(1, 2) + f.substr(3, 3);
    }
    const std::string bytes = AnswerFrame(answer);
    return {bytes.begin(), bytes.end()};
}

// If SetUp fails, gtest skips the test body, so context() is not reached without a driverContext.
// TearDown still runs, and host_, which holds the device, outlives it.
class Exchange : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cnet::test::InitWithDocument(device(), "{}"), DRV_OK); }
    void TearDown() override { ExitDevice(&device()); }

    CommDevice &device() { return host_.device(); }
    DriverContext &context() { return *device().driverContext; }

    // Runs a transfer and checks what every way out must leave behind.
    int32_t Transfer(RegInfo &request, uint8_t operation, uint16_t frameSize, int32_t refusal = DRV_OK) {
        RegInfo saved = request;
        // TransferRequest is not handed the request or the operation; it finds both in the
        // context, so they must be set before the call.
        context().request = &request;
        context().operation = operation;
        const int32_t result = cnet::transfer::TransferRequest(&device(), frameSize, refusal);
        EXPECT_EQ(context().request, &request);
        // The attempt counter must be back at zero after failures too, not only after an accepted
        // answer.
        EXPECT_EQ(context().attempt, 0);
        // Only the RegInfo itself is compared. The buffer it points to is shared with the copy, so
        // a read may fill it without failing this check.
        EXPECT_EQ(std::memcmp(&saved, &request, sizeof request), 0) << "the caller's request was written";
        return result;
    }
    // Each attempt first makes a ready send without data, which Frames() leaves out. Sends minus
    // frames therefore counts attempts, including one refused at the ready send: three silent
    // attempts make 6 sends and 3 frames, so 3.
    int Attempts() const { return host_.Count(CallKind::kSend) - static_cast<int>(host_.Frames().size()); }

    RecordingHost host_;
};

const std::string kWriteAck = AnswerFrame("<ACK>01wSB");
const std::string kNak = AnswerFrame("<NAK>01wSB0004");

// One row of the retry table: scripts are used up one per attempt, and an attempt beyond the last
// script meets silence. The result and attempts fields are what the transfer must give.
struct AttemptCase {
    const char *name;
    int32_t retryCount;
    std::vector<AttemptScript> scripts;
    int32_t result;
    int attempts;
};

AttemptScript Answer(const std::string &text) { return cnet::test::AnswerScript(text); }
AttemptScript Silence() { return AttemptScript{}; }

TEST_F(Exchange, AttemptsByRetryCount) {
    AttemptScript refusedReady;
    refusedReady.readyResult = 1;
    AttemptScript refusedFrame;
    refusedFrame.frameResult = -1;
    // A positive count below the frame's length is told apart from a refusal: 5 ends in
    // DRV_ERR_SEND_COUNT, -1 in DRV_ERR_SEND.
    AttemptScript shortFrame;
    shortFrame.frameResult = 5;
    // The port fails after part of an answer has arrived, which counts as a bad response and not
    // as silence.
    AttemptScript failedPort = cnet::test::AnswerScript(Wire("<ACK>0"), -1);

    // The last attempt decides the code: a rejection followed by silence is DRV_ERR_NO_RESPONSE,
    // the reverse DRV_ERR_RESPONSE. retryCount is the total number of attempts, not the extra
    // ones; 0 still gives one, a negative value fails before any send, and large values are capped
    // at 255.
    const AttemptCase cases[] = {
        {"answer on the third of three", 3, {Silence(), Silence(), Answer(kWriteAck)}, DRV_OK, 3},
        {"silence", 3, {}, DRV_ERR_NO_RESPONSE, 3},
        {"rejected then silence", 2, {Answer(kNak), Silence()}, DRV_ERR_NO_RESPONSE, 2},
        {"silence then rejected", 2, {Silence(), Answer(kNak)}, DRV_ERR_RESPONSE, 2},
        {"accepted clears earlier failures", 2, {Answer(kNak), Answer(kWriteAck)}, DRV_OK, 2},
        {"retryCount 0", 0, {}, DRV_ERR_NO_RESPONSE, 1},
        {"retryCount 1", 1, {}, DRV_ERR_NO_RESPONSE, 1},
        {"retryCount -1", -1, {}, DRV_ERR_RETRY, 0},
        {"retryCount 1000 stops at 255", 1000, {}, DRV_ERR_NO_RESPONSE, 255},
        {"ready send refused", 1, {refusedReady}, DRV_ERR_SEND, 1},
        {"frame send refused", 1, {refusedFrame}, DRV_ERR_SEND, 1},
        {"frame send short", 1, {shortFrame}, DRV_ERR_SEND_COUNT, 1},
        {"port failure", 1, {failedPort}, DRV_ERR_RESPONSE, 1},
        {"refusals are retried", 3, {refusedReady, shortFrame, Answer(kWriteAck)}, DRV_OK, 3},
    };
    for (const auto &c : cases) {
        // Without the reset, Attempts() would also count the sends of earlier rows.
        host_.Reset();
        for (const auto &script : c.scripts) host_.Then(script);
        device().retryCount = c.retryCount;
        uint8_t data[2] = {1, 2};
        RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, 2, 10, 0, data, 2};
        // Two bytes fit in one frame, so the attempts counted all belong to that frame.
        EXPECT_EQ(Transfer(request, cnet::core::kWrite, 236), c.result) << c.name;
        EXPECT_EQ(Attempts(), c.attempts) << c.name;
    }
}

TEST_F(Exchange, OneAttemptCallsInOrder) {
    device().sendDelay = 7;
    device().retryCount = 2;
    host_.ThenSilence();
    host_.ThenAnswer(kWriteAck);
    uint8_t data[2] = {0x12, 0x34};
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, 2, 10, 0, data, 2};
    ASSERT_EQ(Transfer(request, cnet::core::kWrite, 236), DRV_OK);

    std::vector<CallKind> kinds;
    for (const auto &call : host_.calls()) {
        // Log calls may fall between the others and are no part of the order under test.
        if (call.kind != CallKind::kLog) kinds.push_back(call.kind);
    }
    using K = CallKind;
    // The two sends are the ready send and the frame. One Recv without a byte is enough to end the
    // attempt.
    const std::vector<CallKind> silentAttempt{K::kDelay, K::kSend, K::kSend, K::kSetTimeParam, K::kRecv};
    std::vector<CallKind> expected = silentAttempt;
    // The second SetTimeParam comes once the first byte is in. For an answer of n bytes, one Recv
    // takes that byte, n - 1 take the rest and one more finds the line quiet, hence n calls after
    // the change.
    expected.insert(expected.end(),
                    {K::kDelay, K::kSend, K::kSend, K::kSetTimeParam, K::kRecv, K::kSetTimeParam});
    expected.insert(expected.end(), kWriteAck.size(),
                    K::kRecv);  // the rest of the answer, then the wait passes
    EXPECT_EQ(kinds, expected);

    const auto &calls = host_.calls();
    EXPECT_EQ(calls[0].value, 7);  // Delay gets sendDelay
    EXPECT_TRUE(calls[1].nullData);
    EXPECT_EQ(calls[1].value, 0);
    // The retry sends the same frame again. In it 07 is the length of %DW0010, 01 the number of
    // words and 1234 the data in the caller's byte order.
    EXPECT_EQ(host_.Frames(), (std::vector<std::string>(2, RequestFrame("<ENQ>01wSB07%DW0010011234"))));
}

TEST_F(Exchange, NoDelayWithoutSendDelayOrDelayCallback) {
    uint8_t data[2] = {};
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, 2, 10, 0, data, 2};
    host_.ThenAnswer(kWriteAck);
    EXPECT_EQ(Transfer(request, cnet::core::kWrite, 236), DRV_OK);
    EXPECT_EQ(host_.Count(CallKind::kDelay), 0);

    // Now a delay is asked for but the host has no callback for it; the transfer must skip the
    // wait and go on.
    device().sendDelay = 5;
    host_.uart().Delay = nullptr;
    host_.ThenAnswer(kWriteAck);
    EXPECT_EQ(Transfer(request, cnet::core::kWrite, 236), DRV_OK);
}

TEST_F(Exchange, MissingHostFailsTheAttempt) {
    uint8_t data[2] = {};
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, 2, 10, 0, data, 2};
    // The host loses its parts one after another and nothing is restored. Without Recv the frame
    // still goes out, so the failure is one of response; once Send is gone too, the attempt ends
    // earlier with a send error.
    host_.uart().Recv = nullptr;
    EXPECT_EQ(Transfer(request, cnet::core::kRead, 240), DRV_ERR_RESPONSE);
    host_.uart().Send = nullptr;
    EXPECT_EQ(Transfer(request, cnet::core::kRead, 240), DRV_ERR_SEND);
    device().uart = nullptr;
    EXPECT_EQ(Transfer(request, cnet::core::kRead, 240), DRV_ERR_SEND);
}

TEST_F(Exchange, ReadOfTwoHundredFiftyBytesInFramesOfHundred) {
    host_.SetResponder(Respond);
    std::vector<uint8_t> data(250, 0xEE);
    // The count is in bytes: 250 bytes are 125 words, sent as 50, 50 and 25 (hex 32, 32, 19) from
    // addresses 100, 150 and 200.
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, 250, 100, 0, data.data(), 250};
    ASSERT_EQ(Transfer(request, cnet::core::kRead, 100), DRV_OK);
    EXPECT_EQ(host_.Frames(), (std::vector<std::string>{RequestFrame("<ENQ>01rSB08%DW0010032"),
                                                        RequestFrame("<ENQ>01rSB08%DW0015032"),
                                                        RequestFrame("<ENQ>01rSB08%DW0020019")}));
    // The pattern runs on across frame borders only if each frame's data lands right behind the
    // last: data[100] is the first byte of address 150, 300 & 0xFF = 44, and 200 + 100 gives the
    // same.
    for (size_t k = 0; k < data.size(); ++k) ASSERT_EQ(data[k], (200 + k) & 0xFF) << k;
}

TEST_F(Exchange, FailingSecondFrameEndsTheTransfer) {
    std::vector<uint8_t> data(250, 0xEE);
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, 250, 100, 0, data.data(), 250};
    int frames = 0;  // the first frame is answered, the line then goes quiet
    host_.SetResponder([&frames](const std::vector<uint8_t> &frame) {
        return ++frames == 1 ? Respond(frame) : std::vector<uint8_t>{};
    });
    device().retryCount = 2;
    EXPECT_EQ(Transfer(request, cnet::core::kRead, 100), DRV_ERR_NO_RESPONSE);
    EXPECT_EQ(host_.Frames().size(), 3u);  // frame 1 once, frame 2 twice, no frame 3
    // Data of a finished frame stays in the caller's buffer when a later frame fails; the bytes
    // from 100 on keep their fill value.
    EXPECT_EQ(data[0], 200);
    EXPECT_EQ(data[99], (200 + 99) & 0xFF);
    EXPECT_EQ(data[100], 0xEE);
}

TEST_F(Exchange, ContactWriteOfTwentyBitsInFramesOfTwoBytes) {
    host_.SetResponder(Respond);
    uint8_t data[3] = {0x00, 0xFF, 0x01};
    // For bit access the count is in bits while the frame size stays in bytes, so 2 bytes hold 16
    // bits and 20 bits split into 16 and 4.
    RegInfo request{1, CNET_AREA_T_CONTACT, CNET_ACCESS_BIT, 20, 5, 0, data, 3};
    ASSERT_EQ(Transfer(request, cnet::core::kWrite, 2), DRV_OK);
    const auto frames = host_.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].substr(11, 9), "TX0000500");  // 16 bits at 5: first byte 0x00
    EXPECT_EQ(frames[1].substr(11, 9), "TX0002101");  // 4 bits at 5 + 16: first byte 0x01
}

TEST_F(Exchange, NothingIsSentForCountZeroOrABadFrame) {
    uint8_t data[4] = {};
    // A count of zero is a success, not an error. Below it, 3 bytes do not make whole words, and
    // 11 is not an area that word access accepts.
    RegInfo empty{1, CNET_AREA_D, CNET_ACCESS_WORD, 0, 10, 0, data, 4};
    EXPECT_EQ(Transfer(empty, cnet::core::kRead, 240), DRV_OK);
    RegInfo odd{1, CNET_AREA_D, CNET_ACCESS_WORD, 3, 10, 0, data, 4};
    EXPECT_EQ(Transfer(odd, cnet::core::kRead, 240), DRV_ERR_LENGTH);
    RegInfo area{1, 11, CNET_ACCESS_WORD, 2, 10, 0, data, 4};
    EXPECT_EQ(Transfer(area, cnet::core::kRead, 240), DRV_ERR_REG_TYPE);
    EXPECT_EQ(host_.Count(CallKind::kSend), 0);
}

TEST_F(Exchange, FrameSizesStayWithinTheBuffers) {
    host_.SetResponder(Respond);
    std::vector<uint8_t> data(240);
    // The frame size passed in is only an upper bound: 240 bytes would fit it at once, yet they go
    // out as two frames of 60 words.
    RegInfo read{1, CNET_AREA_D, CNET_ACCESS_WORD, 240, 0, 0, data.data(), 240};
    ASSERT_EQ(Transfer(read, cnet::core::kRead, 240), DRV_OK);
    RegInfo write{1, CNET_AREA_D, CNET_ACCESS_WORD, 236, 0, 0, data.data(), 236};
    ASSERT_EQ(Transfer(write, cnet::core::kWrite, 236), DRV_OK);
    const auto frames = host_.Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].substr(12, 6), "00003C");  // 60 words
    EXPECT_EQ(frames[1].substr(12, 6), "00603C");
    // Write addresses have four digits and read addresses five, so the same fields start at 11
    // here and at 12 above.
    EXPECT_EQ(frames[2].substr(11, 6), "00003B");  // 59 words, 256 bytes
    // 59 words are 236 hex digits; with 17 characters before them and 3 after, the frame is
    // exactly 256 bytes.
    EXPECT_EQ(frames[2].size(), 256u);
    EXPECT_EQ(frames[3].substr(11, 6), "00593B");
}

// Runs past the address field, and requests the caller refuses, end where
// the first frame would go out: after its build and the attempt limit.
TEST_F(Exchange, RequestsLeavingTheAddressRangeSendNothing) {
    host_.SetResponder(Respond);
    std::vector<uint8_t> data(40);
    // The rows fix which error wins when several apply: first the frame build (area, whole words),
    // then the attempt limit, then the caller's refusal, and last the address range. So 9981 with
    // retryCount -1 gives DRV_ERR_RETRY, and with a refusal of DRV_ERR_ORDER it gives that code.
    struct {
        int16_t accessKind;
        uint16_t regType, count;
        int32_t address, result;
        int32_t retryCount = 1;
        int32_t refusal = DRV_OK;
    } cases[] = {
        {CNET_ACCESS_WORD, CNET_AREA_D, 40, 9980, DRV_OK},  // words 9980 to 9999
        {CNET_ACCESS_WORD, CNET_AREA_D, 40, 9981, DRV_ERR_LENGTH},
        {CNET_ACCESS_WORD, CNET_AREA_D, 2, -1, DRV_ERR_LENGTH},
        {CNET_ACCESS_BIT, CNET_AREA_C_CONTACT, 1, 9999, DRV_OK},
        {CNET_ACCESS_BIT, CNET_AREA_C_CONTACT, 2, 9999, DRV_OK},  // one frame, naming 9999
        {CNET_ACCESS_BIT, CNET_AREA_C_CONTACT, 1, 10000, DRV_ERR_LENGTH},
        {CNET_ACCESS_WORD, CNET_AREA_D, 40, 9981, DRV_ERR_RETRY, -1},
        {CNET_ACCESS_WORD, CNET_AREA_D, 40, 9981, DRV_ERR_LENGTH, 3},
        // The caller's refusal, on a request the line would serve.
        {CNET_ACCESS_WORD, CNET_AREA_D, 40, 0, DRV_ERR_LENGTH, 3, DRV_ERR_LENGTH},
        {CNET_ACCESS_WORD, CNET_AREA_D, 40, 0, DRV_ERR_RETRY, -1, DRV_ERR_LENGTH},
        {CNET_ACCESS_WORD, 11, 40, 0, DRV_ERR_REG_TYPE, 1, DRV_ERR_LENGTH},
        {CNET_ACCESS_WORD, CNET_AREA_D, 3, 0, DRV_ERR_LENGTH, -1, DRV_ERR_ORDER},  // the build refuses first
        {CNET_ACCESS_WORD, CNET_AREA_D, 40, 9981, DRV_ERR_ORDER, 1, DRV_ERR_ORDER},
    };
    // With a delay set, the check for no Delay call below means something; at 0 there would be
    // none anyway.
    device().sendDelay = 5;
    for (const auto &c : cases) {
        host_.Reset();
        device().retryCount = c.retryCount;
        RegInfo request{1, c.regType, c.accessKind, c.count, c.address, 0, data.data(), 40};
        // Frames of 20 bytes hold 10 words. From 9981 the first frame would end at 9990 and only
        // the second would reach 10000, yet nothing may be sent: the whole run is judged before
        // its first frame.
        EXPECT_EQ(Transfer(request, cnet::core::kWrite, 20, c.refusal), c.result) << c.address;
        if (c.result != DRV_OK) {
            EXPECT_EQ(host_.Count(CallKind::kSend), 0) << c.address;
            EXPECT_EQ(host_.Count(CallKind::kDelay), 0) << c.address;
        }
    }
}

}  // namespace

// Request frames byte for byte, and the check of the PLC's answers.
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <cnet_driver.h>
#include "protocol/cnet_text.h"
#include "tests/support/recording_host.h"

namespace {

using cnet::protocol::EncodeRequest;
using cnet::protocol::kMaxFrame;
using cnet::test::AnswerFrame;
using cnet::test::Wire;

// One call of the encoder and what must come of it. The operation is 0 for a read and 1 for a
// write, and data holds the bytes that a write sends.
struct RequestCase {
    const char *name;
    RegInfo request;
    uint8_t operation;
    std::vector<uint8_t> data;
    int32_t result;
    std::string frame;  // as Wire() reads it; empty when refused
};

// Calls the encoder on copies, since a case is constant and the request needs a pointer to its
// data. The length starts as 0xBEEF, so a refused request that touches it is noticed. The frame
// comes back only on success and is cut to the length reported.
std::string Encode(const RequestCase &c, int32_t &result, uint16_t &length) {
    std::array<uint8_t, kMaxFrame> out{};
    RegInfo request = c.request;
    std::vector<uint8_t> data = c.data;
    request.data = data.data();
    length = 0xBEEF;
    result = EncodeRequest(request, c.operation, out, length);
    return result == DRV_OK ? std::string(out.begin(), out.begin() + length) : std::string();
}

// Fills in what differs between the cases. The count is in bytes also for words, so 4 means two
// words. The data pointer is left null here; Encode() sets it on its own copy.
RegInfo Req(int16_t station, uint16_t regType, int16_t accessKind, uint16_t count, int32_t address) {
    return RegInfo{station, regType, accessKind, count, address, 0, nullptr, 1};
}

TEST(RequestFrame, Table) {
    const std::vector<uint8_t> four{0x12, 0xAB, 0x00, 0xFF};
    // In "word read", 01 is the station, 08 the length of the name %DW01234 and 02 the count in
    // words. The check digits are the low byte of the sum from ENQ to EOT: 1013 is 0x3F5, hence
    // F5. A contact frame has no count, and a nonzero byte such as 0x02 or 0x80 is written as 01.
    // Accepted cases with an empty frame check the result alone.
    const RequestCase cases[] = {
        {"word read", Req(1, 6, 4, 4, 1234), 0, {}, DRV_OK, "<ENQ>01rSB08%DW0123402<EOT>F5"},
        {"bit read", Req(0, 4, 1, 1, 5), 0, {0}, DRV_OK, "<ENQ>00rSS0108%TX00005<EOT>10"},
        {"word write", Req(1, 6, 4, 4, 100), 1, four, DRV_OK, "<ENQ>01wSB07%DW01000212AB00FF<EOT>92"},
        {"bit write", Req(1, 4, 1, 1, 5), 1, {0x02}, DRV_OK, "<ENQ>01wSS0108%TX0000501<EOT>77"},
        {"bit write of 8 carries one value",
         Req(1, 4, 1, 8, 5),
         1,
         {0x80},
         DRV_OK,
         "<ENQ>01wSS0108%TX0000501<EOT>77"},
        {"bit write of zero", Req(1, 5, 1, 1, 5), 1, {0x00}, DRV_OK, ""},
        {"timer values are T", Req(0, 7, 4, 2, 5), 0, {}, DRV_OK, ""},
        {"contacts as words are TW0", Req(0, 4, 4, 2, 5), 0, {}, DRV_OK, ""},
        {"access kind 7 is word access", Req(0, 8, 7, 2, 5), 0, {}, DRV_OK, ""},
        {"station keeps low 8 bits", Req(0x1FF, 6, 4, 2, 0), 0, {}, DRV_OK, ""},
        {"count 240 read", Req(1, 6, 4, 240, 0), 0, {}, DRV_OK, ""},
        // Refusals, in the order the checks run.
        {"word count 0", Req(1, 6, 4, 0, 0), 0, {}, DRV_ERR_LENGTH, ""},
        {"word count 1", Req(1, 6, 4, 1, 0), 0, {}, DRV_ERR_LENGTH, ""},
        {"word count 3", Req(1, 6, 4, 3, 0), 0, {}, DRV_ERR_LENGTH, ""},
        {"bit count 0", Req(1, 4, 1, 0, 0), 0, {}, DRV_ERR_LENGTH, ""},
        {"regType 11", Req(1, 11, 4, 2, 0), 0, {}, DRV_ERR_REG_TYPE, ""},
        {"count before regType", Req(1, 11, 4, 3, 0), 0, {}, DRV_ERR_LENGTH, ""},
        {"operation 2", Req(1, 6, 4, 2, 0), 2, {}, DRV_ERR_OPERATION, ""},
        {"bit read of 2", Req(1, 4, 1, 2, 0), 0, {0}, DRV_ERR_LENGTH, ""},
        {"bit frame for D", Req(1, 6, 1, 1, 0), 0, {0}, DRV_ERR_REG_TYPE, ""},
        {"address -1", Req(1, 6, 4, 2, -1), 0, {}, DRV_ERR_LENGTH, ""},
        {"address 10000", Req(1, 4, 1, 1, 10000), 1, {1}, DRV_ERR_LENGTH, ""},
        {"write of 120 bytes", Req(1, 6, 4, 120, 0), 1, std::vector<uint8_t>(120), DRV_ERR_LENGTH, ""},
    };
    for (const auto &c : cases) {
        int32_t result;
        uint16_t length;
        const std::string frame = Encode(c, result, length);
        EXPECT_EQ(result, c.result) << c.name;
        if (c.result != DRV_OK) {
            EXPECT_EQ(length, 0xBEEF) << c.name << ": length changed by a refused frame";
        } else if (!c.frame.empty()) {
            // Compared whole, so a fault in the framing or the check digits shows as well as one
            // in a field.
            EXPECT_EQ(frame, Wire(c.frame)) << c.name;
        }
    }
}

TEST(RequestFrame, FieldsOfTheOtherFrames) {
    // Fields are picked out by position: byte 0 is the ENQ, the station is at 1, the command at 3
    // and the type at 4. In a word frame the name's length is at 6 and its % at 8. A contact frame
    // has two more characters before the length, which moves the % to 10.
    auto frame = [](RegInfo r, uint8_t op, std::vector<uint8_t> data = {0}) {
        int32_t result;
        uint16_t length;
        return Encode({"", r, op, std::move(data), DRV_OK, ""}, result, length);
    };
    EXPECT_EQ(frame(Req(0, 7, 4, 2, 5), 0).substr(1, 16), "00rSB08%TW000050");
    EXPECT_EQ(frame(Req(0, 4, 4, 2, 5), 0).substr(8, 4), "%TW0");
    EXPECT_EQ(frame(Req(0, 8, 7, 2, 5), 0).substr(8, 4), "%CW0");
    // 0x1FF keeps its low 8 bits, 0xFF.
    EXPECT_EQ(frame(Req(0x1FF, 6, 4, 2, 0), 0).substr(1, 2), "FF");
    // The name without its %, then the value: a zero byte is sent as 00.
    EXPECT_EQ(frame(Req(1, 5, 1, 1, 5), 1, {0}).substr(11, 9), "CX0000500");
    const std::string big = frame(Req(1, 6, 4, 240, 0), 0);
    // A read carries only the count and no data, so it stays at 21 bytes however much it asks for.
    // 240 bytes are 120 words, 0x78.
    EXPECT_EQ(big.size(), 21u);
    EXPECT_EQ(big.substr(16, 2), "78");
}

TEST(RequestFrame, LargestWriteFillsTheBufferExactly) {
    // 118 bytes make 236 hex digits; with 17 characters before them, the EOT and two check digits
    // that is exactly 256. Two bytes more would need 260, which is why the table above has 120
    // refused.
    std::vector<uint8_t> data(118);
    // Neighbouring bytes differ, so data that is shifted or repeated does not pass.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    int32_t result;
    uint16_t length;
    const std::string frame = Encode({"", Req(2, 6, 4, 118, 9999), 1, data, DRV_OK, ""}, result, length);
    ASSERT_EQ(result, DRV_OK);
    EXPECT_EQ(length, 256);
    // A write names its address with four digits where a read uses five, hence the length 07. 118
    // bytes are 59 words, 0x3B.
    EXPECT_EQ(frame.substr(0, 17), Wire("<ENQ>02wSB07%DW99993B"));
    EXPECT_EQ(frame.substr(17 + 2 * 117, 2), "33");  // 117 * 7 = 0x333
    EXPECT_EQ(frame[253], 0x04);
    // The check covers the 254 bytes from ENQ to EOT, both included; its own two digits follow at
    // 254 and 255.
    const auto bcc = cnet::protocol::BlockCheck({reinterpret_cast<const uint8_t *>(frame.data()), 254});
    EXPECT_EQ(frame.substr(254),
              std::string({char(cnet::protocol::HexDigit(bcc >> 4)), char(cnet::protocol::HexDigit(bcc))}));
}

// An answer, the request it is held against and the outcome. The station comes last and defaults
// to 1, so only cases about other stations have to name one.
struct AnswerCase {
    const char *name;
    std::string answer;
    uint8_t operation;
    int16_t accessKind;
    uint16_t count;
    int32_t result;
    std::vector<uint8_t> data;  // what the buffer holds afterwards (empty: untouched)
    int16_t station = 1;        // the request's
};

TEST(ResponseCheck, Table) {
    const std::string wordRead = Wire("<ACK>01rSB01041234ABCD<ETX>0A");
    std::string lowerBcc = wordRead;
    // Byte 20 is the last of the 21, the A of the check digits "0A".
    lowerBcc[20] = 'a';
    // Wire() takes the bytes as they are written, for cases whose ETX or check digits matter;
    // AnswerFrame() adds both, so that such a case fails or passes on its content alone. In the
    // case with a G, the pair G2 reads as 02 and the answer is still accepted.
    const AnswerCase cases[] = {
        {"word read example", wordRead, 0, 4, 4, DRV_OK, {0x12, 0x34, 0xAB, 0xCD}},
        {"write example", Wire("<ACK>01wSB<ETX>76"), 1, 4, 4, DRV_OK, {}},
        {"shortest write answer", Wire("<ACK><ETX>09"), 1, 4, 2, DRV_OK, {}},
        {"any nonzero operation is a write", Wire("<ACK><ETX>09"), 7, 4, 2, DRV_OK, {}},
        {"lower-case data", AnswerFrame("<ACK>01rSB01041234abcd"), 0, 4, 4, DRV_OK, {0x12, 0x34, 0xAB, 0xCD}},
        {"lower-case BCC", lowerBcc, 0, 4, 4, DRV_OK, {0x12, 0x34, 0xAB, 0xCD}},
        {"non-hex reads as 0",
         AnswerFrame("<ACK>01rSB0104G234ABCD"),
         0,
         4,
         4,
         DRV_OK,
         {0x02, 0x34, 0xAB, 0xCD}},
        {"extra data before ETX",
         AnswerFrame("<ACK>01rSB01041234ABCDEEFF"),
         0,
         4,
         4,
         DRV_OK,
         {0x12, 0x34, 0xAB, 0xCD}},
        {"bit read", AnswerFrame("<ACK>01rSS0101A5"), 0, 1, 1, DRV_OK, {0xA5}},
        // Every fault is the one code, and the buffer stays as it was.
        {"NAK", AnswerFrame("<NAK>01rSB01041234ABCD"), 0, 4, 4, DRV_ERR_RESPONSE, {}},
        {"wrong first byte", AnswerFrame("x01rSB01041234ABCD"), 0, 4, 4, DRV_ERR_RESPONSE, {}},
        {"missing ETX", Wire("<ACK>01rSB01041234ABCDx0A"), 0, 4, 4, DRV_ERR_RESPONSE, {}},
        {"BCC mismatch", Wire("<ACK>01rSB01041234ABCD<ETX>0B"), 0, 4, 4, DRV_ERR_RESPONSE, {}},
        {"byte after BCC", wordRead + "0", 0, 4, 4, DRV_ERR_RESPONSE, {}},
        {"count does not match", AnswerFrame("<ACK>01rSB01041234ABCD"), 0, 4, 6, DRV_ERR_RESPONSE, {}},
        {"too short for its count", AnswerFrame("<ACK>01rSB01041234AB"), 0, 4, 4, DRV_ERR_RESPONSE, {}},
        {"no room for the count", AnswerFrame("<ACK>01rSB01"), 0, 4, 4, DRV_ERR_RESPONSE, {}},
        {"bit read count 2", AnswerFrame("<ACK>01rSS0102A5A5"), 0, 1, 1, DRV_ERR_RESPONSE, {}},
        {"write NAK", AnswerFrame("<NAK>01wSB"), 1, 4, 2, DRV_ERR_RESPONSE, {}},
        {"a read's answer does not acknowledge a write",
         AnswerFrame("<ACK>01rSB01041234ABCD"),
         1,
         4,
         4,
         DRV_ERR_RESPONSE,
         {}},
        {"nor in upper case", AnswerFrame("<ACK>01RSB"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        // An answer that names another station, command or type belongs to
        // another request: a late answer, or another station's.
        {"another station's read", AnswerFrame("<ACK>02rSB01041234ABCD"), 0, 4, 4, DRV_ERR_RESPONSE, {}},
        {"another station's write", AnswerFrame("<ACK>02wSB"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        {"a write's answer to a read", AnswerFrame("<ACK>01wSB01041234ABCD"), 0, 4, 4, DRV_ERR_RESPONSE, {}},
        {"a contact read's answer to a word read", AnswerFrame("<ACK>01rSS0104123A"), 0, 4, 4,
         DRV_ERR_RESPONSE, {}},
        {"a word read's answer to a contact read", AnswerFrame("<ACK>01rSB0101A5"), 0, 1, 1, DRV_ERR_RESPONSE,
         {}},
        {"a contact write's answer to a word write", AnswerFrame("<ACK>01wSS"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        // The station reads as every hex field does: a character that is no
        // hex digit as 0, either case.
        {"station 0G reads as 00, not 01", AnswerFrame("<ACK>0GrSB01041234ABCD"), 0, 4, 4, DRV_ERR_RESPONSE,
         {}},
        {"station 0G is 00", AnswerFrame("<ACK>0GrSB01041234ABCD"), 0, 4, 4, DRV_OK, {0x12, 0x34, 0xAB, 0xCD},
         0},
        {"station 1G is 10", AnswerFrame("<ACK>1GrSB01041234ABCD"), 0, 4, 4, DRV_OK, {0x12, 0x34, 0xAB, 0xCD},
         0x10},
        {"station 1G is not 01", AnswerFrame("<ACK>1GrSB01041234ABCD"), 0, 4, 4, DRV_ERR_RESPONSE, {}, 0x01},
        {"station G1 is 01", AnswerFrame("<ACK>G1wSB"), 1, 4, 4, DRV_OK, {}},
        {"lower-case station", AnswerFrame("<ACK>1fwSB"), 1, 4, 4, DRV_OK, {}, 0x1F},
        {"station of the low 8 bits", AnswerFrame("<ACK>FFwSB"), 1, 4, 4, DRV_OK, {}, 0x1FF},
        {"command and type in either case", AnswerFrame("<ACK>01Rsb01041234ABCD"), 0, 4, 4, DRV_OK,
         {0x12, 0x34, 0xAB, 0xCD}},
        {"write answer with another command", AnswerFrame("<ACK>01xSB"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        // Write answers of 5 to 8 bytes: only the header characters they
        // hold before the ETX are compared.
        {"5-byte write answer", AnswerFrame("<ACK>0"), 1, 4, 4, DRV_OK, {}},
        {"5-byte write answer, non-hex reads as 0", AnswerFrame("<ACK>x"), 1, 4, 4, DRV_OK, {}},
        {"5-byte write answer naming a station 1x", AnswerFrame("<ACK>1"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        {"5-byte write answer for station 12", AnswerFrame("<ACK>1"), 1, 4, 4, DRV_OK, {}, 0x12},
        {"6-byte write answer", AnswerFrame("<ACK>01"), 1, 4, 4, DRV_OK, {}},
        {"6-byte write answer of station 02", AnswerFrame("<ACK>02"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        {"6-byte write answer of station 11", AnswerFrame("<ACK>11"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        {"7-byte write answer", AnswerFrame("<ACK>01w"), 1, 4, 4, DRV_OK, {}},
        {"7-byte write answer in upper case", AnswerFrame("<ACK>01W"), 1, 4, 4, DRV_OK, {}},
        {"7-byte answer of a read", AnswerFrame("<ACK>01r"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        {"7-byte write answer of station 02", AnswerFrame("<ACK>02w"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        {"8-byte write answer", AnswerFrame("<ACK>01wS"), 1, 4, 4, DRV_OK, {}},
        {"8-byte contact write answer", AnswerFrame("<ACK>01ws"), 1, 1, 1, DRV_OK, {}},
        {"8-byte write answer of another type", AnswerFrame("<ACK>01wB"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        {"8-byte answer of a read", AnswerFrame("<ACK>01rS"), 1, 4, 4, DRV_ERR_RESPONSE, {}},
        {"a read's answer cut inside its header", AnswerFrame("<ACK>01r"), 0, 4, 4, DRV_ERR_RESPONSE, {}},
        {"length 1", Wire("<ACK>"), 1, 4, 2, DRV_ERR_RESPONSE, {}},
        {"length 2", Wire("<ACK><ETX>"), 1, 4, 2, DRV_ERR_RESPONSE, {}},
    };
    for (const auto &c : cases) {
        // Filled with 0xEE so that a changed byte is seen. The expected data is padded with the
        // same value, which checks two rules at once: a refused answer writes nothing, and an
        // accepted one writes no more than its count.
        std::vector<uint8_t> data(8, 0xEE);
        // The register type is 6 in all cases, also in those for contacts: the answer's SB or SS
        // is held against the access kind.
        const RegInfo request{c.station, 6, c.accessKind, c.count, 0, 0, data.data(), 1};
        const std::vector<uint8_t> bytes(c.answer.begin(), c.answer.end());
        EXPECT_EQ(cnet::protocol::CheckResponse(bytes, c.operation, request), c.result) << c.name;
        std::vector<uint8_t> expected = c.data;
        expected.resize(8, 0xEE);
        EXPECT_EQ(data, expected) << c.name;
    }
}

TEST(ResponseCheck, ContextLengthsBeyondTheBuffer) {
    // Here the answer goes the driver's way, through the device's context, where the length is a
    // field of its own beside a buffer of 256 bytes.
    std::vector<uint8_t> data(4, 0xEE);
    RegInfo request{1, 6, 4, 4, 0, 0, data.data(), 1};
    std::array<uint8_t, 256> rx{};
    DriverContext context{};
    context.rxBuffer = rx.data();
    context.request = &request;
    CommDevice device{};
    device.driverContext = &context;
    // 0 to 2 are too short for an answer; 257 and 65535 exceed the buffer and have to be refused
    // without reading that far.
    for (uint16_t length : {0, 1, 2, 257, 65535}) {
        context.rxLength = length;
        EXPECT_EQ(cnet::protocol::CheckResponseFrame(&device), DRV_ERR_RESPONSE) << length;
    }
    const std::string answer = Wire("<ACK>01rSB01041234ABCD<ETX>0A");
    std::copy(answer.begin(), answer.end(), rx.begin());
    // The same context with a fitting length is accepted, which shows that the refusals above came
    // from the length.
    context.rxLength = static_cast<uint16_t>(answer.size());
    EXPECT_EQ(cnet::protocol::CheckResponseFrame(&device), DRV_OK);
    EXPECT_EQ(data, (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
}

TEST(ResponseCheck, ReadOfTwoHundredFortyBytesCannotFit) {
    // 13 + 2 * 240 bytes are cut at 256: a data character sits where the ETX must be.
    std::string answer = Wire("<ACK>01rSB01F0") + std::string(480, '0');
    // Ten characters of header and 480 of data make 490 before the cut. With the request's count
    // of 240 matching the F0 in the answer, the cut is what is left to refuse.
    answer.resize(256);
    std::vector<uint8_t> data(240, 0xEE);
    const RegInfo request{1, 6, 4, 240, 0, 0, data.data(), 1};
    EXPECT_EQ(cnet::protocol::CheckResponse(std::vector<uint8_t>(answer.begin(), answer.end()), 0, request),
              DRV_ERR_RESPONSE);
}

// The length the host expects of an answer, from the frame it sent and the
// answer's first byte, matches what the simulator answers.
TEST(ExpectedAnswer, LengthFollowsTheFrameAndTheFirstByte) {
    // Encodes a request that is known to be good and returns just the bytes used, because
    // ExpectedAnswerLength() reads the request's kind and count out of the frame itself.
    const auto frameFor = [](const RegInfo &r, uint8_t operation) {
        std::array<uint8_t, kMaxFrame> out{};
        uint16_t length = 0;
        EXPECT_EQ(EncodeRequest(r, operation, out, length), DRV_OK);
        return std::vector<uint8_t>(out.begin(), out.begin() + length);
    };
    std::vector<uint8_t> data(120, 0x11);
    RegInfo words = Req(1, CNET_AREA_D, CNET_ACCESS_WORD, 120, 0);
    words.data = data.data();
    const auto read60 = frameFor(words, 0);
    // The 13 are the first byte, two of station, one of command, two of type, two of block number,
    // two of count, the ETX and two check digits. Each of the 60 words adds four hex digits: 253,
    // just within a buffer of 256.
    EXPECT_EQ(cnet::protocol::ExpectedAnswerLength(read60, cnet::protocol::kAck), 13u + 4 * 60);
    // A NAK has the same length whatever was asked: four digits of error code stand where a read's
    // answer has block number and count, as the frame measured further down shows.
    EXPECT_EQ(cnet::protocol::ExpectedAnswerLength(read60, cnet::protocol::kNak), 13u);
    EXPECT_EQ(cnet::protocol::ExpectedAnswerLength(read60, 'x'), 0u);  // no answer starts so
    RegInfo one = Req(1, CNET_AREA_D, CNET_ACCESS_WORD, 2, 5);
    one.data = data.data();
    // A write is acknowledged with its header alone, 9 bytes. The same request as a read brings
    // one word, 13 + 4 or 17 bytes.
    EXPECT_EQ(cnet::protocol::ExpectedAnswerLength(frameFor(one, 1), cnet::protocol::kAck),
              AnswerFrame("<ACK>01wSB").size());
    EXPECT_EQ(cnet::protocol::ExpectedAnswerLength(frameFor(one, 0), cnet::protocol::kAck),
              AnswerFrame("<ACK>01rSB01021111").size());
    RegInfo bit = Req(1, CNET_AREA_T_CONTACT, CNET_ACCESS_BIT, 1, 5);
    bit.data = data.data();
    // A contact comes back as one byte, two hex digits: 13 + 2 or 15 bytes.
    EXPECT_EQ(cnet::protocol::ExpectedAnswerLength(frameFor(bit, 0), cnet::protocol::kAck),
              AnswerFrame("<ACK>01rSS010101").size());
    EXPECT_EQ(cnet::protocol::ExpectedAnswerLength(frameFor(bit, 1), cnet::protocol::kAck),
              AnswerFrame("<ACK>01wSS").size());
    EXPECT_EQ(AnswerFrame("<NAK>01rSB0004").size(), 13u);
    // Five ENQ bytes form no request, so no length can be told from them, and 0 says so even
    // though the first byte of the answer is a valid one.
    EXPECT_EQ(cnet::protocol::ExpectedAnswerLength(std::vector<uint8_t>(5, 0x05), cnet::protocol::kAck), 0u);
}

}  // namespace

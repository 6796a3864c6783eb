// cnetctl: its address and value parsers, and runs of the real program
// against the embedded simulator and against cnetsim on a pty.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/cnet_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tools/cnetctl/plc_address.h"
#include "tools/cnetctl/value_codec.h"
#include "tools/common/option_values.h"

namespace {

using namespace std::chrono_literals;
using cnet::tools::AddressKind;
using cnet::tools::ParseAddress;
using cnet::tools::UsageError;
using cnet::tools::ValueType;
using cnet::tools::WordOrder;

TEST(AddressParser, GoodAddresses) {
    const struct {
        const char *text;
        AddressKind kind;
        uint16_t regType;
        int32_t number, bit;
        const char *formatted;
    } cases[] = {
        {"D1234", AddressKind::kWord, CNET_AREA_D, 1234, 0, "D1234"},
        {"%DW1234", AddressKind::kWord, CNET_AREA_D, 1234, 0, "D1234"},
        {"dw0", AddressKind::kWord, CNET_AREA_D, 0, 0, "D0"},
        {"D1234.3", AddressKind::kWordBit, CNET_AREA_D, 1234, 3, "D1234.3"},
        {"m10.f", AddressKind::kWordBit, CNET_AREA_M, 10, 15, "M10.15"},
        {"P9999.15", AddressKind::kWordBit, CNET_AREA_P, 9999, 15, "P9999.15"},
        {"TX5", AddressKind::kContact, CNET_AREA_T_CONTACT, 5, 0, "TX5"},
        {"%cx9999", AddressKind::kContact, CNET_AREA_C_CONTACT, 9999, 0, "CX9999"},
        {"TW5", AddressKind::kWord, CNET_AREA_T_VALUE, 5, 0, "TW5"},
        {"CW0", AddressKind::kWord, CNET_AREA_C_VALUE, 0, 0, "CW0"},
        {"L1", AddressKind::kWord, CNET_AREA_L, 1, 0, "L1"},
        {"F2", AddressKind::kWord, CNET_AREA_F, 2, 0, "F2"},
        {"S3", AddressKind::kWord, CNET_AREA_S, 3, 0, "S3"},
        {"KW4", AddressKind::kWord, CNET_AREA_K, 4, 0, "K4"},
    };
    for (const auto &c : cases) {
        const auto a = ParseAddress(c.text);
        EXPECT_EQ(a.kind, c.kind) << c.text;
        EXPECT_EQ(a.regType, c.regType) << c.text;
        EXPECT_EQ(a.number, c.number) << c.text;
        EXPECT_EQ(a.bit, c.bit) << c.text;
        EXPECT_EQ(a.Format(), c.formatted) << c.text;
    }
    EXPECT_EQ(ParseAddress("D10.14").Format(3), "D11.1");
    EXPECT_EQ(ParseAddress("TX5").Format(2), "TX7");
}

TEST(AddressParser, BadAddressesSayWhatWasExpected) {
    for (const char *text : {"", "%", "D", "D12345", "D-1", "Dx", "Z5", "T5", "C5", "DX5", "D1.16", "D1.",
                             "D1.G", "TX5.1", "TW5.1", "D1 ", "%%D1", "D1.3.4"}) {
        try {
            ParseAddress(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const UsageError &e) {
            EXPECT_NE(std::string(e.what()).find("expected"), std::string::npos) << e.what();
        }
    }
}

TEST(ValueCodec, EncodesAndRefuses) {
    using cnet::tools::EncodeValue;
    const auto high = WordOrder::kHighFirst;
    EXPECT_EQ(EncodeValue(ValueType::kU16, "65535", high), (std::vector<uint16_t>{0xFFFF}));
    EXPECT_EQ(EncodeValue(ValueType::kS16, "-1", high), (std::vector<uint16_t>{0xFFFF}));
    EXPECT_EQ(EncodeValue(ValueType::kHex, "04d2", high), (std::vector<uint16_t>{0x04D2}));
    EXPECT_EQ(EncodeValue(ValueType::kHex, "0x04D2", high), (std::vector<uint16_t>{0x04D2}));
    EXPECT_EQ(EncodeValue(ValueType::kU32, "305419896", high), (std::vector<uint16_t>{0x1234, 0x5678}));
    EXPECT_EQ(EncodeValue(ValueType::kU32, "305419896", WordOrder::kLowFirst),
              (std::vector<uint16_t>{0x5678, 0x1234}));
    EXPECT_EQ(EncodeValue(ValueType::kS32, "-2", high), (std::vector<uint16_t>{0xFFFF, 0xFFFE}));
    EXPECT_EQ(EncodeValue(ValueType::kF32, "1.5", high), (std::vector<uint16_t>{0x3FC0, 0x0000}));
    EXPECT_EQ(EncodeValue(ValueType::kAscii, "ABC", high), (std::vector<uint16_t>{0x4142, 0x4300}));

    const std::pair<ValueType, const char *> bad[] = {
        {ValueType::kU16, "65536"},
        {ValueType::kU16, "-1"},
        {ValueType::kU16, "1.5"},
        {ValueType::kU16, ""},
        {ValueType::kS16, "32768"},
        {ValueType::kS16, "-32769"},
        {ValueType::kHex, "10000"},
        {ValueType::kHex, "xyz"},
        {ValueType::kU32, "4294967296"},
        {ValueType::kS32, "2147483648"},
        {ValueType::kF32, "1e39"},
        {ValueType::kF32, "nan"},
        {ValueType::kF32, "1.0x"},
        {ValueType::kAscii, ""},
        {ValueType::kU16, "99999999999999999999999"},
    };
    for (const auto &[type, text] : bad) {
        EXPECT_THROW(EncodeValue(type, text, high), UsageError)
            << cnet::tools::ValueTypeName(type) << " " << text;
    }
    EXPECT_THROW(cnet::tools::ParseBitValue("2"), UsageError);
}

TEST(ValueCodec, DecodesForEveryFormat) {
    using cnet::tools::DecodeValue;
    const uint16_t words[] = {0x4049, 0x0FD0};
    EXPECT_EQ(DecodeValue(ValueType::kF32, words, 2, WordOrder::kHighFirst).text, "3.14159012");
    EXPECT_EQ(DecodeValue(ValueType::kU32, words, 2, WordOrder::kLowFirst).hex, "0x0FD04049");
    const uint16_t minus[] = {0xFFFE};
    EXPECT_EQ(DecodeValue(ValueType::kS16, minus, 1, WordOrder::kHighFirst).text, "-2");
    EXPECT_EQ(DecodeValue(ValueType::kHex, minus, 1, WordOrder::kHighFirst).json, "\"0xFFFE\"");
    const uint16_t text[] = {0x4122, 0x0A00};
    const auto ascii = DecodeValue(ValueType::kAscii, text, 2, WordOrder::kHighFirst);
    EXPECT_EQ(ascii.text, "A\".");
    EXPECT_EQ(ascii.json, "\"A\\\"\\u000A\"");
}

// ---- The real program ------------------------------------------------------

int Cnetctl(std::vector<std::string> args, std::string &output) {
    args.insert(args.begin(), CNETCTL_PATH);
    return cnet::test::RunProgram(args, output);
}

TEST(CnetctlProgram, ReadsTheEmbeddedSimulatorInEveryFormat) {
    std::string out;
    ASSERT_EQ(Cnetctl({"read", "D100"}, out), 0) << out;
    EXPECT_NE(out.find("D100     1234   0x04D2"), std::string::npos) << out;
    ASSERT_EQ(Cnetctl({"read", "%dw0", "3", "--format", "json"}, out), 0) << out;
    EXPECT_EQ(out,
              "[{\"address\":\"D0\",\"value\":0,\"hex\":\"0x0000\"},{\"address\":\"D1\",\"value\":100,"
              "\"hex\":\"0x0064\"},{\"address\":\"D2\",\"value\":200,\"hex\":\"0x00C8\"}]\n");
    ASSERT_EQ(Cnetctl({"read", "TX0", "2", "--format", "csv"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nTX0,1,0x1\nTX1,0,0x0\n");
    ASSERT_EQ(Cnetctl({"read", "D300", "8", "--type", "ascii", "--format", "csv"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nD300,CNET SIM,0x434E45542053494D\n");
}

TEST(CnetctlProgram, UsageErrorsExitWithTwo) {
    std::string out;
    for (const std::vector<std::string> &args : {std::vector<std::string>{},
                                                 {"read"},
                                                 {"read", "Q1"},
                                                 {"write", "D0", "70000"},
                                                 {"frobnicate"},
                                                 {"read", "D0", "--baud", "12345"},
                                                 {"read", "D9999", "2"},
                                                 {"read", "D0", "--bogus"},
                                                 {"write", "TX0", "2"}}) {
        EXPECT_EQ(Cnetctl(args, out), 2) << out;
        EXPECT_NE(out.find("cnetctl: "), std::string::npos) << out;
    }
    ASSERT_EQ(Cnetctl({"--help"}, out), 0);
    EXPECT_NE(out.find("Exit codes"), std::string::npos);
}

std::string TempPath(const std::string &name) {
    return (std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()))).string();
}

class CnetctlOnPty : public ::testing::Test {
protected:
    void Start(std::vector<std::string> options) {
        options.push_back("--no-pace");
        sim_ = std::make_unique<cnet::test::CnetsimProcess>(CNETSIM_PATH, options);
        ASSERT_FALSE(sim_->path().empty());
        port_ = sim_->path();
    }
    int Ctl(std::vector<std::string> args, std::string &out) {
        args.insert(args.end(), {"--port", port_, "--timeout", "200", "--retries", "2"});
        return Cnetctl(args, out);
    }
    std::unique_ptr<cnet::test::CnetsimProcess> sim_;
    std::string port_;
};

TEST_F(CnetctlOnPty, WritesAndReadsBackThroughTheSerialHost) {
    Start({});
    std::string out;
    ASSERT_EQ(Ctl({"write", "D10", "1", "2", "-3", "--type", "s16"}, out), 0) << out;
    ASSERT_EQ(Ctl({"read", "D10", "3", "--type", "s16", "--format", "csv"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nD10,1,0x0001\nD11,2,0x0002\nD12,-3,0xFFFD\n");
    ASSERT_EQ(Ctl({"write", "D20", "2.5", "--type", "f32", "--word-order", "low-first"}, out), 0) << out;
    ASSERT_EQ(Ctl({"read", "D20", "2", "--format", "csv"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nD20,0,0x0000\nD21,16416,0x4020\n");
    ASSERT_EQ(Ctl({"write", "M5.2", "1", "1"}, out), 0) << out;
    ASSERT_EQ(Ctl({"read", "M5", "--type", "hex", "--format", "csv"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nM5,0x000C,0x000C\n");
    ASSERT_EQ(Ctl({"write", "CX3", "1", "0", "1"}, out), 0) << out;
    ASSERT_EQ(Ctl({"read", "CX3", "3", "--format", "csv", "--trace"}, out), 0) << out;
    EXPECT_NE(out.find("CX3,1,0x1\nCX4,0,0x0\nCX5,1,0x1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("-> <ENQ>01rSS0108%CX00003<EOT>"), std::string::npos) << out;
    ASSERT_EQ(Ctl({"poll", "D10", "--count", "3", "--interval", "20", "--format", "json"}, out), 0) << out;
    EXPECT_NE(out.find("\"requests\":3,\"errors\":{}"), std::string::npos) << out;
}

TEST_F(CnetctlOnPty, FailuresHaveTheirOwnExitCodes) {
    Start({"--station", "1"});
    std::string out;
    EXPECT_EQ(Ctl({"read", "D0", "--station", "2"}, out), 3) << out;
    EXPECT_NE(out.find("no response from station 2 within 200 ms (DRV_ERR_NO_RESPONSE)"), std::string::npos)
        << out;

    const std::string badConfig = TempPath("cnet-config");
    { std::ofstream(badConfig) << "{not json"; }
    EXPECT_EQ(Ctl({"read", "D0", "--config", badConfig}, out), 6) << out;
    EXPECT_NE(out.find("DRV_ERR_CONFIG"), std::string::npos) << out;
    std::filesystem::remove(badConfig);
    EXPECT_EQ(Ctl({"read", "D0", "--config", "/nonexistent/config.json"}, out), 6) << out;

    EXPECT_EQ(Cnetctl({"read", "D0", "--port", "/nonexistent/ttyUSB0"}, out), 5) << out;
    EXPECT_NE(out.find("/nonexistent/ttyUSB0"), std::string::npos) << out;
    EXPECT_EQ(Cnetctl({"read", "D0", "--driver", "/nonexistent/libcnetdriver.so"}, out), 1) << out;
}

TEST_F(CnetctlOnPty, RefusedAnswersExitWithFour) {
    Start({"--fault", "nak:every=1"});
    std::string out;
    EXPECT_EQ(Ctl({"read", "D0"}, out), 4) << out;
    EXPECT_NE(out.find("DRV_ERR_RESPONSE"), std::string::npos) << out;
    EXPECT_EQ(Ctl({"poll", "D0", "--count", "2", "--interval", "1"}, out), 4) << out;
    EXPECT_NE(out.find("DRV_ERR_RESPONSE: 2"), std::string::npos) << out;
}

}  // namespace

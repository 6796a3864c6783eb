// The configuration document: what is read, what is refused, and the order
// code that InitDevice derives from it.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "config/driver_settings.h"
#include <cnet_driver.h>
#include "core/driver_context.h"

namespace {

// A marker for the length that cannot be mistaken for the zero and negative lengths under test.
constexpr int32_t kWhole = INT32_MIN;

struct DocumentCase {
    const char *name;
    std::string text;
    int32_t length;  // kWhole: the whole text
    int32_t init;    // InitDevice's result
    int32_t orderCode;
};

// The NUL is pushed separately because a string literal converted to std::string would end at it.
std::string WithNul(const std::string &before, const std::string &after) {
    std::string text = before;
    text.push_back('\0');
    return text + after;
}

// GoogleTest finds this by its name and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const DocumentCase &c, std::ostream *os) { *os << c.name; }

class DocumentTable : public ::testing::TestWithParam<DocumentCase> {};

// A refused document must still leave a driver context behind, so the settings can be inspected
// and ExitDevice is called for refused and accepted rows alike.
TEST_P(DocumentTable, YieldsResultAndOrderCode) {
    const DocumentCase &c = GetParam();
    CommDevice device{};
    device.configText = reinterpret_cast<const uint8_t *>(c.text.data());
    device.configLength = c.length == kWhole ? static_cast<int32_t>(c.text.size()) : c.length;

    ASSERT_EQ(InitDevice(&device), c.init);
    ASSERT_NE(device.driverContext, nullptr);
    EXPECT_EQ(device.driverContext->settings->sixteenInteger, c.orderCode);
    ExitDevice(&device);
}

constexpr char kHigh1[] = R"({"HighLowByte":{"SixteenInteger":1}})";
// sizeof counts the terminating NUL, which is not part of the document.
constexpr int32_t kHigh1Length = sizeof kHigh1 - 1;

// In the accepted rows the order code is 0 only if the first SixteenInteger inside HighLowByte is
// the integer 1; any other value, type or place gives 2. With the duplicate key, taking the last
// value, 3, would give 2 instead of 0. A NUL ends the text even when the length goes on: after a
// complete object that is accepted, after an opened one it is refused. The names become test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentTable,
    ::testing::Values(
        DocumentCase{"EmptyObject", "{}", kWhole, DRV_OK, 2},
        DocumentCase{"SixteenIntegerOne", kHigh1, kWhole, DRV_OK, 0},
        DocumentCase{"SixteenIntegerZero", R"({"HighLowByte":{"SixteenInteger":0}})", kWhole, DRV_OK, 2},
        DocumentCase{"SixteenIntegerTwo", R"({"HighLowByte":{"SixteenInteger":2}})", kWhole, DRV_OK, 2},
        DocumentCase{"SixteenIntegerMinusOne", R"({"HighLowByte":{"SixteenInteger":-1}})", kWhole, DRV_OK, 2},
        DocumentCase{"SectionIsArray", R"({"HighLowByte":[1]})", kWhole, DRV_OK, 2},
        DocumentCase{"WrongCaseKey", R"({"HighLowByte":{"sixteeninteger":1}})", kWhole, DRV_OK, 2},
        DocumentCase{"FirstDuplicateCounts", R"({"HighLowByte":{"SixteenInteger":1,"SixteenInteger":3}})",
                     kWhole, DRV_OK, 0},
        DocumentCase{"KeyAtRootIgnored", R"({"SixteenInteger":1})", kWhole, DRV_OK, 2},
        DocumentCase{"StringValueIsAbsent", R"({"HighLowByte":{"SixteenInteger":"1"}})", kWhole, DRV_OK, 2},
        DocumentCase{"RealValueIsAbsent", R"({"HighLowByte":{"SixteenInteger":1.0}})", kWhole, DRV_OK, 2},
        DocumentCase{"RootArrayHasNoSections", "[1,2]", kWhole, DRV_OK, 2},
        DocumentCase{"SurroundingWhitespace", std::string(" \t\r\n") + kHigh1 + "\n", kWhole, DRV_OK, 0},
        DocumentCase{"NulEndsDocument", WithNul(kHigh1, "garbage"), kWhole, DRV_OK, 0},
        DocumentCase{"BytesPastLengthUnread", std::string(kHigh1) + "xyz", kHigh1Length, DRV_OK, 0},
        // Refused: the settings stay all zero and no order code is derived.
        DocumentCase{"LengthZero", "{}", 0, DRV_ERR_CONFIG, 0},
        DocumentCase{"LengthNegative", "{}", -5, DRV_ERR_CONFIG, 0},
        DocumentCase{"BlanksOnly", "   \n ", kWhole, DRV_ERR_CONFIG, 0},
        DocumentCase{"Comment", R"({"HighLowByte":{"SixteenInteger":1}} // note)", kWhole, DRV_ERR_CONFIG, 0},
        DocumentCase{"TrailingComma", R"({"HighLowByte":{"SixteenInteger":1},})", kWhole, DRV_ERR_CONFIG, 0},
        DocumentCase{"SecondValue", std::string(kHigh1) + "{}", kWhole, DRV_ERR_CONFIG, 0},
        DocumentCase{"NaN", R"({"HighLowByte":{"SixteenInteger":NaN}})", kWhole, DRV_ERR_CONFIG, 0},
        DocumentCase{"LengthShortOfBrace", kHigh1, kHigh1Length - 1, DRV_ERR_CONFIG, 0},
        DocumentCase{"NulInsideDocument", WithNul(R"({"HighLowByte":)", R"({"SixteenInteger":1}})"), kWhole,
                     DRV_ERR_CONFIG, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Calls the parser directly, without InitDevice, so the fields hold raw values. The settings start
// zeroed, so a key that is not read shows up as 0. The result is 0 for an accepted document and -1
// for a refused one.
cnet::config::DriverSettings Parse(const std::string &text, int expected = 0) {
    cnet::config::DriverSettings settings{};
    EXPECT_EQ(cnet::config::ParseConfigDocument(&settings, reinterpret_cast<const uint8_t *>(text.data()),
                                        static_cast<int32_t>(text.size())),
              expected);
    return settings;
}

// The numbers differ from key to key, so a value stored in the wrong field is noticed. The
// SixteenInteger under Unknown must not replace the 5 read from HighLowByte.
TEST(ConfigDocument, ReadsAllThirteenKeys) {
    const auto s = Parse(R"({
        "CommFunction": {"CanMultiRegWrite": 1, "AddrBases": 2, "CodeParity": 3, "ParityDataCharOrder": 4},
        "HighLowByte": {"SixteenInteger": 5, "SixteenChars": 6, "ThirtytwoInteger": 7,
                        "ThirtytwoChars": 8, "SixtyfourInteger": 9, "SixtyfourChars": 10},
        "SerialLocal": {"LocalStaNo": 11, "Other": true},
        "NetLocal": {"IP": "192.168.0.10", "Port": 2004},
        "Unknown": {"SixteenInteger": 1}
    })");
    EXPECT_EQ(s.canMultiRegWrite, 1);
    EXPECT_EQ(s.addrBases, 2);
    EXPECT_EQ(s.codeParity, 3);
    EXPECT_EQ(s.parityDataCharOrder, 4);
    EXPECT_EQ(s.sixteenInteger, 5);  // the raw value: the order code comes from InitDevice
    EXPECT_EQ(s.sixteenChars, 6);
    EXPECT_EQ(s.thirtytwoInteger, 7);
    EXPECT_EQ(s.thirtytwoChars, 8);
    EXPECT_EQ(s.sixtyfourInteger, 9);
    EXPECT_EQ(s.sixtyfourChars, 10);
    EXPECT_EQ(s.localStaNo, 11);
    EXPECT_EQ(std::string(s.ip, 12), "192.168.0.10");
    EXPECT_EQ(s.ip[12], '\0');
    EXPECT_EQ(s.port, 2004);
    // The large document has no FrameEndDetect, so this checks the absent value first; the next
    // line parses a second document that sets it.
    EXPECT_EQ(s.frameEndDetect, 0);
    EXPECT_EQ(Parse(R"({"CommFunction":{"FrameEndDetect":1}})").frameEndDetect, 1);
}

// The text has 24 characters: the first 20 fill the field completely and KLMN is dropped. No room
// is left for a terminating NUL, so the field must be read with its size, not as a C string.
TEST(ConfigDocument, KeepsAtMostTwentyBytesOfIp) {
    const auto s = Parse(R"({"NetLocal":{"IP":"0123456789abcdefghijKLMN"}})");
    EXPECT_EQ(std::string(s.ip, sizeof s.ip), "0123456789abcdefghij");
    EXPECT_EQ(s.port, 0);
}

// The valid Port 1 comes before the stray x, so a parser that stored values as it met them would
// overwrite the 77. Values may reach the settings only once the whole text is accepted.
TEST(ConfigDocument, RefusedDocumentLeavesSettingsUnchanged) {
    cnet::config::DriverSettings settings{};
    settings.port = 77;
    const std::string text = R"({"NetLocal":{"Port":1}} x)";
    EXPECT_EQ(cnet::config::ParseConfigDocument(&settings, reinterpret_cast<const uint8_t *>(text.data()),
                                        static_cast<int32_t>(text.size())),
              -1);
    EXPECT_EQ(settings.port, 77);
    // Null settings or null text give the same -1 as a malformed document, even with a valid
    // length.
    EXPECT_EQ(cnet::config::ParseConfigDocument(nullptr, reinterpret_cast<const uint8_t *>("{}"), 2), -1);
    EXPECT_EQ(cnet::config::ParseConfigDocument(&settings, nullptr, 2), -1);
}

TEST(ConfigDocument, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const std::string deep = std::string(1'000'000, '[') + std::string(999'999, ']');
    Parse(deep, -1);  // one bracket short: refused, and the parse must return at all
    // The same nesting with every bracket closed is accepted at 100,000 levels, so depth up to
    // there is no reason to refuse. A parser that recursed once per level could run out of stack
    // here.
    const std::string balanced = std::string(100'000, '[') + std::string(100'000, ']');
    Parse(balanced, 0);
}

}  // namespace

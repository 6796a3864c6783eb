// cnetctl: its address and value parsers, and runs of the real program
// against the embedded simulator and against cnetsim on a pty.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include <cnet_driver.h>
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/slowdown.h"
#include "client/plc_address.h"
#include "client/value_codec.h"
#include "sim/simulator.h"
#include "sim/snapshot.h"
#include "base/option_values.h"

namespace {

using namespace std::chrono_literals;
using cnet::client::AddressKind;
using cnet::client::ParseAddress;
using cnet::base::UsageError;
using cnet::client::ValueType;
using cnet::client::WordOrder;

// Each row checks all the parsed fields and the form Format() gives back. The % sign, the letter
// case and the W of D, M, P or K words are not kept: "%DW1234" comes back as "D1234". Timers and
// counters keep their second letter, since T5 alone could be the contact TX5 or the value TW5, and
// the next test has it refused.
TEST(AddressParser, GoodAddresses) {
    const struct {
        const char *text;
        AddressKind kind;
        uint16_t regType;
        // The bit is 0 for a word or a contact. It may be given as one hex digit or in decimal,
        // and is formatted in decimal: "m10.f" is bit 15 and comes back as "M10.15".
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
    // Format(n) names the element n places further on. For a bit it carries into the next word at
    // 16: bit 14 + 3 = 17, which is bit 1 of D11. A contact has no bits, so its number moves: TX5
    // + 2 is TX7.
    EXPECT_EQ(ParseAddress("D10.14").Format(3), "D11.1");
    EXPECT_EQ(ParseAddress("TX5").Format(2), "TX7");
}

TEST(AddressParser, BadAddressesSayWhatWasExpected) {
    // Several texts sit just past a limit: five digits where 9999 is the highest number accepted
    // above, bit 16 after bit 15, and G after the hex digit F. Contacts and timer values take no
    // bit at all, and a trailing space is not trimmed.
    for (const char *text : {"", "%", "D", "D12345", "D-1", "Dx", "Z5", "T5", "C5", "DX5", "D1.16", "D1.",
                             "D1.G", "TX5.1", "TW5.1", "D1 ", "%%D1", "D1.3.4"}) {
        try {
            ParseAddress(text);
            // This records the failure without leaving the loop, so the remaining texts are still
            // tried. An exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const UsageError &e) {
            EXPECT_NE(std::string(e.what()).find("expected"), std::string::npos) << e.what();
        }
    }
}

TEST(ValueCodec, EncodesAndRefuses) {
    using cnet::client::EncodeValue;
    const auto high = WordOrder::kHighFirst;
    // 0xFFFF is reached both from u16 65535 and from s16 -1: the type decides the accepted range
    // and the meaning, while the word sent is the same.
    EXPECT_EQ(EncodeValue(ValueType::kU16, "65535", high), (std::vector<uint16_t>{0xFFFF}));
    EXPECT_EQ(EncodeValue(ValueType::kS16, "-1", high), (std::vector<uint16_t>{0xFFFF}));
    EXPECT_EQ(EncodeValue(ValueType::kHex, "04d2", high), (std::vector<uint16_t>{0x04D2}));
    EXPECT_EQ(EncodeValue(ValueType::kHex, "0x04D2", high), (std::vector<uint16_t>{0x04D2}));
    // 305419896 is 0x12345678, so each half is recognisable. The word order swaps the two words
    // only; the bytes inside a word stay as they are, giving 0x5678, 0x1234 and not 0x7856.
    EXPECT_EQ(EncodeValue(ValueType::kU32, "305419896", high), (std::vector<uint16_t>{0x1234, 0x5678}));
    EXPECT_EQ(EncodeValue(ValueType::kU32, "305419896", WordOrder::kLowFirst),
              (std::vector<uint16_t>{0x5678, 0x1234}));
    EXPECT_EQ(EncodeValue(ValueType::kS32, "-2", high), (std::vector<uint16_t>{0xFFFF, 0xFFFE}));
    EXPECT_EQ(EncodeValue(ValueType::kF32, "1.5", high), (std::vector<uint16_t>{0x3FC0, 0x0000}));
    // Two characters go in a word, the first in the high byte: 'A' 0x41 and 'B' 0x42 make 0x4142.
    // An odd last character is filled up with a zero byte, so 'C' makes 0x4300.
    EXPECT_EQ(EncodeValue(ValueType::kAscii, "ABC", high), (std::vector<uint16_t>{0x4142, 0x4300}));

    // A 0x value is the bit pattern, as a read's hex column shows it: the
    // words, and what a read of them shows as the value and as hex.
    const struct {
        ValueType type;
        const char *text;
        WordOrder order;
        std::vector<uint16_t> words;
        const char *shown;
        // The hex column has a fixed width, four digits for one word and eight for two, in upper
        // case, so it can differ from the text that was given: "0x1" as f32 reads back as
        // "0x00000001".
        const char *hex;
    } patterns[] = {
        {ValueType::kF32, "0x3F800000", high, {0x3F80, 0x0000}, "1", "0x3F800000"},
        {ValueType::kF32, "0X3f800000", WordOrder::kLowFirst, {0x0000, 0x3F80}, "1", "0x3F800000"},
        {ValueType::kF32, "0xC0200000", high, {0xC020, 0x0000}, "-2.5", "0xC0200000"},
        {ValueType::kF32, "0x7FC00000", high, {0x7FC0, 0x0000}, "nan", "0x7FC00000"},
        {ValueType::kF32, "0x1", high, {0x0000, 0x0001}, "1.40129846e-45", "0x00000001"},
        {ValueType::kS32, "0xFFFFFFFF", high, {0xFFFF, 0xFFFF}, "-1", "0xFFFFFFFF"},
        {ValueType::kS32, "0x80000000", high, {0x8000, 0x0000}, "-2147483648", "0x80000000"},
        {ValueType::kU32, "0xFFFFFFFF", high, {0xFFFF, 0xFFFF}, "4294967295", "0xFFFFFFFF"},
        {ValueType::kU32, "0x00012345", WordOrder::kLowFirst, {0x2345, 0x0001}, "74565", "0x00012345"},
        {ValueType::kS16, "0xFFFF", high, {0xFFFF}, "-1", "0xFFFF"},
        {ValueType::kS16, "0x8000", high, {0x8000}, "-32768", "0x8000"},
        {ValueType::kU16, "0xFFFF", high, {0xFFFF}, "65535", "0xFFFF"},
        {ValueType::kU16, "0x0", high, {0x0000}, "0", "0x0000"},
        {ValueType::kHex, "0xffff", high, {0xFFFF}, "0xFFFF", "0xFFFF"},
    };
    for (const auto &p : patterns) {
        const std::string name = std::string(cnet::client::ValueTypeName(p.type)) + " " + p.text;
        const std::vector<uint16_t> words = EncodeValue(p.type, p.text, p.order);
        EXPECT_EQ(words, p.words) << name;
        // A wrong word count is already recorded by the check above. Going on would decode a run
        // of words that does not fit the type, so the row ends here.
        if (words.size() != p.words.size()) continue;
        const auto read = cnet::client::DecodeValue(p.type, words.data(), words.size(), p.order);
        EXPECT_EQ(read.text, p.shown) << name;
        EXPECT_EQ(read.hex, p.hex) << name;
        // Encoding the hex column with the same type and order must give the same words. This
        // holds for nan too, whose decimal text is refused as input further down.
        EXPECT_EQ(EncodeValue(p.type, read.hex, p.order), words) << name << ": what a read shows writes back";
    }

    // The plain numbers lie just outside their type: 65536 for u16, 32768 and -32769 for s16,
    // 2147483648 for s32, and 1e39 above the largest f32 of about 3.4e38. For hex patterns the
    // digits count and not the value: "0x0FFFF" would fit 16 bits but has five digits.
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
        // Bit patterns: at most as many digits as the type's hex column, no sign.
        {ValueType::kF32, "0x123456789"},
        {ValueType::kF32, "0x000000001"},
        {ValueType::kU32, "0x100000000"},
        {ValueType::kS32, "0x123456789"},
        {ValueType::kU16, "0x10000"},
        {ValueType::kS16, "0x0FFFF"},
        {ValueType::kHex, "0x10000"},
        {ValueType::kS16, "-0x1"},
        {ValueType::kS32, "-0x1"},
        {ValueType::kF32, "-0x3F800000"},
        {ValueType::kF32, "0x1.8p0"},  // a hex float is no bit pattern
        {ValueType::kF32, "0x"},
        {ValueType::kU32, "0xG"},
    };
    for (const auto &[type, text] : bad) {
        EXPECT_THROW(EncodeValue(type, text, high), UsageError)
            << cnet::client::ValueTypeName(type) << " " << text;
    }
    // The loop above already requires this value to throw; here only the wording is checked, which
    // must tell the user the accepted length and that hex is taken as a bit pattern.
    try {
        EncodeValue(ValueType::kF32, "0x123456789", high);
    } catch (const UsageError &e) {
        EXPECT_NE(std::string(e.what()).find("1 to 8 hex digits is the bit pattern"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(cnet::client::ParseBitValue("2"), UsageError);
}

TEST(ValueCodec, DecodesForEveryFormat) {
    using cnet::client::DecodeValue;
    // High word first this is 0x40490FD0, an f32 close to pi, shown with nine significant digits,
    // which is enough to tell any two f32 values apart. Low word first the same words are
    // 0x0FD04049.
    const uint16_t words[] = {0x4049, 0x0FD0};
    EXPECT_EQ(DecodeValue(ValueType::kF32, words, 2, WordOrder::kHighFirst).text, "3.14159012");
    EXPECT_EQ(DecodeValue(ValueType::kU32, words, 2, WordOrder::kLowFirst).hex, "0x0FD04049");
    const uint16_t minus[] = {0xFFFE};
    EXPECT_EQ(DecodeValue(ValueType::kS16, minus, 1, WordOrder::kHighFirst).text, "-2");
    // JSON has no hex numbers, so a hex value is written as a quoted string.
    EXPECT_EQ(DecodeValue(ValueType::kHex, minus, 1, WordOrder::kHighFirst).json, "\"0xFFFE\"");
    // The bytes are 'A', a double quote, a line feed and a zero. The zero at the end is padding
    // and is dropped; the line feed shows as a dot in the text column, but the JSON form keeps it
    // as an escape.
    const uint16_t text[] = {0x4122, 0x0A00};
    const auto ascii = DecodeValue(ValueType::kAscii, text, 2, WordOrder::kHighFirst);
    EXPECT_EQ(ascii.text, "A\".");
    // The line feed as the one JSON writer escapes control characters.
    EXPECT_EQ(ascii.json, "\"A\\\"\\n\"");
}

// What JSON cannot hold has one form: bytes that are not UTF-8 become
// U+FFFD, and an f32 that is no number is "NaN", "Infinity" or "-Infinity".
// Each value parses back.
rapidjson::Document ParseJson(const std::string &json) {
    rapidjson::Document d;
    d.Parse(json.c_str(), json.size());
    // This has to be EXPECT and not ASSERT: a fatal assertion returns without a value and does not
    // compile in a function that returns one. After a failure the caller still gets a document, so
    // callers check its type before they use it.
    EXPECT_FALSE(d.HasParseError()) << json;
    return d;
}

// '"' '\\', line feed, SOH, a lone 0xFF, 'A', then a valid UTF-8 e-acute.
constexpr uint16_t kAwkwardText[] = {0x225C, 0x0A01, 0xFF41, 0xC3A9};
// The eight bytes become ten, because the lone 0xFF turns into the three bytes of U+FFFD. The
// literal is split before the A because a \x escape takes in every hex digit that follows, and A
// is one.
const std::string kAwkwardTextRead = "\"\\\n\x01\xEF\xBF\xBD" "A\xC3\xA9";

TEST(ValueCodec, JsonHoldsAnyAsciiAndEveryFloat) {
    using cnet::client::DecodeValue;
    const auto ascii = DecodeValue(ValueType::kAscii, kAwkwardText, 4, WordOrder::kHighFirst);
    const rapidjson::Document text = ParseJson(ascii.json);
    ASSERT_TRUE(text.IsString()) << ascii.json;
    // The length is passed along so that the whole value is compared, whatever bytes it holds.
    EXPECT_EQ(std::string(text.GetString(), text.GetStringLength()), kAwkwardTextRead);
    // JSON forbids raw control characters inside a string, so the line feed and 0x01 must have
    // been escaped. The cast is needed because bytes from 0x80 up are negative where char is
    // signed, and would fail the comparison.
    for (char c : ascii.json) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << ascii.json;

    const struct {
        // The second row is a NaN with its sign bit and a low bit set. It must give the same "NaN"
        // as the plain one, with no sign.
        uint16_t words[2];
        const char *json;
    } floats[] = {{{0x7FC0, 0x0000}, "\"NaN\""},
                  {{0xFFC0, 0x0001}, "\"NaN\""},
                  {{0x7F80, 0x0000}, "\"Infinity\""},
                  {{0xFF80, 0x0000}, "\"-Infinity\""},
                  {{0x3FC0, 0x0000}, "1.5"}};
    for (const auto &f : floats) {
        const auto v = DecodeValue(ValueType::kF32, f.words, 2, WordOrder::kHighFirst);
        EXPECT_EQ(v.json, f.json) << v.hex;
        // Called for its own check that the text parses; the document is not needed.
        ParseJson(v.json);
    }
}

// ---- The real program ------------------------------------------------------

int Cnetctl(std::vector<std::string> args, std::string &output) {
    // The path of the program goes in front as its first argument. The result is the exit code,
    // and the output holds stdout and stderr together, so tests that compare it exactly pass
    // --quiet when the embedded simulator is in use.
    args.insert(args.begin(), CNETCTL_PATH);
    return cnet::test::RunProgram(args, output);
}

TEST(CnetctlProgram, ReadsTheEmbeddedSimulatorInEveryFormat) {
    std::string out;
    // With no --port the command talks to the embedded simulator, where D100 already holds 1234,
    // which is 0x04D2.
    ASSERT_EQ(Cnetctl({"read", "D100"}, out), 0) << out;
    EXPECT_NE(out.find("D100     1234   0x04D2"), std::string::npos) << out;
    // Said once, on stderr, unless --quiet.
    EXPECT_NE(out.find("embedded simulator"), std::string::npos) << out;
    ASSERT_EQ(Cnetctl({"write", "D50", "7"}, out), 0) << out;
    EXPECT_NE(out.find("wrote 1 word from D50 (embedded simulator)"), std::string::npos) << out;
    // The 3 is the number of values, so D0 to D2 are read. The rows name each address in its plain
    // form, D0, although %dw0 was asked for.
    ASSERT_EQ(Cnetctl({"-q", "read", "%dw0", "3", "--format", "json"}, out), 0) << out;
    EXPECT_EQ(out,
              "[{\"address\":\"D0\",\"value\":0,\"hex\":\"0x0000\"},{\"address\":\"D1\",\"value\":100,"
              "\"hex\":\"0x0064\"},{\"address\":\"D2\",\"value\":200,\"hex\":\"0x00C8\"}]\n");
    // A contact is one bit, so its hex column has a single digit. Options may follow the address
    // and may be joined to their value with an equals sign.
    ASSERT_EQ(Cnetctl({"read", "TX0", "2", "--format=csv", "--quiet"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nTX0,1,0x1\nTX1,0,0x0\n");
    // For ascii the count is in characters, not words: 8 characters come from the four words D300
    // to D303 and make one row with 16 hex digits.
    ASSERT_EQ(Cnetctl({"read", "D300", "8", "-t", "ascii", "--format", "csv", "-q"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nD300,CNET SIM,0x434E45542053494D\n");
}

TEST(CnetctlProgram, UsageErrorsExitWithTwo) {
    std::string out;
    // The first entry is a run with no arguments at all. It is spelled with its type because the
    // braced lists after it have none of their own to deduce the loop's type from.
    for (const std::vector<std::string> &args : {std::vector<std::string>{},
                                                 {"read"},
                                                 {"read", "Q1"},
                                                 {"write", "D0", "70000"},
                                                 {"frobnicate"},
                                                 {"read", "D0", "--baud", "12345"},
                                                 {"read", "D9999", "2"},
                                                 {"read", "D0", "--bogus"},
                                                 {"write", "TX0", "2"}}) {
        // Exit code 2 stands for a command line that cannot be carried out as given. That includes
        // values and runs that do not fit: 70000 in a 16-bit word, or two words from D9999, the
        // second of which would be D10000.
        EXPECT_EQ(Cnetctl(args, out), 2) << out;
        EXPECT_NE(out.find("cnetctl: "), std::string::npos) << out;
    }
    ASSERT_EQ(Cnetctl({"--help"}, out), 0);
    EXPECT_NE(out.find("Exit codes"), std::string::npos);
    ASSERT_EQ(Cnetctl({"read", "--help"}, out), 0);
    EXPECT_NE(out.find("--port"), std::string::npos) << out;
    // The help of one command lists its own options only; --interval is used with poll and refused
    // for read in the next test.
    EXPECT_EQ(out.find("--interval"), std::string::npos) << out;
}

// Each command takes its own options; any other is refused, as is an empty
// value where a path or file is expected.
TEST(CnetctlProgram, OptionsThatDoNotApplyAreRefused) {
    // The first entries give an option to a command that does not take it. From the empty --port
    // on, it is the value that is refused: empty, zero or an unknown word.
    const std::vector<std::vector<std::string>> refused = {
        {"read", "D0", "--count", "5"},
        {"read", "D0", "--interval", "5"},
        {"read", "D0", "--stations", "1-3"},
        {"write", "D0", "1", "--format", "csv"},
        {"write", "D0", "1", "--count", "2"},
        {"poll", "D0", "--address", "D1"},
        {"scan", "--type", "u32"},
        {"scan", "--station", "1"},
        {"scan", "--count", "1"},
        {"info", "--format", "json"},
        {"info", "--port", "/dev/ttyS0"},
        {"info", "--type", "u32"},
        {"info", "--trace"},
        {"read", "D0", "--port", ""},
        {"read", "D0", "--config", ""},
        {"read", "D0", "--driver", ""},
        {"info", "--driver", ""},
        {"read", "D0", "--timeout", "0"},
        {"read", "D0", "--parity", "mark"},
    };
    for (const auto &args : refused) {
        std::string out;
        EXPECT_EQ(Cnetctl(args, out), 2) << ::testing::PrintToString(args) << out;
        // rfind with position 0 matches at the very start only, so nothing may be printed before
        // the error, not even the note about the embedded simulator.
        EXPECT_EQ(out.rfind("cnetctl: ", 0), 0u) << out;
    }
    std::string out;
    // "--" ends the options: what follows is a value even when it starts with "-".
    EXPECT_EQ(Cnetctl({"write", "-q", "D0", "--type=s16", "--", "-5"}, out), 0) << out;
    // Options may also stand before the command name.
    EXPECT_EQ(Cnetctl({"--quiet", "--station", "1", "read", "D0"}, out), 0) << out;
}

TEST(CnetctlProgram, ValuesAReadShowsCanBeWrittenBack) {
    std::string out;
    // This is the smallest f32 above zero, bit pattern 0x00000001. The 1e-50 on the next line is
    // too small for any f32 and is refused, so that a value other than zero is not quietly written
    // as zero.
    EXPECT_EQ(Cnetctl({"-q", "write", "D50", "1.40129846e-45", "-t", "f32"}, out), 0) << out;  // a subnormal
    EXPECT_EQ(Cnetctl({"-q", "write", "D50", "1e-50", "-t", "f32"}, out), 2) << out;
    // The accented letter is two bytes above 0x7F in UTF-8. Reads can show such bytes, but an
    // ascii write takes printable 7-bit characters only.
    EXPECT_EQ(Cnetctl({"-q", "write", "D50", "caf\xC3\xA9", "-t", "ascii"}, out), 2) << out;
    EXPECT_NE(out.find("7-bit printable ASCII"), std::string::npos) << out;
}

TEST(CnetctlProgram, OutputThatCannotBeWrittenIsAFailure) {
    std::string out;
    // Every write to /dev/full fails as if the disk were full. The shell is there for the
    // redirection, which takes stdout only: the message on stderr still reaches the output, and
    // the shell's exit code is that of cnetctl.
    EXPECT_EQ(cnet::test::RunProgram({"/bin/sh", "-c", std::string(CNETCTL_PATH) + " -q read D0 > /dev/full"}, out), 1)
        << out;
    EXPECT_NE(out.find("cannot write the output"), std::string::npos) << out;
}

// 32-bit values are written in requests of whole values: none straddles
// two frames, so a failed frame never leaves a value half written.
TEST(CnetctlProgram, ThirtyTwoBitWritesNeverStraddleFrames) {
    std::vector<std::string> args = {"-q", "write", "D0", "-t", "u32", "--trace"};
    // 30 values of two words are 60 words. The first frame takes 29 values, which is 58 words or
    // hex 3A, and the second starts at D58 with the 2 words left. In the request, 07 is the length
    // of the name %DW0000 and the last two digits are the word count.
    for (int i = 0; i < 30; ++i) args.push_back(std::to_string(70000 + i));
    std::string out;
    ASSERT_EQ(Cnetctl(args, out), 0) << out;
    EXPECT_NE(out.find("<ENQ>01wSB07%DW00003A"), std::string::npos) << out;  // 58 words
    EXPECT_NE(out.find("<ENQ>01wSB07%DW005802"), std::string::npos) << out;  // the last two
}

std::string TempPath(const std::string &name) {
    // The process id keeps test programs that run at the same time from sharing a file. Only the
    // name is made here; the test creates the file and removes it.
    return (std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()))).string();
}

// Runs cnetsim as a child process on a pty and points cnetctl at that pty, so a test goes through
// the serial host and the real protocol. Start comes before Ctl, because the port is not known
// until cnetsim is running.
class CnetctlOnPty : public ::testing::Test {
protected:
    void Start(std::vector<std::string> options) {
        options.push_back("--no-pace");
        // A second call to Start replaces the simulator, but the new process is started before the
        // old one is destroyed. Tests that loop stop or reset the old one first.
        sim_ = std::make_unique<cnet::test::CnetsimProcess>(CNETSIM_PATH, options);
        ASSERT_FALSE(sim_->path().empty());
        port_ = sim_->path();
    }
    int Ctl(std::vector<std::string> args, std::string &out) {
        // The port and timeout are read at each call, so a test may change timeoutMs_ between
        // calls. --retries 2 means two attempts in all, which is the count the failure messages
        // name.
        args.insert(args.end(), {"--port", port_, "--timeout", std::to_string(timeoutMs_), "--retries", "2"});
        return Cnetctl(args, out);
    }
    std::unique_ptr<cnet::test::CnetsimProcess> sim_;
    std::string port_;
    // Grown in a slow build, except in a test about the timeout itself.
    int timeoutMs_ = cnet::test::PlcTimeoutMs(1000);
};

TEST_F(CnetctlOnPty, WritesAndReadsBackThroughTheSerialHost) {
    Start({});
    std::string out;
    // A negative number is accepted as a value here without "--" before it. As a word -3 is 65536
    // - 3 = 0xFFFD, the hex that the read below shows.
    ASSERT_EQ(Ctl({"write", "D10", "1", "2", "-3", "--type", "s16"}, out), 0) << out;
    ASSERT_EQ(Ctl({"read", "D10", "3", "--type", "s16", "--format", "csv"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nD10,1,0x0001\nD11,2,0x0002\nD12,-3,0xFFFD\n");
    // 2.5 is 0x40200000 as f32. Low word first puts 0x0000 in D20 and 0x4020, which is 16416, in
    // D21. The read below uses the default word type to show the two words as they are stored.
    ASSERT_EQ(Ctl({"write", "D20", "2.5", "--type", "f32", "--word-order", "low-first"}, out), 0) << out;
    ASSERT_EQ(Ctl({"read", "D20", "2", "--format", "csv"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nD20,0,0x0000\nD21,16416,0x4020\n");
    // Two values from bit 2 on set bits 2 and 3: 4 + 8 = 0x000C.
    ASSERT_EQ(Ctl({"write", "M5.2", "1", "1"}, out), 0) << out;
    ASSERT_EQ(Ctl({"read", "M5", "--type", "hex", "--format", "csv"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nM5,0x000C,0x000C\n");
    ASSERT_EQ(Ctl({"write", "CX3", "1", "0", "1"}, out), 0) << out;
    ASSERT_EQ(Ctl({"read", "CX3", "3", "--format", "csv", "--trace"}, out), 0) << out;
    // With --trace the output also holds the frames, so the rows are searched for and not compared
    // as a whole.
    EXPECT_NE(out.find("CX3,1,0x1\nCX4,0,0x0\nCX5,1,0x1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("-> [frame 1, attempt 1] <ENQ>01rSS0108%CX00003<EOT>"), std::string::npos) << out;
    // The answer carries one block of one byte with the value 01. The A5 at the end is the check
    // character: the bytes from ACK to ETX add up to 0x2A5, and the low byte is sent as two hex
    // digits.
    EXPECT_NE(out.find("<- [frame 1, attempt 1] <ACK>01rSS010101<ETX>A5  accepted"), std::string::npos) << out;
    ASSERT_EQ(Ctl({"poll", "D10", "--count", "3", "--interval", "20", "--format", "json"}, out), 0) << out;
    // The summary counts the three rounds, and the failures object stays empty when nothing
    // failed.
    EXPECT_NE(out.find("\"requests\":3,\"succeeded\":3,\"failures\":{}"), std::string::npos) << out;
}

// What a read shows in its hex column writes back as the same words: the
// PLC's memory, as cnetsim saves it, holds the bit patterns given.
TEST_F(CnetctlOnPty, BitPatternsWriteTheWordsAReadShows) {
    const std::string state = TempPath("cnet-patterns.json");
    { std::ofstream(state) << R"({"stations":{"1":{"DW":{}}}})"; }
    // The state file must exist before the start: cnetsim loads its memory from it and saves the
    // memory back to it.
    Start({"--state", state});
    const struct {
        const char *type;
        const char *address;
        const char *text;
        std::vector<uint16_t> words;  // at the address on
        const char *shown;            // a read's value column
    } cases[] = {
        {"f32", "D20", "0x3F800000", {0x3F80, 0x0000}, "1"},
        {"s32", "D22", "0xFFFFFFFF", {0xFFFF, 0xFFFF}, "-1"},
        {"u32", "D24", "0xFFFFFFFF", {0xFFFF, 0xFFFF}, "4294967295"},
        {"s16", "D26", "0xFFFF", {0xFFFF}, "-1"},
        {"u16", "D27", "0x8001", {0x8001}, "32769"},
    };
    std::string out;
    for (const auto &c : cases) {
        ASSERT_EQ(Ctl({"write", c.address, "-t", c.type, c.text}, out), 0) << c.text << out;
        // The text stops before the plural ending, so it fits both "wrote 1 word" and "wrote 2
        // words".
        EXPECT_NE(out.find("wrote " + std::to_string(c.words.size()) + " word"), std::string::npos) << out;
        ASSERT_EQ(Ctl({"read", c.address, "-t", c.type, "--format", "csv"}, out), 0) << out;
        // The hex column is compared with the text that was written, so a row must give its
        // pattern at full width and in upper case.
        EXPECT_EQ(out, std::string("address,value,hex\n") + c.address + "," + c.shown + "," + c.text + "\n");
    }
    // Nine digits are refused as a usage error. Nothing is written, so D20 still holds the pattern
    // of the first row when the saved memory is checked below.
    EXPECT_EQ(Ctl({"write", "D20", "-t", "f32", "0x123456789"}, out), 2) << out;
    EXPECT_NE(out.find("1 to 8 hex digits"), std::string::npos) << out;
    // Stop comes before the file is read, because the words written during the test are in it only
    // once cnetsim has saved its state.
    sim_->Stop();

    std::ifstream in(state);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cnet::sim::Simulator plc;
    std::string error;
    ASSERT_TRUE(cnet::sim::LoadSnapshot(plc, saved, error)) << error;
    // A fatal check, since the loop below uses the station's pointer.
    ASSERT_NE(plc.Station(1), nullptr);
    for (const auto &c : cases) {
        // Skips the area letter: "D20" gives 20, and word i of the value is then looked up at 20 +
        // i.
        const int32_t first = std::stoi(std::string(c.address).substr(1));
        for (size_t i = 0; i < c.words.size(); ++i) {
            EXPECT_EQ(plc.Station(1)->Word('D', first + static_cast<int32_t>(i)), c.words[i]) << c.text;
        }
    }
    std::filesystem::remove(state);
}

TEST_F(CnetctlOnPty, JsonOutputHoldsAnyAsciiAndEveryFloat) {
    const std::string state = TempPath("cnet-awkward.json");
    {
        std::ofstream file(state);
        // These are the high words of four f32 values: 32704 is 0x7FC0 for NaN, 32640 is 0x7F80
        // for infinity, 65408 is 0xFF80 for minus infinity and 16320 is 0x3FC0 for 1.5. The low
        // words at the odd addresses are not listed and read as zero. The file is closed at the
        // end of the block, before cnetsim opens it.
        file << R"({"stations":{"1":{"DW":{"200":32704,"202":32640,"204":65408,"206":16320,)";
        // Adds the four text words as D300 to D303, with a comma before each one but the first.
        for (int i = 0; i < 4; ++i) file << (i ? "," : "") << '"' << 300 + i << "\":" << kAwkwardText[i];
        file << "}}}}";
    }
    Start({"--state", state});
    std::string out;
    ASSERT_EQ(Ctl({"read", "D300", "8", "-t", "ascii", "--format", "json"}, out), 0) << out;
    rapidjson::Document rows = ParseJson(out);
    ASSERT_TRUE(rows.IsArray() && rows.Size() == 1) << out;
    ASSERT_TRUE(rows[0]["value"].IsString()) << out;
    EXPECT_EQ(std::string(rows[0]["value"].GetString(), rows[0]["value"].GetStringLength()), kAwkwardTextRead);
    // The hex column keeps the byte 0xFF that the value column could only show as U+FFFD, so the
    // exact bytes are not lost.
    EXPECT_STREQ(rows[0]["hex"].GetString(), "0x225C0A01FF41C3A9");

    ASSERT_EQ(Ctl({"read", "D200", "4", "-t", "f32", "--format", "json"}, out), 0) << out;
    rows = ParseJson(out);
    ASSERT_TRUE(rows.IsArray() && rows.Size() == 4) << out;
    EXPECT_STREQ(rows[0]["value"].GetString(), "NaN");
    EXPECT_STREQ(rows[1]["value"].GetString(), "Infinity");
    EXPECT_STREQ(rows[2]["value"].GetString(), "-Infinity");
    // A finite value is a JSON number and not a string. 1.5 is exact in binary, so it can be
    // compared for equality.
    EXPECT_EQ(rows[3]["value"].GetDouble(), 1.5);
    EXPECT_STREQ(rows[3]["address"].GetString(), "D206");

    ASSERT_EQ(Ctl({"poll", "D200", "2", "-t", "f32", "--count", "2", "--interval", "0", "--format", "json"}, out), 0)
        << out;
    size_t lines = 0;
    // poll writes one JSON document per line, so each line is cut out and parsed by itself. The
    // loop moves on to the character after each line feed and ends when there is none left.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
        const rapidjson::Document line = ParseJson(out.substr(at, end - at));
        if (lines == 2) {
            ASSERT_TRUE(line.IsObject()) << out;
            EXPECT_EQ(line["requests"].GetInt(), 2);
            EXPECT_TRUE(line["answer_latency_ms"]["p99"].IsNumber()) << out;
            EXPECT_EQ(line["late_answers"].GetInt(), 0);
        } else {
            EXPECT_STREQ(line[0]["value"].GetString(), "NaN") << out;
            EXPECT_EQ(line[1]["round"].GetInt(), static_cast<int>(lines) + 1) << out;
        }
    }
    EXPECT_EQ(lines, 3u) << out;
    ASSERT_EQ(Ctl({"write", "D210", "-t", "f32", "0x7F800000", "--format", "json"}, out), 0) << out;
    const rapidjson::Document written = ParseJson(out);
    // The count is in words and not in values: one f32 is 2.
    EXPECT_EQ(written["written"].GetInt(), 2) << out;
    // False although cnetsim is at the other end: the field is about the embedded simulator, and
    // this run was given a port.
    EXPECT_FALSE(written["simulated"].GetBool()) << out;
    std::filesystem::remove(state);
}

// D101.3 is bit 3 of D101 as the PLC holds it, for reads and writes alike,
// under every HighLowByte setting of the driver (whose own bit access
// numbers the bits of a word after its byte-order transform). The PLC's
// memory, as cnetsim saves it, is the judge.
TEST_F(CnetctlOnPty, ABitAddressIsThatBitOfTheWordUnderEveryByteOrder) {
    const std::string state = TempPath("cnet-bits-state");
    const std::string config = TempPath("cnet-bits-config");
    // The empty text stands for a run with no --config at all, and "{}" for a file that leaves the
    // setting out. The other three set each value in turn.
    for (const char *document : {"", "{}", R"({"HighLowByte":{"SixteenInteger":1}})",
                                 R"({"HighLowByte":{"SixteenInteger":0}})", R"({"HighLowByte":{"SixteenInteger":2}})"}) {
        SCOPED_TRACE(document);
        // D101 = 0x0100 (bit 8 only), D102 = 0x8000 (bit 15 only).
        std::ofstream(state) << R"({"stations":{"1":{"DW":{"101":256,"102":32768}}}})";
        // The state file has just been written afresh, because the round before saved its changed
        // words into it.
        Start({"--state", state});
        std::vector<std::string> extra;
        if (*document != 0) {
            std::ofstream(config) << document;
            extra = {"--config", config};
        }
        const auto ctl = [&](std::vector<std::string> args, std::string &out) {
            args.insert(args.end(), extra.begin(), extra.end());
            return Ctl(args, out);
        };
        std::string out;
        // Bit 8 and bit 0 change places when the two bytes of a word are swapped. D101 holds
        // 0x0100, so reading 1 from bit 8 and 0 from bit 0 shows that no swap got into the
        // numbering.
        ASSERT_EQ(ctl({"read", "D101.8", "--format", "csv"}, out), 0) << out;
        EXPECT_EQ(out, "address,value,hex\nD101.8,1,0x1\n");
        ASSERT_EQ(ctl({"read", "D101.0", "--format", "csv"}, out), 0) << out;
        EXPECT_EQ(out, "address,value,hex\nD101.0,0,0x0\n");
        ASSERT_EQ(ctl({"write", "D101.3", "1"}, out), 0) << out;
        // A run across a word boundary: D101.15 set, D102.0 set, D102.1 clear.
        ASSERT_EQ(ctl({"write", "D101.15", "1", "1", "0"}, out), 0) << out;
        // Clears the one bit D102 started with, so that only the bit set by the run before is left
        // in it.
        ASSERT_EQ(ctl({"write", "D102.15", "0"}, out), 0) << out;
        ASSERT_EQ(ctl({"read", "D101.3", "--format", "csv"}, out), 0) << out;
        EXPECT_EQ(out, "address,value,hex\nD101.3,1,0x1\n");
        ASSERT_EQ(ctl({"read", "D101.15", "3", "--format", "csv"}, out), 0) << out;
        EXPECT_EQ(out, "address,value,hex\nD101.15,1,0x1\nD102.0,1,0x1\nD102.1,0,0x0\n");
        sim_->Stop();
        std::ifstream saved(state);
        const std::string memory((std::istreambuf_iterator<char>(saved)), {});
        // Finds the key in the saved text and reads the number after it; the 3 is for the two
        // quotes and the colon. A missing key gives -1, which no word can hold, so the check
        // fails.
        const auto word = [&](const std::string &address) {
            const size_t at = memory.find("\"" + address + "\":");
            return at == std::string::npos ? -1L : std::stol(memory.substr(at + address.size() + 3));
        };
        // The bit 8 it started with, bit 3 and bit 15 make 0x8108. In D102 bit 0 was set, bit 1
        // was written as 0 and bit 15 was cleared, which leaves 0x0001.
        EXPECT_EQ(word("101"), 0x0100 | 0x0008 | 0x8000) << memory;
        EXPECT_EQ(word("102"), 0x0001) << memory;
    }
    std::filesystem::remove(state);
    std::filesystem::remove(config);
}

TEST_F(CnetctlOnPty, FailuresHaveTheirOwnExitCodes) {
    Start({"--station", "1"});
    std::string out;
    // cnetsim plays station 1 only, so a request to station 2 gets no answer, which is exit code
    // 3.
    EXPECT_EQ(Ctl({"read", "D0", "--station", "2"}, out), 3) << out;
    // The text ends before the elapsed time, which differs from run to run.
    EXPECT_NE(out.find("station 2: no answer within " + std::to_string(timeoutMs_) + " ms (2 attempts in "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("; DRV_ERR_NO_RESPONSE)"), std::string::npos) << out;

    const std::string badConfig = TempPath("cnet-config");
    { std::ofstream(badConfig) << "{not json"; }
    // Exit code 6 is for the configuration file, whether it cannot be parsed or is missing. The
    // position is line and column: the second character is the n, where a quoted name had to
    // begin.
    EXPECT_EQ(Ctl({"read", "D0", "--config", badConfig}, out), 6) << out;
    EXPECT_NE(out.find(badConfig + ":1:2: Missing a name for object member."), std::string::npos) << out;
    std::filesystem::remove(badConfig);
    EXPECT_EQ(Ctl({"read", "D0", "--config", "/nonexistent/config.json"}, out), 6) << out;

    // Calls Cnetctl directly because Ctl adds a --port of its own. A port that cannot be opened
    // gives 5, and a driver library that cannot be loaded gives 1.
    EXPECT_EQ(Cnetctl({"read", "D0", "--port", "/nonexistent/ttyUSB0"}, out), 5) << out;
    EXPECT_NE(out.find("/nonexistent/ttyUSB0"), std::string::npos) << out;
    EXPECT_EQ(Cnetctl({"read", "D0", "--driver", "/nonexistent/libcnetdriver.so"}, out), 1) << out;
}

TEST_F(CnetctlOnPty, RefusedAnswersExitWithFour) {
    Start({"--fault", "nak:every=1"});
    std::string out;
    EXPECT_EQ(Ctl({"read", "D0"}, out), 4) << out;
    EXPECT_NE(out.find("DRV_ERR_RESPONSE"), std::string::npos) << out;
    // A failed round does not end the poll: both are carried out, and the exit code then reports
    // the failure. Equal causes are gathered in one line with their count.
    EXPECT_EQ(Ctl({"poll", "D0", "--count", "2", "--interval", "1"}, out), 4) << out;
    EXPECT_NE(out.find("requests 2, succeeded 0, failed 2\n      2  NAK with error code 0008"), std::string::npos)
        << out;
}

// Each fault cnetsim can play, as the trace shows it and as the diagnosis
// names it: the last attempt's cause, the attempts, the time.
struct CauseCase {
    std::vector<std::string> sim;  // cnetsim's options
    std::string words;             // in the trace and in the diagnosis
    int exitCode;
    // The defaults let a row leave out the last two fields when it needs no earlier request and no
    // diagnosis text of its own.
    int warmUp = 0;  // requests before the one that is checked
    std::string diagnosis = "";  // when it says more than the last attempt's words
};

TEST_F(CnetctlOnPty, TraceAndDiagnosisNameEachCause) {
    const CauseCase cases[] = {
        {{"--fault", "no-answer:every=1"}, "no answer within 200 ms", 3},
        {{"--fault", "delay:every=1,ms=300"}, "no answer within 200 ms", 3, 0,
         "station 1 answers late: 3"},
        {{"--fault", "nak:every=1"}, "NAK with error code 0008", 4},
        {{"--fault", "bad-bcc:every=1"}, "check character wrong (got ", 4},
        {{"--fault", "garbage:every=1"}, "3 bytes of noise before the answer", 4},
        {{"--fault", "truncated:every=1"}, "answer incomplete: ", 3 /* ends on the wait: no response? */},
        {{"--fault", "late:every=2"}, "two answers ran together", 4, 1,
         "station 1 answers late: 4"},
        {{"--station", "2"}, "no answer within 200 ms", 3},
    };
    // Set before the first Ctl, and not grown for a slow build, because the rows name 200 ms in
    // their texts and their delays are chosen against it.
    timeoutMs_ = 200;  // what the trace and the diagnosis name
    for (const auto &c : cases) {
        Start(c.sim);
        std::string out;
        // The output of these requests is dropped: the checked run replaces it.
        for (int i = 0; i < c.warmUp; ++i) Ctl({"read", "D0"}, out);
        const int code = Ctl({"read", "D0", "--trace"}, out);
        const std::string name = ::testing::PrintToString(c.sim);
        // A second attempt is expected for each fault, so each is retried before the command gives
        // up.
        EXPECT_NE(out.find("-> [frame 1, attempt 2] <ENQ>01rSB08%DW0000001"), std::string::npos) << name << out;
        EXPECT_NE(out.find("[frame 1, attempt 2] "), std::string::npos) << name << out;
        EXPECT_NE(out.find(c.words), std::string::npos) << name << out;
        // Normally the diagnosis repeats the words of the trace after the station number. A late
        // answer is the exception: the trace shows how the attempt ended, while the diagnosis
        // gives the time the answer took and advises a longer timeout.
        EXPECT_NE(out.find(c.diagnosis.empty() ? "station 1: " + c.words : c.diagnosis), std::string::npos)
            << name << out;
        if (!c.diagnosis.empty()) {
            EXPECT_NE(out.find(" ms after the request, the timeout is 200 ms; raise --timeout to "), std::string::npos)
                << name << out;
        }
        EXPECT_NE(out.find("(2 attempts in "), std::string::npos) << name << out;
        if (c.exitCode == 3) {
            EXPECT_TRUE(code == 3 || code == 4) << name << out;
        } else {
            EXPECT_EQ(code, c.exitCode) << name << out;
        }
        // Ends this row's simulator before the next Start, so that two never run side by side.
        sim_.reset();
    }
}

// The PLC goes away in the middle of a wait: the diagnosis says the other
// side closed the pty, not that the station answered.
TEST_F(CnetctlOnPty, HangUpInTheMiddleOfAWait) {
    // The delay is longer than the 2000 ms timeout, so no answer can arrive before cnetsim is
    // killed.
    Start({"--fault", "delay:every=1,ms=3000"});
    // Started as a child process and not through Cnetctl, which returns only when the program has
    // ended: here the test has to act while it waits.
    cnet::test::ChildProcess ctl({CNETCTL_PATH, "read", "D0", "--port", port_, "--timeout", "2000", "--retries", "1"});
    // Leaves time for cnetctl to open the port and send its request, so that the kill falls inside
    // the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // SIGKILL cannot be caught, so cnetsim sends nothing more and the system closes its side of
    // the pty.
    sim_->process().Signal(SIGKILL);
    sim_->process().Wait();
    const std::string out = ctl.RestOfOutput();
    EXPECT_EQ(ctl.Wait(), 4) << out;
    EXPECT_NE(out.find(port_ + ": the pty was closed by the other side"), std::string::npos) << out;
}

// Ctrl-C and SIGTERM end a read in the middle of a long wait, release the
// port and exit 130 and 143.
TEST_F(CnetctlOnPty, SignalsEndALongReadAtOnce) {
    Start({"--fault", "no-answer:every=1"});
    // The exit codes follow the shell's rule of 128 plus the signal number: SIGINT is 2 and gives
    // 130, SIGTERM is 15 and gives 143.
    for (const auto &[signal, expected] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        cnet::test::ChildProcess ctl({CNETCTL_PATH, "read", "D0", "--port", port_, "--timeout", "10000"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Timed from the signal and not from the start of the program. Most of the 10000 ms
        // timeout is still to come, so ending within 100 ms shows that the wait was broken off.
        const auto start = std::chrono::steady_clock::now();
        ctl.Signal(signal);
        const int code = ctl.Wait();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(code, expected);
        EXPECT_LT(took, std::chrono::milliseconds(100));
    }
    std::string out;  // the port is free again
    // Code 3 means that the port was opened and the request went unanswered. A port that could not
    // be opened would give 5.
    EXPECT_EQ(Ctl({"read", "D0", "--retries", "1"}, out), 3) << out;
}

TEST_F(CnetctlOnPty, ScanFindsTheStationsThatAnswer) {
    Start({"--station", "1,3"});
    std::string out;
    // Calls Cnetctl directly, so the scan runs with its own default timeout and retries. Stations
    // 0 to 4 are asked and only 1 and 3 exist; the command still succeeds.
    ASSERT_EQ(Cnetctl({"scan", "--port", port_, "--stations", "0-4", "--format", "csv"}, out), 0) << out;
    // The header is followed at once by station 1, so the silent station 0 has no row. The round
    // trip time varies and is left out of the text.
    EXPECT_NE(out.find("station,answer,rtt_ms\n1,ok,"), std::string::npos) << out;
    EXPECT_NE(out.find("\n3,ok,"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n0,"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n2,"), std::string::npos) << out;
    // The short forms -p and -f stand for --port and --format, and a single number is accepted as
    // a range of stations.
    ASSERT_EQ(Cnetctl({"scan", "-p", port_, "--stations", "3", "-f", "json"}, out), 0) << out;
    EXPECT_NE(out.find("[{\"station\":3,\"answer\":\"ok\",\"rtt_ms\":"), std::string::npos) << out;
}

}  // namespace

// The one JSON writer: whatever a tag, a message or a value holds, the text
// it writes parses back, and what JSON cannot hold has its one form.
#include "base/json_writer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using cnet::base::JsonWriter;

// The length is passed because a string_view need not end in a nul. A parse error only records a
// failure and the document comes back null, so callers must check its type before reaching into
// it.
rapidjson::Document Parse(std::string_view json) {
    rapidjson::Document d;
    d.Parse(json.data(), json.size());
    EXPECT_FALSE(d.HasParseError()) << json;
    return d;
}

// Each byte of an ill-formed sequence becomes its own U+FFFD (EF BF BD): the cut E2 82 reads back
// as two, the surrogate ED A0 80 as three.
TEST(JsonWriter, AnyStringWritesValidJsonThatReadsBackAsItsValidUtf8) {
    const struct {
        // A std::string rather than a char pointer, so that an embedded nul does not end the text.
        std::string in;
        std::string back;  // what a JSON reader gets
    } cases[] = {
        {"plain", "plain"},
        {"quote \" and backslash \\", "quote \" and backslash \\"},
        {std::string("nul \0, bell \a, newline \n, tab \t, escape \x1b", 40),
         std::string("nul \0, bell \a, newline \n, tab \t, escape \x1b", 40)},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"ascii tag \xFF\xFE bytes", "ascii tag \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xC0\xAF, surrogate \xED\xA0\x80", "overlong \xEF\xBF\xBD\xEF\xBF\xBD, surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        JsonWriter w;
        // The same text serves as key and value, so both must be escaped alike.
        w.BeginObject().Member(c.in, c.in).EndObject();
        ASSERT_TRUE(w.complete());
        const rapidjson::Document d = Parse(w.view());
        // Fatal, since MemberBegin below is only valid on an object.
        ASSERT_TRUE(d.IsObject()) << w.view();
        const auto member = d.MemberBegin();
        EXPECT_EQ(std::string(member->name.GetString(), member->name.GetStringLength()), c.back) << w.view();
        EXPECT_EQ(std::string(member->value.GetString(), member->value.GetStringLength()), c.back) << w.view();
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // fail.
        for (char ch : w.view()) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "a raw control character";
    }
}

TEST(JsonWriter, NumbersThatJsonCannotHoldAreNamedAsStrings) {
    JsonWriter w;
    w.BeginArray()
        .Number(std::numeric_limits<double>::quiet_NaN())
        .Number(std::numeric_limits<double>::infinity())
        .Number(-std::numeric_limits<double>::infinity())
        .Number(0.1)
        .Number(1.2, 10)
        .Number(65538)
        .Fixed(41.19999, 1)
        .Fixed(std::nan(""), 1)
        .Int(-5)
        .Uint(18446744073709551615ull)
        .EndArray();
    // Compares exact text, since a parser would take 41.20 for 41.2. The last number is 2^64 - 1,
    // which a double cannot hold exactly.
    EXPECT_EQ(w.view(), R"(["NaN","Infinity","-Infinity",0.1,1.2,65538,41.2,"NaN",-5,18446744073709551615])");
    Parse(w.view());
}

TEST(JsonWriter, ValuesWrittenElsewhereNestWhole) {
    JsonWriter inner;
    inner.BeginObject().Member("a", 1).Member("b", nullptr).EndObject();
    JsonWriter outer;
    // Json puts the finished text in unquoted; the comma before "ok" shows that it counts as the
    // key's value.
    outer.BeginObject().Key("inner").Json(inner.view()).Member("ok", true).EndObject();
    EXPECT_EQ(outer.view(), R"({"inner":{"a":1,"b":null},"ok":true})");
}

}  // namespace

/*
 * Writes JSON through RapidJSON and adjusts what JSON cannot hold before it reaches the library.
 * Keys and strings pass through ValidUtf8, which checks one sequence at a time. Floating-point
 * numbers are formatted here and inserted as raw text, except those that are not finite, which
 * become strings. The methods return the writer so that calls can be chained; the caller must pair
 * each begin with its end and give each key a value.
 */
#include "base/json_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace cnet::base {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if none
// (overlong forms, surrogates and code points above U+10FFFF are not).
size_t SequenceLength(std::string_view s) {
    // Reads s[0] at once, so the text must not be empty.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    unsigned lowest, highest = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After 0xE0, a second byte below 0xA0 would encode a code point that fits in two bytes.
        lowest = c == 0xE0 ? 0xA0 : 0x80;
        if (c == 0xED) highest = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lowest = c == 0xF0 ? 0x90 : 0x80;
        if (c == 0xF4) highest = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // This must precede the reads of the later bytes: a sequence cut off by the end of the text
    // counts as malformed.
    if (s.size() < n) return 0;
    if (b(1) < lowest || b(1) > highest) return 0;
    for (size_t i = 2; i < n; ++i) {
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    }
    return n;
}

const char *NonFinite(double value) {
    // NaN has to be tested first: it compares false with 0 and would come out as "-Infinity".
    if (std::isnan(value)) return "NaN";
    return value > 0 ? "Infinity" : "-Infinity";
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t n = SequenceLength(text);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Only one byte is dropped, so the next may start a good sequence. E2 82 41 gives two
            // replacement characters and then "A".
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

JsonWriter &JsonWriter::BeginObject() {
    writer_.StartObject();
    return *this;
}
JsonWriter &JsonWriter::EndObject() {
    writer_.EndObject();
    return *this;
}
JsonWriter &JsonWriter::BeginArray() {
    writer_.StartArray();
    return *this;
}
JsonWriter &JsonWriter::EndArray() {
    writer_.EndArray();
    return *this;
}

JsonWriter &JsonWriter::Key(std::string_view key) {
    const std::string valid = ValidUtf8(key);
    writer_.Key(valid.data(), static_cast<rapidjson::SizeType>(valid.size()), true);
    return *this;
}

JsonWriter &JsonWriter::String(std::string_view text) {
    const std::string valid = ValidUtf8(text);
    writer_.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()), true);
    return *this;
}

JsonWriter &JsonWriter::Bool(bool value) {
    writer_.Bool(value);
    return *this;
}

JsonWriter &JsonWriter::Null() {
    writer_.Null();
    return *this;
}

JsonWriter &JsonWriter::Int(int64_t value) {
    writer_.Int64(value);
    return *this;
}

JsonWriter &JsonWriter::Uint(uint64_t value) {
    writer_.Uint64(value);
    return *this;
}

JsonWriter &JsonWriter::Number(double value, int significant) {
    if (!std::isfinite(value)) return String(NonFinite(value));
    char text[40];
    if (significant >= 17) {
        // The shortest of %.15g, %.16g and %.17g that reads back the same.
        for (int digits = 15; digits <= 17; ++digits) {
            std::snprintf(text, sizeof text, "%.*g", digits, value);
            // 0.1 stops at 15 digits, while 0.1 + 0.2 needs 17: 0.30000000000000004.
            if (std::strtod(text, nullptr) == value) break;
        }
    } else {
        std::snprintf(text, sizeof text, "%.*g", significant < 1 ? 1 : significant, value);
    }
    // Raw text goes out without quotes, and the writer still places the commas and colons around
    // it.
    writer_.RawValue(text, std::char_traits<char>::length(text), rapidjson::kNumberType);
    return *this;
}

JsonWriter &JsonWriter::Fixed(double value, int decimals) {
    if (!std::isfinite(value)) return String(NonFinite(value));
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals < 0 ? 0 : decimals, value);
    writer_.RawValue(text, std::char_traits<char>::length(text), rapidjson::kNumberType);
    return *this;
}

JsonWriter &JsonWriter::Json(std::string_view json) {
    // RapidJSON copies raw text without parsing it, so `json` must already be one complete value.
    writer_.RawValue(json.data(), json.size(), rapidjson::kObjectType);
    return *this;
}

std::string JsonString(std::string_view text) {
    JsonWriter w;
    w.String(text);
    return w.str();
}

}  // namespace cnet::base

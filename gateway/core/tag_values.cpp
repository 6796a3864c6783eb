#include "gateway/core/tag_values.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/option_values.h"

namespace cnet::gateway::inline model {
namespace {

client::ValueType CodecType(TagType type) {
    switch (type) {
        case TagType::kU16:
            return client::ValueType::kU16;
        case TagType::kS16:
            return client::ValueType::kS16;
        case TagType::kU32:
            return client::ValueType::kU32;
        case TagType::kS32:
            return client::ValueType::kS32;
        case TagType::kF32:
            return client::ValueType::kF32;
        case TagType::kHex:
            return client::ValueType::kHex;
        case TagType::kAscii:
        case TagType::kBool:
            break;
    }
    return client::ValueType::kAscii;
}

std::string Number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

bool IsInteger(TagType type) {
    return type == TagType::kU16 || type == TagType::kS16 || type == TagType::kU32 || type == TagType::kS32;
}

}  // namespace


bool TagValue::numeric() const {
    return kind == Kind::kBool || (kind != Kind::kText && std::isfinite(number));
}

bool TagValue::operator==(const TagValue &other) const {
    // A float that is no number reads the same as itself: "NaN" again.
    const bool sameNumber = number == other.number || (std::isnan(number) && std::isnan(other.number));
    return kind == other.kind && sameNumber && text == other.text;
}

TagValue TagValue::Text(std::string text) {
    TagValue v;
    v.kind = Kind::kText;
    v.text = base::ValidUtf8(text);  // bytes that are not UTF-8: U+FFFD, in every output alike
    return v;
}

TagValue DecodeWords(const TagConfig &tag, const uint16_t *words) {
    TagValue v;
    if (tag.type == TagType::kBool) return v;  // bits come through DecodeBit
    if (tag.type == TagType::kAscii) {
        // The characters as the PLC holds them, without the NUL padding.
        std::string raw;
        for (int i = 0; i < tag.Words(); ++i) {
            for (const auto c : {static_cast<char>(words[i] >> 8), static_cast<char>(words[i] & 0xFF)}) {
                if (c != '\0') raw += c;
            }
        }
        return TagValue::Text(std::move(raw));
    }
    const client::DecodedValue d =
        client::DecodeValue(CodecType(tag.type), words, static_cast<size_t>(tag.Words()), tag.wordOrder);
    if (tag.type == TagType::kHex) return TagValue::Text(d.hex);
    // The codec's text: nine digits of an f32, the whole of an integer.
    const double raw = std::strtod(d.text.c_str(), nullptr);
    if (!std::isfinite(raw)) {
        v.kind = TagValue::Kind::kFloat;  // NaN or an infinity: no scale applies
        v.number = raw;
        return v;
    }
    v.number = raw * tag.scale + tag.offset;
    v.kind = tag.Scaled() ? TagValue::Kind::kScaled
             : tag.type == TagType::kF32 ? TagValue::Kind::kFloat
                                         : TagValue::Kind::kInteger;
    return v;
}

TagValue DecodeBit(bool on) {
    TagValue v;
    v.kind = TagValue::Kind::kBool;
    v.number = on ? 1 : 0;
    return v;
}

void WriteValue(base::JsonWriter &json, const TagValue &value) {
    switch (value.kind) {
        case TagValue::Kind::kInteger:
            json.Int(static_cast<int64_t>(value.number));
            return;
        case TagValue::Kind::kFloat:
            json.Number(value.number, 9);
            return;
        case TagValue::Kind::kScaled:
            json.Number(value.number, 10);
            return;
        case TagValue::Kind::kBool:
            json.Bool(value.number != 0);
            return;
        case TagValue::Kind::kText:
            json.String(value.text);
            return;
    }
}

std::string ValueJson(const TagValue &value) {
    base::JsonWriter json;
    WriteValue(json, value);
    return json.str();
}

namespace {

// The encoders' work; the codec says what is wrong by throwing.
std::vector<uint16_t> WordsOf(const TagConfig &tag, const std::string &text) {
    if (!tag.Scaled()) {
        if (tag.type == TagType::kAscii) {
            if (static_cast<int>(text.size()) > tag.length) {
                throw base::UsageError("tag " + tag.name + " holds at most " + std::to_string(tag.length) +
                                        " characters");
            }
            std::vector<uint16_t> words = client::EncodeValue(client::ValueType::kAscii, text.empty() ? " " : text,
                                                             tag.wordOrder);
            words.resize(static_cast<size_t>(tag.Words()), 0);  // padded with NULs
            return words;
        }
        return client::EncodeValue(CodecType(tag.type), text, tag.wordOrder);
    }
    // An engineering value: back to the raw value the PLC holds. A 0x text
    // names the raw bit pattern (as on unscaled tags), which no scale
    // applies to; strtod would take it for a hex number instead.
    const size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (text.size() > sign + 1 && text[sign] == '0' && (text[sign + 1] == 'x' || text[sign + 1] == 'X')) {
        throw base::UsageError("tag " + tag.name + " is scaled and takes an engineering value, not the bit pattern '" +
                                text + "'");
    }
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
        throw base::UsageError("tag " + tag.name + " takes a number, not '" + text + "'");
    }
    const double raw = (value - tag.offset) / tag.scale;
    // The error names the value as sent, and what the scaling made of it.
    const auto scaled = [&](const std::string &rawText) {
        return "value " + text + " of tag " + tag.name + " is raw " + rawText + " after scale " + Number(tag.scale) +
               " and offset " + Number(tag.offset) + ", ";
    };
    if (IsInteger(tag.type)) {
        const double rounded = std::round(raw);
        if (std::fabs(rounded) > 4294967296.0) {
            throw base::UsageError(scaled(Number(rounded)) + "out of range for " + std::string(TagTypeName(tag.type)));
        }
        const std::string rawText = std::to_string(static_cast<long long>(rounded));
        try {
            return client::EncodeValue(CodecType(tag.type), rawText, tag.wordOrder);
        } catch (const base::UsageError &e) {
            throw base::UsageError(scaled(rawText) + e.what());
        }
    }
    try {
        return client::EncodeValue(CodecType(tag.type), Number(raw), tag.wordOrder);
    } catch (const base::UsageError &e) {
        throw base::UsageError(scaled(Number(raw)) + e.what());
    }
}

}  // namespace

Result<std::vector<uint16_t>> EncodeWords(const TagConfig &tag, const std::string &text) {
    try {
        return WordsOf(tag, text);
    } catch (const base::UsageError &e) {
        return Fail(e.what());
    }
}

Result<bool> EncodeBit(const std::string &text) {
    if (text == "1" || text == "true") return true;
    if (text == "0" || text == "false") return false;
    return Fail("a bool tag takes true, false, 1 or 0, not '" + text + "'");
}

void WriteSent(base::JsonWriter &json, const SentValue &value) {
    switch (value.kind) {
        case SentValue::Kind::kString:
            json.String(value.text);
            return;
        case SentValue::Kind::kBool:
            json.Bool(value.flag);
            return;
        case SentValue::Kind::kInt:
            json.Int(value.integer);
            return;
        case SentValue::Kind::kUint:
            json.Uint(value.unsignedInteger);
            return;
        case SentValue::Kind::kDouble:
            json.Number(value.number);
            return;
    }
}

CommandInput CommandInput::Of(SentValue sent, std::optional<std::string> id) {
    CommandInput input;
    switch (sent.kind) {
        case SentValue::Kind::kString:
            input.text = sent.text;
            break;
        case SentValue::Kind::kBool:
            input.text = sent.flag ? "true" : "false";
            break;
        case SentValue::Kind::kInt:
            input.text = std::to_string(sent.integer);
            break;
        case SentValue::Kind::kUint:
            input.text = std::to_string(sent.unsignedInteger);
            break;
        case SentValue::Kind::kDouble: {
            // The shortest text that reads back as the same double: 0.1,
            // not 0.10000000000000001, in a notice as in the encoders.
            char text[40];
            const auto end = std::to_chars(text, text + sizeof text, sent.number).ptr;
            input.text.assign(text, end);
            break;
        }
    }
    input.sent = std::move(sent);
    input.id = std::move(id);
    return input;
}

Result<CommandInput> ParseCommand(const std::string &payload) {
    // The parser takes a NUL for the end of the text: what follows it would
    // be ignored, and the command carried out as something it is not.
    if (payload.find('\0') != std::string::npos) {
        return Fail("the payload holds a NUL byte: it is neither {\"value\": ...} nor a bare "  // json: not built here
                    "value");
    }
    rapidjson::Document d;
    // Iterative: a payload of nested arrays as deep as it is long must not
    // take the stack with it.
    d.Parse<rapidjson::kParseIterativeFlag>(payload.c_str(), payload.size());
    if (d.HasParseError()) {
        // A bare text that is no JSON: taken as it is ("ABC" for ascii).
        if (payload.empty() || payload.find_first_of("{}[]\"") != std::string::npos) {
            return Fail("the payload is neither {\"value\": ...} nor a bare value");  // json: not built here
        }
        SentValue sent;
        sent.text = payload;
        return CommandInput::Of(std::move(sent));
    }
    const rapidjson::Value *v = &d;
    std::optional<std::string> id;
    if (d.IsObject()) {
        // HasMember and operator[], not FindMember: comparing RapidJSON's
        // member iterators is ambiguous under C++20's rewritten operators.
        const bool hasId = d.HasMember("id");
        if (!d.HasMember("value") || d.MemberCount() != (hasId ? 2u : 1u) || (hasId && !d["id"].IsString())) {
            return Fail("the payload object must hold \"value\" and at most a string \"id\"");
        }
        if (hasId) id.emplace(d["id"].GetString(), d["id"].GetStringLength());
        v = &d["value"];
    }
    SentValue sent;
    if (v->IsBool()) {
        sent.kind = SentValue::Kind::kBool;
        sent.flag = v->GetBool();
    } else if (v->IsInt64()) {
        sent.kind = SentValue::Kind::kInt;
        sent.integer = v->GetInt64();
    } else if (v->IsUint64()) {
        sent.kind = SentValue::Kind::kUint;
        sent.unsignedInteger = v->GetUint64();
    } else if (v->IsDouble()) {
        sent.kind = SentValue::Kind::kDouble;
        sent.number = v->GetDouble();
    } else if (v->IsString()) {
        sent.text.assign(v->GetString(), v->GetStringLength());
    } else {
        return Fail("the value must be a number, a string or true/false");
    }
    return CommandInput::Of(std::move(sent), std::move(id));
}

Written WrittenOf(const TagConfig &tag, const CommandInput &input, const std::vector<uint16_t> &words) {
    Written written;
    written.raw = words;
    written.value = DecodeWords(tag, words.data());
    if (written.value.numeric()) {
        const double sent = std::strtod(input.text.c_str(), nullptr);
        // What a double can hold of the scaled value is not a rounding. An
        // unscaled f32 is what the PLC holds, to the bit: any difference
        // from the value sent shows in the answer's nine digits (0.1 is
        // written as 0.100000001), and is said.
        const bool exact = tag.type == TagType::kF32 && !tag.Scaled();
        const double tolerance = exact ? 0 : 1e-12 * std::max(1.0, std::fabs(sent));
        if (std::fabs(written.value.number - sent) > tolerance) {
            std::string raw;  // for the notice's words
            for (uint16_t w : words) raw += (raw.empty() ? "" : ",") + std::to_string(w);
            const std::string why = tag.type == TagType::kF32 ? "an f32 holds no closer value" : "the scaling rounded it";
            written.notice = input.text + " was sent, " + ValueJson(written.value) + " was written (" + why +
                             ": raw " + raw + ")";
        }
    }
    return written;
}

Written WrittenOf(bool bit) {
    Written written;
    written.raw = {static_cast<uint16_t>(bit ? 1 : 0)};
    written.value = DecodeBit(bit);
    return written;
}

void WriteWritten(base::JsonWriter &json, const Written &written) {
    json.Key("raw").BeginArray();
    for (uint16_t w : written.raw) json.Uint(w);
    json.EndArray();
    json.Key("written");
    WriteValue(json, written.value);
    if (!written.notice.empty()) json.Member("notice", written.notice);
}

}  // namespace cnet::gateway::inline model

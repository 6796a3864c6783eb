#include "gateway/tag_values.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/option_values.h"

namespace cnet::gateway {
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


TagValue DecodeWords(const TagConfig &tag, const uint16_t *words) {
    TagValue v;
    if (tag.type == TagType::kBool) return v;  // bits come through DecodeBit
    const client::ValueType type = CodecType(tag.type);
    const client::DecodedValue d =
        client::DecodeValue(type, words, static_cast<size_t>(tag.Words()), tag.wordOrder);
    if (tag.type == TagType::kAscii || tag.type == TagType::kHex) {
        v.json = d.json;
        return v;
    }
    const double raw = std::strtod(d.text.c_str(), nullptr);
    if (!std::isfinite(raw)) {
        v.json = d.json;  // a float that is NaN or infinite: "NaN", "Infinity", "-Infinity"
        return v;
    }
    v.numeric = true;
    v.number = raw * tag.scale + tag.offset;
    if (tag.Scaled()) {
        base::JsonWriter json;
        json.Number(v.number, 10);
        v.json = json.str();
    } else {
        v.json = d.json;
    }
    return v;
}

TagValue DecodeBit(bool on) {
    TagValue v;
    base::JsonWriter json;
    json.Bool(on);
    v.json = json.str();
    v.number = on ? 1 : 0;
    v.numeric = true;
    return v;
}

std::vector<uint16_t> EncodeWords(const TagConfig &tag, const std::string &text) {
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

bool EncodeBit(const std::string &text) {
    if (text == "1" || text == "true") return true;
    if (text == "0" || text == "false") return false;
    throw base::UsageError("a bool tag takes true, false, 1 or 0, not '" + text + "'");
}

std::string CommandValue(const std::string &payload, std::string *id) {
    // The parser takes a NUL for the end of the text: what follows it would
    // be ignored, and the command carried out as something it is not.
    if (payload.find('\0') != std::string::npos) {
        throw base::UsageError("the payload holds a NUL byte: it is neither {\"value\": ...} nor a bare "  // json: not built here
                               "value");
    }
    rapidjson::Document d;
    // Iterative: a payload of nested arrays as deep as it is long must not
    // take the stack with it.
    d.Parse<rapidjson::kParseIterativeFlag>(payload.c_str(), payload.size());
    if (d.HasParseError()) {
        // A bare text that is no JSON: taken as it is ("ABC" for ascii).
        if (payload.empty() || payload.find_first_of("{}[]\"") != std::string::npos) {
            throw base::UsageError("the payload is neither {\"value\": ...} nor a bare value");  // json: not built here
        }
        return payload;
    }
    const rapidjson::Value *v = &d;
    if (d.IsObject()) {
        // HasMember and operator[], not FindMember: comparing RapidJSON's
        // member iterators is ambiguous under C++20's rewritten operators.
        const bool hasId = d.HasMember("id");
        if (!d.HasMember("value") || d.MemberCount() != (hasId ? 2u : 1u) || (hasId && !d["id"].IsString())) {
            throw base::UsageError("the payload object must hold \"value\" and at most a string \"id\"");
        }
        if (hasId && id != nullptr) id->assign(d["id"].GetString(), d["id"].GetStringLength());
        v = &d["value"];
    }
    if (v->IsBool()) return v->GetBool() ? "true" : "false";
    if (v->IsInt64()) return std::to_string(v->GetInt64());
    if (v->IsUint64()) return std::to_string(v->GetUint64());
    if (v->IsDouble()) {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", v->GetDouble());
        return text;
    }
    if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
    throw base::UsageError("the value must be a number, a string or true/false");
}

CommandInput ParseCommand(const std::string &payload) {
    CommandInput input;
    input.text = CommandValue(payload, &input.id);
    rapidjson::Document d;
    d.Parse<rapidjson::kParseIterativeFlag>(payload.c_str(), payload.size());
    const rapidjson::Value *v = d.HasParseError() ? nullptr : &d;
    if (v != nullptr && d.IsObject()) {
        input.hasId = d.HasMember("id");
        v = &d["value"];
    }
    // A bare text, or a JSON string: sent as a string; anything else as the
    // number or bool it was.
    base::JsonWriter json;
    if (v == nullptr || v->IsString()) {
        json.String(input.text);
    } else if (v->IsBool()) {
        json.Bool(v->GetBool());
    } else if (v->IsInt64()) {
        json.Int(v->GetInt64());
    } else if (v->IsUint64()) {
        json.Uint(v->GetUint64());
    } else {
        json.Number(v->GetDouble());
    }
    input.json = json.str();
    return input;
}

void WriteWrittenMembers(base::JsonWriter &json, const TagConfig &tag, const CommandInput &input,
                         const std::vector<uint16_t> &words) {
    std::string raw;  // for the notice's words
    for (uint16_t w : words) raw += (raw.empty() ? "" : ",") + std::to_string(w);
    json.Key("raw").BeginArray();
    for (uint16_t w : words) json.Uint(w);
    json.EndArray();
    const TagValue written = DecodeWords(tag, words.data());
    json.Key("written").Json(written.json);
    if (written.numeric) {
        const double sent = std::strtod(input.text.c_str(), nullptr);
        // What a double can hold of the scaled value is not a rounding; an
        // f32's single precision is.
        const double tolerance = (tag.type == TagType::kF32 ? 1e-7 : 1e-12) * std::max(1.0, std::fabs(sent));
        if (std::fabs(written.number - sent) > tolerance) {
            const std::string why = tag.Scaled() ? "the scaling rounded it" : "an f32 holds no closer value";
            json.Member("notice", input.text + " was sent, " + written.json + " was written (" + why + ": raw " +
                                      raw + ")");
        }
    }
}

void WriteWrittenMembers(base::JsonWriter &json, bool bit) {
    json.Key("raw").BeginArray().Uint(bit ? 1 : 0).EndArray();
    json.Member("written", bit);
}

namespace {

// The members an object holds, as text: the object without its braces.
std::string MembersOf(const base::JsonWriter &object) {
    const std::string_view text = object.view();
    return std::string(text.substr(1, text.size() - 2));
}

}  // namespace

std::string WrittenMembers(const TagConfig &tag, const CommandInput &input, const std::vector<uint16_t> &words) {
    base::JsonWriter json;
    json.BeginObject();
    WriteWrittenMembers(json, tag, input, words);
    json.EndObject();
    return MembersOf(json);
}

std::string WrittenMembers(const CommandInput &, bool bit) {
    base::JsonWriter json;
    json.BeginObject();
    WriteWrittenMembers(json, bit);
    json.EndObject();
    return MembersOf(json);
}

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03lldZ", text, static_cast<long long>(ms % 1000));
    return out;
}

}  // namespace cnet::gateway

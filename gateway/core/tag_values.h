// A tag's value as the gateway reads it and as a write command gives it:
// the PLC's words through the client codec, with the tag's scaling, kept
// typed; each output renders it in its own format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "gateway/core/config.h"
#include "gateway/core/result.h"

namespace cnet::gateway::inline model {

struct TagValue {
    enum class Kind : uint8_t {
        kInteger,  // u16, s16, u32, s32 as the PLC holds them
        kFloat,    // an f32 as the PLC holds it (nine digits); NaN and infinities too
        kScaled,   // an engineering value (ten digits)
        kBool,
        kText,     // ascii, hex ("0x1F2E")
    };
    Kind kind = Kind::kInteger;
    double number = 0;  // numbers and bools (1 or 0)
    std::string text;   // kText: the characters

    // A number the deadband can compare: finite numbers and bools.
    bool numeric() const;
    bool operator==(const TagValue &other) const;  // a NaN equals a NaN: the same reading again

    static TagValue Text(std::string text);
};

// From the tag's words (Words() of them, in wire order as 16-bit values).
TagValue DecodeWords(const TagConfig &tag, const uint16_t *words);
TagValue DecodeBit(bool on);

// The value as a JSON value: a number, a string ("NaN", "Infinity",
// "-Infinity" for such floats) or true/false.
void WriteValue(base::JsonWriter &json, const TagValue &value);
std::string ValueJson(const TagValue &value);

// A write command's value as text ("12.5", "true", "ABC") to the words or
// the bit to write; else what is wrong with it (nothing is written then).
Result<std::vector<uint16_t>> EncodeWords(const TagConfig &tag, const std::string &text);
Result<bool> EncodeBit(const std::string &text);

// A command's value as sent: a number, a string or true/false, kept as it
// came so that the answer names it so.
struct SentValue {
    enum class Kind : uint8_t { kString, kBool, kInt, kUint, kDouble };
    Kind kind = Kind::kString;
    std::string text;  // kString
    bool flag = false;
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    double number = 0;
};
void WriteSent(base::JsonWriter &json, const SentValue &value);

// A write command's value: the text the encoders take, the value as sent,
// and the command's "id" when it gave one.
struct CommandInput {
    std::string text;
    SentValue sent;
    std::optional<std::string> id;

    static CommandInput Of(SentValue sent, std::optional<std::string> id = std::nullopt);
};

// The payload of a .../set message or an HTTP write: {"value": ...}
// (optionally with a command "id", a string) or a bare value (a bare text
// that is no JSON is a string); else what is wrong with it.
Result<CommandInput> ParseCommand(const std::string &payload);

// What a successful write left in the PLC: the raw words written ([0]/[1]
// for a bit), the value the tag now reads in its units, and, when that
// differs from the value as sent (the scaling rounded it, an f32 cannot
// hold it), a notice saying so.
struct Written {
    std::vector<uint16_t> raw;
    TagValue value;
    std::string notice;  // empty: none
};
Written WrittenOf(const TagConfig &tag, const CommandInput &input, const std::vector<uint16_t> &words);
Written WrittenOf(bool bit);
// Its members ("raw", "written", "notice") into an object `json` has open.
void WriteWritten(base::JsonWriter &json, const Written &written);

}  // namespace cnet::gateway::inline model

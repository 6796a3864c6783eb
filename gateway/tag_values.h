// A tag's value as the gateway publishes it and as a write command gives
// it: the PLC's words through cnetctl's codec, with the tag's scaling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "gateway/config.h"

namespace cnet::gateway {

struct TagValue {
    std::string json;     // a JSON value from base::JsonWriter: a number, a string or true/false
    double number = 0;    // for the deadband (numbers and bools)
    bool numeric = false;
};

// From the tag's words (Words() of them, in wire order as 16-bit values).
TagValue DecodeWords(const TagConfig &tag, const uint16_t *words);
TagValue DecodeBit(bool on);

// A write command's value as text ("12.5", "true", "ABC") to the words or
// the bit to write. Throws base::UsageError naming what is wrong; nothing
// is written then.
std::vector<uint16_t> EncodeWords(const TagConfig &tag, const std::string &text);
bool EncodeBit(const std::string &text);

// The payload of a .../set message: {"value": ...} (optionally with a
// command "id", a string, stored in `id`) or a bare value, as the text the
// encoders take. Throws base::UsageError for anything else.
std::string CommandValue(const std::string &payload, std::string *id = nullptr);

// The same, with the value as sent in JSON (12.5, true, "ABC") for the
// answer, and whether an "id" was given.
struct CommandInput {
    std::string text;  // for the encoders
    std::string json;  // as sent
    std::string id;
    bool hasId = false;
};
CommandInput ParseCommand(const std::string &payload);

// The JSON members of a successful write's answer: "raw" (the words
// written, or [0]/[1] for a bit), "written" (what the tag now reads, in its
// engineering units) and, when that differs from the value as sent (the
// scaling rounded it, an f32 cannot hold it), a "notice" saying so.
// They go into `json`, inside an object it has open.
void WriteWrittenMembers(base::JsonWriter &json, const TagConfig &tag, const CommandInput &input,
                         const std::vector<uint16_t> &words);
void WriteWrittenMembers(base::JsonWriter &json, bool bit);
// The same members as text, without the braces of the object the writer
// wrote them in, for an answer that splices them in. Goes once nothing uses
// it: WriteWrittenMembers writes them where they belong.
std::string WrittenMembers(const TagConfig &tag, const CommandInput &input, const std::vector<uint16_t> &words);
std::string WrittenMembers(const CommandInput &input, bool bit);

// "2026-12-30T05:54:31.123Z"
std::string UtcTimestamp();

// A JSON string literal of `text`. Goes once nothing uses it: quote with
// base::JsonString, or write the whole value with base::JsonWriter.
inline std::string JsonQuote(const std::string &text) { return base::JsonString(text); }

}  // namespace cnet::gateway

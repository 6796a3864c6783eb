// Values as a person types and reads them, and as words on the PLC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cnet::client {

enum class ValueType { kU16, kS16, kHex, kU32, kS32, kF32, kAscii };
enum class WordOrder { kHighFirst, kLowFirst };  // of two-word values

ValueType ParseValueType(std::string_view text);
WordOrder ParseWordOrder(std::string_view text);
std::string_view ValueTypeName(ValueType type);

// Words one value takes: 1 or 2 (ascii: see AsciiWords).
int WordsPerValue(ValueType type);
int AsciiWords(int characters);

// The words for one typed value; throws UsageError when the text is no
// value of the type or out of its range.
std::vector<uint16_t> EncodeValue(ValueType type, std::string_view text, WordOrder order);

struct DecodedValue {
    std::string text;  // for the table and CSV
    std::string json;  // a JSON number or string, from base::JsonWriter
    std::string hex;   // 0x...
};

// One value from the start of `words` (enough of them for the type; ascii
// takes them all).
DecodedValue DecodeValue(ValueType type, const uint16_t *words, size_t count, WordOrder order);

// 0 or 1, for bits.
bool ParseBitValue(std::string_view text);

}  // namespace cnet::client

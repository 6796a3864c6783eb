#include "client/value_codec.h"

#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "base/json_writer.h"
#include "base/option_values.h"

namespace cnet::client {
namespace {

std::string Hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

[[noreturn]] void OutOfRange(ValueType type, std::string_view text, const std::string &range) {
    throw base::UsageError("value '" + std::string(text) + "' is no " + std::string(ValueTypeName(type)) + " (" +
                     range + ")");
}

bool HasHexPrefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Hex digits a type's bit pattern takes at most: as many as a read's hex
// column shows.
int PatternDigits(ValueType type) { return 4 * WordsPerValue(type); }

// The bit pattern of a "0x" text (for the hex type the prefix may be left
// out): 1 to PatternDigits hex digits, no sign. What a read's hex column
// shows for any value of the type, so that it can be written back as it is.
uint32_t BitPattern(ValueType type, std::string_view text) {
    const int digits = PatternDigits(type);
    const std::string_view hex = HasHexPrefix(text) ? text.substr(2) : text;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (hex.empty() || hex.size() > static_cast<size_t>(digits) || ec != std::errc() ||
        end != hex.data() + hex.size()) {
        OutOfRange(type, text,
                   "0x and 1 to " + std::to_string(digits) + " hex digits is the bit pattern, as a read shows it");
    }
    return value;
}

// A sign before "0x" would make a bit pattern a number again: refused rather
// than guessed at.
void RefuseSignedPattern(ValueType type, std::string_view text) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+') && HasHexPrefix(text.substr(1))) {
        OutOfRange(type, text, "a 0x value is a bit pattern and takes no sign");
    }
}

// A decimal number within the type's range, or a "0x" bit pattern.
int64_t Integer(ValueType type, std::string_view text, int64_t low, int64_t high) {
    if (HasHexPrefix(text)) return BitPattern(type, text);
    RefuseSignedPattern(type, text);
    try {
        return base::ParseInteger(text, low, high, "value", false);
    } catch (const base::UsageError &) {
        OutOfRange(type, text, std::to_string(low) + " to " + std::to_string(high) + ", or 0x and hex digits");
    }
}

// A JSON number of an integer value.
template <typename T>
std::string JsonInteger(T value) {
    base::JsonWriter w;
    if constexpr (std::is_signed_v<T>) {
        w.Int(value);
    } else {
        w.Uint(value);
    }
    return w.str();
}

std::vector<uint16_t> TwoWords(uint32_t value, WordOrder order) {
    const auto high = static_cast<uint16_t>(value >> 16), low = static_cast<uint16_t>(value);
    return order == WordOrder::kHighFirst ? std::vector<uint16_t>{high, low}
                                          : std::vector<uint16_t>{low, high};
}

uint32_t Join(const uint16_t *words, WordOrder order) {
    return order == WordOrder::kHighFirst ? uint32_t{words[0]} << 16 | words[1]
                                          : uint32_t{words[1]} << 16 | words[0];
}


}  // namespace

ValueType ParseValueType(std::string_view text) {
    constexpr std::pair<std::string_view, ValueType> kTypes[] = {
        {"u16", ValueType::kU16},    {"s16", ValueType::kS16}, {"hex", ValueType::kHex},
        {"u32", ValueType::kU32},    {"s32", ValueType::kS32}, {"f32", ValueType::kF32},
        {"ascii", ValueType::kAscii}};
    for (const auto &[name, type] : kTypes) {
        if (name == text) return type;
    }
    throw base::UsageError("--type: expected u16, s16, hex, u32, s32, f32 or ascii, got '" + std::string(text) +
                     "'");
}

std::string_view ValueTypeName(ValueType type) {
    constexpr std::string_view kNames[] = {"u16", "s16", "hex", "u32", "s32", "f32", "ascii"};
    return kNames[static_cast<int>(type)];
}

WordOrder ParseWordOrder(std::string_view text) {
    if (text == "high-first") return WordOrder::kHighFirst;
    if (text == "low-first") return WordOrder::kLowFirst;
    throw base::UsageError("--word-order: expected high-first or low-first, got '" + std::string(text) + "'");
}

int WordsPerValue(ValueType type) {
    return type == ValueType::kU32 || type == ValueType::kS32 || type == ValueType::kF32 ? 2 : 1;
}

int AsciiWords(int characters) { return (characters + 1) / 2; }

std::vector<uint16_t> EncodeValue(ValueType type, std::string_view text, WordOrder order) {
    switch (type) {
        case ValueType::kU16:
            return {static_cast<uint16_t>(Integer(type, text, 0, 65535))};
        case ValueType::kS16:
            return {static_cast<uint16_t>(Integer(type, text, -32768, 32767))};
        case ValueType::kHex:
            return {static_cast<uint16_t>(BitPattern(type, text))};
        case ValueType::kU32:
            return TwoWords(static_cast<uint32_t>(Integer(type, text, 0, 4294967295LL)), order);
        case ValueType::kS32:
            return TwoWords(static_cast<uint32_t>(Integer(type, text, -2147483648LL, 2147483647LL)), order);
        case ValueType::kF32: {
            // Exact, whatever the pattern: NaN and infinity too, which a read
            // shows and no decimal text can name.
            if (HasHexPrefix(text)) return TwoWords(BitPattern(type, text), order);
            RefuseSignedPattern(type, text);
            const std::string copy(text);
            char *end = nullptr;
            errno = 0;
            const float value = std::strtof(copy.c_str(), &end);
            // Underflow to a subnormal is a value a read shows and can be
            // written back; underflow to 0 and overflow are not.
            const bool underflowToZero = errno == ERANGE && value == 0;
            if (copy.empty() || end != copy.c_str() + copy.size() || underflowToZero || !std::isfinite(value) ||
                std::isspace(static_cast<unsigned char>(copy[0]))) {
                OutOfRange(type, text, "a finite 32-bit float such as 3.14 or -1e5");
            }
            return TwoWords(std::bit_cast<uint32_t>(value), order);
        }
        case ValueType::kAscii: {
            if (text.empty()) OutOfRange(type, text, "at least one character");
            for (char c : text) {
                if (c < 0x20 || c > 0x7E) OutOfRange(type, text, "7-bit printable ASCII text (space to ~)");
            }
            std::vector<uint16_t> words;
            for (size_t i = 0; i < text.size(); i += 2) {
                const auto high = static_cast<uint8_t>(text[i]);
                const auto low = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : uint8_t{0};
                words.push_back(static_cast<uint16_t>(high << 8 | low));
            }
            return words;
        }
    }
    return {};
}

DecodedValue DecodeValue(ValueType type, const uint16_t *words, size_t count, WordOrder order) {
    DecodedValue v;
    switch (type) {
        case ValueType::kU16:
        case ValueType::kS16:
        case ValueType::kHex: {
            const uint16_t w = words[0];
            v.hex = Hex(w, 4);
            v.text = type == ValueType::kU16   ? std::to_string(w)
                     : type == ValueType::kS16 ? std::to_string(static_cast<int16_t>(w))
                                               : v.hex;
            v.json = type == ValueType::kU16   ? JsonInteger(w)
                     : type == ValueType::kS16 ? JsonInteger(static_cast<int16_t>(w))
                                               : base::JsonString(v.hex);
            break;
        }
        case ValueType::kU32:
        case ValueType::kS32:
        case ValueType::kF32: {
            const uint32_t w = Join(words, order);
            v.hex = Hex(w, 8);
            if (type == ValueType::kU32) {
                v.text = std::to_string(w);
                v.json = JsonInteger(w);
            } else if (type == ValueType::kS32) {
                v.text = std::to_string(static_cast<int32_t>(w));
                v.json = JsonInteger(static_cast<int32_t>(w));
            } else {
                const float f = std::bit_cast<float>(w);
                char text[32];
                std::snprintf(text, sizeof text, "%.9g", f);
                v.text = text;
                // The same nine digits; NaN and infinity as the writer
                // names them ("NaN", "Infinity", "-Infinity").
                base::JsonWriter json;
                json.Number(f, 9);
                v.json = json.str();
            }
            break;
        }
        case ValueType::kAscii: {
            std::string text, raw, hex = "0x";
            for (size_t i = 0; i < count; ++i) {
                for (const uint8_t c :
                     {static_cast<uint8_t>(words[i] >> 8), static_cast<uint8_t>(words[i])}) {
                    char h[3];
                    std::snprintf(h, sizeof h, "%02X", c);
                    hex += h;
                    if (c == 0) continue;  // padding
                    raw += static_cast<char>(c);
                    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
                }
            }
            v.text = text;
            v.json = base::JsonString(raw);  // bytes that are not UTF-8: U+FFFD
            v.hex = hex;
            break;
        }
    }
    return v;
}

bool ParseBitValue(std::string_view text) {
    if (text == "0") return false;
    if (text == "1") return true;
    throw base::UsageError("bit value '" + std::string(text) + "' must be 0 or 1");
}

}  // namespace cnet::client

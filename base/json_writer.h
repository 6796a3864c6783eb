// Every JSON text the programs write goes through this writer, on
// RapidJSON's Writer: strings are escaped by the library, never by hand.
//
// What JSON cannot hold has one representation everywhere:
// - a string is taken as UTF-8; a byte that is not part of valid UTF-8
//   becomes U+FFFD (the replacement character), and control characters are
//   escaped (\n, \u0001, ...);
// - a number that is not finite is written as the string "NaN",
//   "Infinity" or "-Infinity".
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace cnet::base {

class JsonWriter {
public:
    JsonWriter() : writer_(buffer_) {}
    JsonWriter(const JsonWriter &) = delete;
    JsonWriter &operator=(const JsonWriter &) = delete;

    JsonWriter &BeginObject();
    JsonWriter &EndObject();
    JsonWriter &BeginArray();
    JsonWriter &EndArray();
    JsonWriter &Key(std::string_view key);

    JsonWriter &String(std::string_view text);
    JsonWriter &Bool(bool value);
    JsonWriter &Null();
    JsonWriter &Int(int64_t value);
    JsonWriter &Uint(uint64_t value);
    // With `significant` digits at most (as printf's %g), the shortest text
    // that reads back as the same double when 17.
    JsonWriter &Number(double value, int significant = 17);
    // A number with a fixed count of decimals (41.2 ms, not 41.19999).
    JsonWriter &Fixed(double value, int decimals);
    // A value that another JsonWriter wrote, taken whole.
    JsonWriter &Json(std::string_view json);

    // A member: the key, then the value.
    template <typename T>
    JsonWriter &Member(std::string_view key, const T &value) {
        Key(key);
        return Value(value);
    }

    // The text so far; whole once every object and array is closed.
    std::string_view view() const { return {buffer_.GetString(), buffer_.GetSize()}; }
    std::string str() const { return std::string(view()); }
    bool complete() const { return writer_.IsComplete(); }

private:
    JsonWriter &Value(std::string_view v) { return String(v); }
    JsonWriter &Value(const std::string &v) { return String(v); }
    JsonWriter &Value(const char *v) { return String(v); }
    JsonWriter &Value(bool v) { return Bool(v); }
    JsonWriter &Value(double v) { return Number(v); }
    JsonWriter &Value(float v) { return Number(v); }
    JsonWriter &Value(int v) { return Int(v); }
    JsonWriter &Value(long v) { return Int(v); }
    JsonWriter &Value(long long v) { return Int(v); }
    JsonWriter &Value(unsigned v) { return Uint(v); }
    JsonWriter &Value(unsigned long v) { return Uint(v); }
    JsonWriter &Value(unsigned long long v) { return Uint(v); }
    JsonWriter &Value(std::nullptr_t) { return Null(); }

    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// One JSON string, quotes included: "a\"b".
std::string JsonString(std::string_view text);

// The text as valid UTF-8: every byte that is not part of a well-formed
// sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace cnet::base

/*
 * Parses a JSON text and turns the parser's byte offset into a line and column.
 */
#include "base/json_check.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace cnet::base {

TextPosition PositionOf(std::string_view text, size_t offset) {
    TextPosition at;
    const size_t end = offset < text.size() ? offset : text.size();
    for (size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++at.line;
            at.column = 1;
        } else if ((c & 0xC0) != 0x80) {  // not a continuation byte of UTF-8
            ++at.column;
        }
    }
    return at;
}

std::string JsonSyntaxError(std::string_view text) {
    rapidjson::Document document;
    // The iterative parser keeps its state on the heap, so deeply nested input does not exhaust
    // the call stack.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (!document.HasParseError()) return "";
    const TextPosition at = PositionOf(text, document.GetErrorOffset());
    return std::to_string(at.line) + ":" + std::to_string(at.column) + ": " +
           rapidjson::GetParseError_En(document.GetParseError());
}

}  // namespace cnet::base

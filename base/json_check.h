// Where a JSON document stops being JSON, as a person looks for it: line
// and column, and RapidJSON's words for what is wrong.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cnet::base {

struct TextPosition {
    size_t line = 1;    // from 1
    size_t column = 1;  // from 1, in characters (UTF-8 sequences count once)
};

// The line and column of the byte at `offset` (the end of the text when
// beyond it).
TextPosition PositionOf(std::string_view text, size_t offset);

// Empty when `text` is one valid JSON document; otherwise
// "LINE:COLUMN: WHAT" ("3:14: Missing a comma or '}' after an object member.").
std::string JsonSyntaxError(std::string_view text);

}  // namespace cnet::base

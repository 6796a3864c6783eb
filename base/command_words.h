// A word a person mistyped on a command line, and the nearest one the
// program knows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cnet::base {

// The fewest insertions, deletions, substitutions and swaps of two
// neighbouring characters that turn a into b ("reed" to "read": 1, "raed"
// to "read": 1).
size_t EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to `word` within maxDistance (the first of equals),
// or empty when none is that near.
std::string NearestWord(std::string_view word, const std::vector<std::string> &candidates, size_t maxDistance = 2);

// The first word of `args` that is neither an option nor an option's value:
// an option takes the next argument as its value unless it is one of
// `flags`, holds "=", or is a cluster of short flags ("-vv"). Empty when
// there is none. "--" ends the options: the word after it counts.
std::string FirstBareWord(const std::vector<std::string> &args, const std::vector<std::string> &flags);

// "unknown command 'reed'; did you mean 'read'? (commands: read, write, ...)",
// or "a command is required (commands: ...)" when `word` is empty.
std::string UnknownCommandMessage(std::string_view word, const std::vector<std::string> &commands);

}  // namespace cnet::base

// Reading option values from a command line, with messages that say what
// was expected.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cnet::base {

// A command line the program cannot act on: exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whole number within [low, high], decimal (or 0x hex when allowHex).
int64_t ParseInteger(std::string_view text, int64_t low, int64_t high, const std::string &what,
                     bool allowHex = false);

// "1,2,5" or "0-31" or "1,4-7": station numbers 0 to 255, each once.
std::vector<uint8_t> ParseStations(std::string_view text, const std::string &what = "--station");

}  // namespace cnet::base

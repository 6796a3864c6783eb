// Reading option values from a command line, with messages that say what
// was expected.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/serial_port.h"

namespace cnet::tools {

// A command line the program cannot act on: exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Walks argv: options may carry their value as "--name=value" or as the
// next argument.
class Arguments {
public:
    Arguments(int argc, char **argv) : args_(argv + 1, argv + argc) {}

    bool Done() const { return next_ >= args_.size(); }
    // The next argument; an option's "=value" part is kept for Value().
    std::string Next();
    bool IsOption(const std::string &arg) const { return arg.size() > 1 && arg[0] == '-' && !IsNumber(arg); }
    // The value of the option just taken: its "=value", else the next argument.
    std::string Value(const std::string &option);
    // The inline "=value" or a next argument that is no option, if any.
    bool OptionalValue(std::string &value);

private:
    static bool IsNumber(const std::string &arg) { return arg.size() > 1 && arg[1] >= '0' && arg[1] <= '9'; }
    std::vector<std::string> args_;
    size_t next_ = 0;
    std::string inlineValue_;
    bool hasInline_ = false;
};

// Whole number within [low, high], decimal (or 0x hex when allowHex).
int64_t ParseInteger(std::string_view text, int64_t low, int64_t high, const std::string &what,
                     bool allowHex = false);

host::Parity ParseParity(std::string_view text);
host::LineSettings ParseLineOptions(int32_t baud, std::string_view parity, int dataBits, int stopBits);

// "1,2,5" or "0-31" or "1,4-7": station numbers 0 to 255, each once.
std::vector<uint8_t> ParseStations(std::string_view text, const std::string &what = "--station");

}  // namespace cnet::tools

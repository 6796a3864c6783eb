/*
 * Checks a baud rate and a parity word and packs them with the other character settings into
 * LineSettings.
 */
#include "host/line_options.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/option_values.h"

namespace cnet::host {

Parity ParseParity(std::string_view text) {
    std::string lower(text);
    // Taking each character as unsigned char keeps tolower defined for bytes above 127, which may
    // be negative as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "none" || lower == "n") return Parity::kNone;
    if (lower == "even" || lower == "e") return Parity::kEven;
    if (lower == "odd" || lower == "o") return Parity::kOdd;
    throw base::UsageError("--parity: expected none, even or odd, got '" + std::string(text) + "'");
}

LineSettings ParseLineOptions(int32_t baud, std::string_view parity, int dataBits, int stopBits) {
    if (!IsStandardBaudRate(baud)) {
        throw base::UsageError("--baud: " + std::to_string(baud) +
                         " is no standard rate (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, ...)");
    }
    // The braces fill LineSettings in declaration order, so reordering its fields would break
    // this.
    return {baud, dataBits, ParseParity(parity), stopBits};
}

}  // namespace cnet::host

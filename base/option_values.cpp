/*
 * Turns option text into numbers and throws UsageError for input it cannot accept. ParseStations
 * splits its list at commas and ranges at dashes, and leaves the checking of each number to
 * ParseInteger.
 */
#include "base/option_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace cnet::base {

int64_t ParseInteger(std::string_view text, int64_t low, int64_t high, const std::string &what,
                     bool allowHex) {
    int64_t value = 0;
    std::string_view digits = text;
    int base = 10;
    bool negative = false;
    if (!digits.empty() && digits[0] == '-') {
        negative = true;
        digits.remove_prefix(1);
    }
    // A bare "0x" is not taken as hex; it is read as decimal and refused at the "x".
    if (allowHex && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // The digits must be used up entirely, so "12a" fails. The upper bound keeps the conversion
    // and negation below from overflowing, which also leaves INT64_MIN out of reach.
    const bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                       magnitude <= static_cast<uint64_t>(INT64_MAX);
    if (whole) value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (!whole || value < low || value > high) {
        throw UsageError(what + ": expected a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", got '" + std::string(text) + "'");
    }
    return value;
}

std::vector<uint8_t> ParseStations(std::string_view text, const std::string &what) {
    std::vector<uint8_t> stations;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // The search starts at the second character, so the minus of "-3" is not taken for a range
        // and ParseInteger refuses the number.
        const size_t dash = item.find('-', 1);
        const int64_t first = ParseInteger(item.substr(0, dash), 0, 255, what);
        // The lower bound is `first`, so a reversed range such as "7-4" is an error.
        const int64_t last = dash == std::string_view::npos ? first : ParseInteger(item.substr(dash + 1), first, 255, what);
        // The counter is wider than a station number, so that the loop can end after 255.
        for (int64_t s = first; s <= last; ++s) {
            // Stations keep the order of first mention: "5,1-3,2" gives 5, 1, 2, 3.
            if (std::find(stations.begin(), stations.end(), s) == stations.end()) {
                stations.push_back(static_cast<uint8_t>(s));
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return stations;
}

}  // namespace cnet::base

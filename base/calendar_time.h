// Broken-down times, thread-safe on every system: localtime_r and gmtime_r
// on Linux, localtime_s and gmtime_s (their arguments swapped) on Windows.
#pragma once

#include <ctime>

namespace cnet::base {

inline std::tm LocalTimeOf(std::time_t seconds) {
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &seconds);
#else
    localtime_r(&seconds, &parts);
#endif
    return parts;
}

inline std::tm UtcTimeOf(std::time_t seconds) {
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    return parts;
}

}  // namespace cnet::base

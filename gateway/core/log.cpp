/*
 * Builds each message in full, prefix and newline included, before one fwrite to stderr; Logf
 * formats and hands over to Log.
 */
#include "gateway/core/log.h"

#include <cstdarg>
#include <cstdio>

namespace cnet::gateway::inline model {

void Log(const std::string &text) {
    const std::string line = "cnetgw: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void Logf(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    // n leaves out the terminator: 1023 characters still fit, 1024 do not.
    if (static_cast<size_t>(n) < sizeof text) {
        Log(std::string(text, static_cast<size_t>(n)));
        return;
    }
    // Longer than the buffer: formatted again at its length.
    std::string longer(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up args, so the list is started anew.
    va_start(args, format);
    std::vsnprintf(longer.data(), longer.size(), format, args);
    va_end(args);
    // Drops the terminator.
    longer.resize(static_cast<size_t>(n));
    Log(longer);
}

}  // namespace cnet::gateway::inline model

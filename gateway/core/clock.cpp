#include "gateway/core/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace cnet::gateway::inline model {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FormatUtc(int64_t ms) {
    // The seconds' text of the last call on this thread, made again only
    // when the second changes: a line formats many readings a second.
    thread_local int64_t lastSeconds = -1;
    thread_local char seconds[32];
    thread_local size_t length = 0;
    if (ms / 1000 != lastSeconds) {
        lastSeconds = ms / 1000;
        const auto t = static_cast<std::time_t>(lastSeconds);
        std::tm utc{};
        gmtime_r(&t, &utc);
        length = std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &utc);
    }
    const int millis = static_cast<int>(ms % 1000);
    std::string text(seconds, length);
    text += '.';
    text += static_cast<char>('0' + millis / 100);
    text += static_cast<char>('0' + millis / 10 % 10);
    text += static_cast<char>('0' + millis % 10);
    text += 'Z';
    return text;
}

std::string UtcTimestamp() { return FormatUtc(NowMs()); }

std::string Lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace cnet::gateway::inline model

// The gateway's clock and its small text helpers: the wall clock in ms
// since the epoch, its UTC text as the gateway's payloads give it, and
// the lower case names are compared in.
#pragma once

#include <cstdint>
#include <string>

namespace cnet::gateway::inline model {

// Milliseconds since 1970-01-01 UTC, from the system clock.
int64_t NowMs();
// "2026-12-30T05:54:31.123Z" for `ms` since the epoch.
std::string FormatUtc(int64_t ms);
// FormatUtc(NowMs()).
std::string UtcTimestamp();

// ASCII letters in lower case; other bytes as they are.
std::string Lower(std::string text);

}  // namespace cnet::gateway::inline model

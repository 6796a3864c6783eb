// Calls into the host's Uart table. Every entry is read from the table at
// the call, and a missing table or entry is handled here, in one place.
#pragma once

#include <cstdint>

#include <cnet_driver.h>

namespace cnet::transfer {

inline constexpr int32_t kLogLevel = 3;

// A log line at level 3; nothing happens when the host has no Log.
template <typename... Args>
void LogLine(const CommDevice *device, const char *format, Args... args) {
    if (device->uart != nullptr && device->uart->Log != nullptr) {
        device->uart->Log(kLogLevel, 0, 0, format, args...);
    }
}

}  // namespace cnet::transfer

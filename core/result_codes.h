// Result codes as text, for messages in tools and tests. Header-only, so the
// tools can use it without linking anything the driver library hides.
#pragma once

#include <cstdint>
#include <string_view>

#include <cnet_driver.h>

namespace cnet::core {

struct ResultCodeInfo {
    int32_t code;
    std::string_view name;
    std::string_view meaning;
};

inline constexpr ResultCodeInfo kResultCodes[] = {
    {DRV_OK, "DRV_OK", "success"},
    {DRV_ERR_RETRY, "DRV_ERR_RETRY", "the attempt limit allowed no attempt"},
    {DRV_ERR_REG_TYPE, "DRV_ERR_REG_TYPE", "unknown device area"},
    {DRV_ERR_NULL, "DRV_ERR_NULL",
     "a required record or buffer is missing, or the device is not initialised"},
    {DRV_ERR_LENGTH, "DRV_ERR_LENGTH", "count, size or address out of range"},
    {DRV_ERR_ORDER, "DRV_ERR_ORDER", "empty word image for bit access"},
    {DRV_ERR_OPERATION, "DRV_ERR_OPERATION", "operation is neither read nor write"},
    {DRV_ERR_SEND, "DRV_ERR_SEND", "the port refused to send"},
    {DRV_ERR_SEND_COUNT, "DRV_ERR_SEND_COUNT",
     "the port sent a different number of bytes than the frame holds"},
    {DRV_ERR_RESPONSE, "DRV_ERR_RESPONSE", "the port failed or the answer was rejected"},
    {DRV_ERR_NO_RESPONSE, "DRV_ERR_NO_RESPONSE", "no response"},
    {DRV_ERR_CONFIG, "DRV_ERR_CONFIG", "the configuration document could not be read"},
};

// The entry for a code, or nullptr for a value no driver function returns.
constexpr const ResultCodeInfo *FindResultCode(int32_t code) {
    for (const auto &info : kResultCodes) {
        if (info.code == code) return &info;
    }
    return nullptr;
}

constexpr std::string_view ResultCodeName(int32_t code) {
    const ResultCodeInfo *info = FindResultCode(code);
    return info != nullptr ? info->name : std::string_view("unknown result code");
}

// Whether a driver function may return the code.
constexpr bool IsResultCode(int32_t code) {
    for (const auto &info : kResultCodes) {
        if (info.code == code) return true;
    }
    return false;
}

static_assert(IsResultCode(DRV_ERR_CONFIG) && !IsResultCode(0x10005));

}  // namespace cnet::core

// Initialising a test's device record with a configuration document.
#pragma once

#include <cstdint>
#include <string_view>

#include <cnet_driver.h>

namespace cnet::test {

// Points the record at `document` (which the caller keeps alive while the
// record may read it) and calls InitDevice; its result.
inline int32_t InitWithDocument(CommDevice &device, std::string_view document) {
    device.configText = reinterpret_cast<const uint8_t *>(document.data());
    device.configLength = static_cast<int32_t>(document.size());
    return InitDevice(&device);
}

}  // namespace cnet::test

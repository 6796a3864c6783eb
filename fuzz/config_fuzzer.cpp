// The configuration document through InitDevice.
#include <cstdint>
#include <vector>

#include "driver/cnet_driver.h"
#include "driver/driver_context.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy: a read past configLength is an overrun.
    std::vector<uint8_t> text(data, data + size);
    CommDevice device{};
    device.configText = text.empty() ? nullptr : text.data();
    device.configLength = static_cast<int32_t>(text.size());
    const int32_t first = InitDevice(&device);
    FUZZ_CHECK(first == DRV_OK || first == DRV_ERR_CONFIG);
    FUZZ_CHECK(device.driverContext != nullptr);
    const int32_t code = device.driverContext->settings->sixteenInteger;
    FUZZ_CHECK(first == DRV_OK ? (code == 0 || code == 2) : code == 0);
    // A second call reads the document again only after a failure, and
    // comes to the same verdict.
    FUZZ_CHECK(InitDevice(&device) == first);
    FUZZ_CHECK(ExitDevice(&device) == DRV_OK && device.driverContext == nullptr);
    return 0;
}

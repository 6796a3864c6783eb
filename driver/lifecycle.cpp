// Creating and releasing a device's DriverContext.
#include <cstdlib>

#include "config/driver_settings.h"
#include "core/driver_context.h"
#include "driver/lifecycle.h"

namespace cnet::driver {
namespace {

void FreeContext(DriverContext *context) {
    std::free(context->settings);
    std::free(context->txBuffer);
    std::free(context->rxBuffer);
    std::free(context->wordImage);
    std::free(context);
}

// Reads the document into the settings, which are still all zero from their
// creation (a failed read changes nothing), and derives the order code. When
// memory runs out the context is released: the device is left as it was
// before InitDevice, and a later call starts afresh.
int32_t Configure(CommDevice &device, DriverContext &context) {
    const int read = config::ParseConfigDocument(context.settings, device.configText, device.configLength);
    if (read == config::kConfigNoMemory) {
        FreeContext(&context);
        device.driverContext = nullptr;
        return DRV_ERR_NULL;
    }
    if (read != config::kConfigRead) return DRV_ERR_CONFIG;
    context.settings->sixteenInteger = config::SixteenBitOrderCode(context.settings->sixteenInteger);
    context.configured = true;
    return DRV_OK;
}

}  // namespace

int32_t InitDeviceWith(CommDevice *device, AllocateZeroed allocate) {
    if (device == nullptr) return DRV_ERR_NULL;

    if (DriverContext *existing = device->driverContext; existing != nullptr) {
        // Ready: left alone. Configuration failed: the document is read again,
        // so a host that fixes its document is not stuck on zero settings.
        return existing->configured ? DRV_OK : Configure(*device, *existing);
    }

    auto *context = static_cast<DriverContext *>(allocate(1, sizeof(DriverContext)));
    if (context == nullptr) return DRV_ERR_NULL;
    context->txBuffer = static_cast<uint8_t *>(allocate(core::kFrameBufferSize, 1));
    context->rxBuffer = static_cast<uint8_t *>(allocate(core::kFrameBufferSize, 1));
    context->settings = static_cast<config::DriverSettings *>(allocate(1, sizeof(config::DriverSettings)));
    context->wordImage = static_cast<uint8_t *>(allocate(core::kWordImageSize, 1));
    if (context->txBuffer == nullptr || context->rxBuffer == nullptr || context->settings == nullptr ||
        context->wordImage == nullptr) {
        FreeContext(context);
        return DRV_ERR_NULL;
    }
    // calloc gave zero-filled buffers, lengths, counters and a null request.
    device->driverContext = context;
    return Configure(*device, *context);
}

int32_t ReleaseDevice(CommDevice *device) {
    if (device == nullptr) return DRV_ERR_NULL;
    if (device->driverContext == nullptr) return DRV_OK;
    FreeContext(device->driverContext);
    device->driverContext = nullptr;
    return DRV_OK;
}

}  // namespace cnet::driver

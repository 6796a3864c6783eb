// Creating and releasing a device's context: InitDevice and ExitDevice.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cnet_driver.h>

namespace cnet::driver {

// calloc-shaped allocation, replaceable so that tests can make it fail.
using AllocateZeroed = void *(*)(size_t count, size_t size);

// InitDevice with the allocation it uses. Everything it takes is released
// with std::free by ExitDevice.
int32_t InitDeviceWith(CommDevice *device, AllocateZeroed allocate);

// ExitDevice: frees the context and clears driverContext.
int32_t ReleaseDevice(CommDevice *device);

}  // namespace cnet::driver

// The nine functions a panel runtime calls. Each checks its arguments first
// and passes the driver's result code on unchanged.
#include <cstdlib>

#include "access/register_access.h"
#include <cnet_driver.h>
#include "core/driver_context.h"
#include "driver/lifecycle.h"

extern "C" {

int32_t InitDevice(CommDevice *device) {
    try {
        return cnet::driver::InitDeviceWith(device, std::calloc);
    } catch (...) {
        // Nothing below throws but the allocation of a parse; keep even that
        // from crossing into the host.
        return DRV_ERR_NULL;
    }
}

int32_t ExitDevice(CommDevice *device) { return cnet::driver::ReleaseDevice(device); }

int32_t ReadDevice(CommDevice *device, RegInfo *request) { return cnet::access::ReadRegisters(device, request); }

int32_t WriteDevice(CommDevice *device, RegInfo *request) { return cnet::access::WriteRegisters(device, request); }

int32_t GetAttribute(DeviceAttribute *attribute) {
    if (attribute == nullptr) return DRV_ERR_NULL;
    attribute->maxReadWords = cnet::access::kMaxReadWords;
    attribute->maxWriteWords = cnet::access::kMaxWriteWords;
    attribute->extraAttribute = 16;
    return DRV_OK;
}

int32_t GetRegInfo(void *host, RegInfo *request) {
    if (host == nullptr || request == nullptr) return DRV_ERR_NULL;
    if (request->accessKind == CNET_ACCESS_BIT) return DRV_OK;
    if (request->regType == CNET_AREA_T_CONTACT || request->regType == CNET_AREA_C_CONTACT) {
        // Contacts are read bit by bit: a count of bytes becomes one of bits.
        request->accessKind = CNET_ACCESS_BIT;
        request->count = static_cast<uint16_t>(request->count * 8u);
    } else {
        request->accessKind = CNET_ACCESS_WORD;
    }
    return DRV_OK;
}

// One function behind the three idle exports: it reads no argument, changes
// nothing and returns 0.
int32_t ReadDeviceEx(void) { return DRV_OK; }
int32_t WriteDeviceEx(void) __attribute__((alias("ReadDeviceEx")));
int32_t RecvCB(void) __attribute__((alias("ReadDeviceEx")));

}  // extern "C"

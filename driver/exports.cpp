// The nine functions a panel runtime calls. Each checks its arguments first
// and passes the driver's result code on unchanged.
#include <cstdlib>

#include "access/register_access.h"
#include <cnet_driver.h>
#include "core/driver_context.h"
#include "driver/lifecycle.h"

extern "C" {

int32_t CNET_CALL InitDevice(CommDevice *device) {
    try {
        return cnet::driver::InitDeviceWith(device, std::calloc);
    } catch (...) {
        // Nothing below throws but the allocation of a parse; keep even that
        // from crossing into the host.
        return DRV_ERR_NULL;
    }
}

int32_t CNET_CALL ExitDevice(CommDevice *device) { return cnet::driver::ReleaseDevice(device); }

int32_t CNET_CALL ReadDevice(CommDevice *device, RegInfo *request) {
    return cnet::access::ReadRegisters(device, request);
}

int32_t CNET_CALL WriteDevice(CommDevice *device, RegInfo *request) {
    return cnet::access::WriteRegisters(device, request);
}

int32_t CNET_CALL GetAttribute(DeviceAttribute *attribute) {
    if (attribute == nullptr) return DRV_ERR_NULL;
    attribute->maxReadWords = cnet::access::kMaxReadWords;
    attribute->maxWriteWords = cnet::access::kMaxWriteWords;
    attribute->extraAttribute = 16;
    return DRV_OK;
}

int32_t CNET_CALL GetRegInfo(void *host, RegInfo *request) {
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
// nothing and returns 0. The aliases are three names for one address, in the
// ELF symbol table and in a DLL's export table alike. GCC wants an alias to
// carry what it found of its target (for 32-bit Windows, that it throws
// nothing), which its copy attribute does; clang checks no such thing.
int32_t CNET_CALL ReadDeviceEx(void) { return DRV_OK; }
#if defined(__clang__)
#define CNET_IDLE_ALIAS __attribute__((alias("ReadDeviceEx")))
#else
#define CNET_IDLE_ALIAS __attribute__((alias("ReadDeviceEx"), copy(ReadDeviceEx)))
#endif
int32_t CNET_CALL WriteDeviceEx(void) CNET_IDLE_ALIAS;
int32_t CNET_CALL RecvCB(void) CNET_IDLE_ALIAS;

}  // extern "C"

/* Compiles the host header as C: a panel runtime written in C includes it.
 * The exports' pointer types must match the declarations exactly (the
 * initialisers below do not build otherwise under -Werror). */
#include <cnet_driver.h>

#if CNET_DRIVER_VERSION_NUMBER != CNET_DRIVER_VERSION_MAJOR * 10000 + CNET_DRIVER_VERSION_MINOR * 100 + CNET_DRIVER_VERSION_PATCH
#error "CNET_DRIVER_VERSION_NUMBER disagrees with its parts"
#endif

int32_t cnet_header_c_check(CommDevice *device, RegInfo *request) { return ReadDevice(device, request); }

const struct {
    CnetInitDeviceFn initDevice;
    CnetExitDeviceFn exitDevice;
    CnetReadDeviceFn readDevice;
    CnetWriteDeviceFn writeDevice;
    CnetGetAttributeFn getAttribute;
    CnetGetRegInfoFn getRegInfo;
    CnetReadDeviceExFn readDeviceEx;
    CnetWriteDeviceExFn writeDeviceEx;
    CnetRecvCBFn recvCB;
} cnet_header_c_exports = {InitDevice,   ExitDevice, ReadDevice,   WriteDevice,  GetAttribute,
                           GetRegInfo,   ReadDeviceEx, WriteDeviceEx, RecvCB};

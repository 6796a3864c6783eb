/* A Windows host includes <windows.h>, then the driver's header: the records
 * keep their layouts (the header's own checks) and the result codes their
 * values, although <windows.h> has a DRV_OK of its own. */
#include <windows.h>

#include <cnet_driver.h>

_Static_assert(DRV_OK == 0, "DRV_OK is the driver's success code after <windows.h>");
_Static_assert(DRV_ERR_NULL == 0x10004, "the result codes keep their values after <windows.h>");
_Static_assert(sizeof(Uart) == 17 * sizeof(void *), "Uart holds 17 pointers on Windows too");

/* The exports as a host finds them by name. */
int CnetWindowsHeaderCheck(void) {
    CnetReadDeviceFn read = ReadDevice;
    CnetRecvCBFn idle = RecvCB;
    return read != 0 && idle != 0;
}

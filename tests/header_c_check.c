/* Compiles the host header as C: a panel runtime written in C includes it. */
#include "driver/cnet_driver.h"

int32_t cnet_header_c_check(CommDevice *device, RegInfo *request) { return ReadDevice(device, request); }

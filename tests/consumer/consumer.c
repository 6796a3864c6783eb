/* A host program built against the installed driver, as a panel runtime's
 * integrator builds one: through the CMake package or pkg-config. It links
 * the library, checks the version macros against the library's limits, runs
 * one device through a request on a silent line, and finds the same exports
 * again through dlsym with the header's pointer types.
 * Prints "consumer: ok VERSION" and exits 0, or names what failed and exits 1. */
#include <cnet_driver.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static int failures;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "consumer: %s failed (line %d)\n", #cond, __LINE__); \
            failures++;                                               \
        }                                                             \
    } while (0)

static int sends;

static int32_t Send(CommDevice *device, const uint8_t *data, int32_t length) {
    (void)device;
    (void)data;
    sends++;
    return length;
}

/* A line that never answers. */
static int32_t Recv(CommDevice *device, uint8_t *buffer, int32_t length) {
    (void)device;
    (void)buffer;
    (void)length;
    return 0;
}

int main(void) {
#if CNET_DRIVER_VERSION_NUMBER < 200
#error "this consumer needs the 0.2 header"
#endif
    DeviceAttribute attribute;
    CHECK(GetAttribute(&attribute) == DRV_OK);
    CHECK(attribute.maxReadWords == 120 && attribute.maxWriteWords == 118 && attribute.extraAttribute == 16);

    static const char config[] = "{\"HighLowByte\": {\"SixteenInteger\": 1}}";
    Uart uart;
    memset(&uart, 0, sizeof uart);
    uart.Send = Send;
    uart.Recv = Recv;
    CommDevice device;
    memset(&device, 0, sizeof device);
    device.uart = &uart;
    device.baudRate = 115200;
    device.responseTimeout = 10;
    device.retryCount = 2;
    device.configText = (const uint8_t *)config;
    device.configLength = (int32_t)(sizeof config - 1);
    CHECK(InitDevice(&device) == DRV_OK);
    CHECK(device.driverContext != NULL);

    uint8_t words[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    RegInfo request;
    memset(&request, 0, sizeof request);
    request.station = 1;
    request.regType = CNET_AREA_D;
    request.accessKind = CNET_ACCESS_WORD;
    request.count = sizeof words;
    request.address = 100;
    request.data = words;
    request.dataSize = sizeof words;
    CHECK(ReadDevice(&device, &request) == DRV_ERR_NO_RESPONSE);
    CHECK(sends == 4); /* two attempts, each a data-less Send and the frame */
    CHECK(words[0] == 0xAA && words[3] == 0xAA);
    CHECK(ExitDevice(&device) == DRV_OK);
    CHECK(device.driverContext == NULL);

    void *library = dlopen("libcnetdriver.so.0", RTLD_NOW | RTLD_LOCAL);
    CHECK(library != NULL);
    if (library != NULL) {
        CnetInitDeviceFn initDevice = (CnetInitDeviceFn)dlsym(library, "InitDevice");
        CnetGetAttributeFn getAttribute = (CnetGetAttributeFn)dlsym(library, "GetAttribute");
        CnetRecvCBFn recvCB = (CnetRecvCBFn)dlsym(library, "RecvCB");
        CHECK(initDevice == InitDevice);
        CHECK(getAttribute == GetAttribute);
        CHECK(recvCB != NULL && recvCB() == 0);
        dlclose(library);
    }

    if (failures != 0) return 1;
    printf("consumer: ok %s\n", CNET_DRIVER_VERSION);
    return 0;
}

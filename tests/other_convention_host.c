/* A host compiled with another default calling convention than the DLL's
 * (-mrtd: stdcall, the callee removes the arguments, on 32-bit Windows). It
 * reaches the driver only through the header, whose exports, pointer types
 * and Uart entries carry the C convention, and gives its callbacks
 * CNET_CALL, as the header asks. Had the header no convention, the first
 * callback's return would leave the stack wrong and the run would crash.
 * Every callback checks the arguments it gets, each export its result.
 * Prints "other convention host: ok" and exits 0, or names what failed. */
#include <cnet_driver.h>
#include <stdio.h>
#include <string.h>

static int failures;

#define CHECK(cond)                                                                     \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "other convention host: %s failed (line %d)\n", #cond, __LINE__); \
            failures++;                                                                 \
        }                                                                               \
    } while (0)

static CommDevice device;
static int sends, delays, waits, logs;

static int32_t CNET_CALL Send(CommDevice *d, const uint8_t *data, int32_t length) {
    CHECK(d == &device);
    CHECK((data == NULL) == (length == 0));
    sends++;
    return length;
}

static int32_t CNET_CALL Recv(CommDevice *d, uint8_t *buffer, int32_t length) {
    CHECK(d == &device && buffer != NULL && length >= 1);
    return 0; /* a line that never answers */
}

static void CNET_CALL SetTimeParam(CommDevice *d, int32_t a, int32_t b, int32_t wait, int32_t c, int32_t e) {
    CHECK(d == &device && a == 0 && b == 0 && c == 0 && e == 0 && wait > 0);
    waits++;
}

static void CNET_CALL Delay(uint32_t delay) {
    CHECK(delay == 7);
    delays++;
}

static void CNET_CALL Log(int32_t level, int32_t a, int32_t b, const char *format, ...) {
    CHECK(level == 3 && a == 0 && b == 0 && format != NULL);
    logs++;
}

int main(void) {
    DeviceAttribute attribute;
    CHECK(GetAttribute(&attribute) == DRV_OK);
    CHECK(attribute.maxReadWords == 120 && attribute.maxWriteWords == 118 && attribute.extraAttribute == 16);

    static const char config[] = "{}";
    Uart uart;
    memset(&uart, 0, sizeof uart);
    uart.Send = Send;
    uart.Recv = Recv;
    uart.SetTimeParam = SetTimeParam;
    uart.Delay = Delay;
    uart.Log = Log;
    device.uart = &uart;
    device.baudRate = 115200;
    device.sendDelay = 7;
    device.responseTimeout = 10;
    device.retryCount = 2;
    device.configText = (const uint8_t *)config;
    device.configLength = (int32_t)(sizeof config - 1);
    CHECK(InitDevice(&device) == DRV_OK);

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
    CHECK(sends == 4 && delays == 2 && waits >= 2 && logs >= 1);
    CHECK(words[0] == 0xAA && words[3] == 0xAA);

    CnetRecvCBFn idle = RecvCB;
    CHECK(idle() == 0 && ReadDeviceEx() == 0 && WriteDeviceEx() == 0);
    CHECK(ExitDevice(&device) == DRV_OK);
    CHECK(device.driverContext == NULL);

    if (failures != 0) return 1;
    printf("other convention host: ok\n");
    return 0;
}

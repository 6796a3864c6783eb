/* A Windows host program built against the zip for Windows users: its
 * header and import library. It calls the driver through the import library
 * and again through LoadLibrary and GetProcAddress with the header's pointer
 * types, with callbacks declared CNET_CALL, and runs one device through a
 * request on a silent line and one through a write that the line takes.
 * Prints "windows consumer: ok VERSION" and exits 0, or names what failed
 * and exits 1. */
#include <windows.h>

#include <cnet_driver.h>
#include <stdio.h>
#include <string.h>

static int failures;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "windows consumer: %s failed (line %d)\n", #cond, __LINE__); \
            failures++;                                                          \
        }                                                                        \
    } while (0)

static int sends;
static int answerWrites; /* Recv hands out the write acknowledgement */
static uint8_t lastFrame[64];
static int32_t lastLength;

static int32_t CNET_CALL Send(CommDevice *device, const uint8_t *data, int32_t length) {
    (void)device;
    sends++;
    if (data != NULL && length > 0 && length <= (int32_t)sizeof lastFrame) {
        memcpy(lastFrame, data, (size_t)length);
        lastLength = length;
    }
    return length;
}

/* The short write acknowledgement (ACK, station 01, command w, SB, ETX and
 * the check) once per frame when answerWrites is set; else silence. */
static int position = -1;
static int32_t CNET_CALL Recv(CommDevice *device, uint8_t *buffer, int32_t length) {
    static const char ack[] = "\00601wSB\003";
    (void)device;
    if (!answerWrites || length < 1) return 0;
    if (position < 0) position = 0;
    if (position < 7) {
        buffer[0] = (uint8_t)ack[position++];
        return 1;
    }
    if (position < 9) {
        /* The check: the low byte of the sum of the bytes from ACK to ETX, in hex. */
        unsigned sum = 0;
        for (int i = 0; i < 7; ++i) sum += (uint8_t)ack[i];
        const char *hex = "0123456789ABCDEF";
        buffer[0] = (uint8_t)(position == 7 ? hex[(sum >> 4) & 15] : hex[sum & 15]);
        position++;
        return 1;
    }
    return 0;
}

static void CNET_CALL SetTimeParam(CommDevice *device, int32_t a, int32_t b, int32_t wait, int32_t c, int32_t d) {
    (void)device;
    (void)a;
    (void)b;
    (void)wait;
    (void)c;
    (void)d;
    if (answerWrites && position >= 9) position = -1;
}

static void Prepare(CommDevice *device, Uart *uart) {
    static const char config[] = "{\"HighLowByte\": {\"SixteenInteger\": 1}}";
    memset(uart, 0, sizeof *uart);
    uart->Send = Send;
    uart->Recv = Recv;
    uart->SetTimeParam = SetTimeParam;
    memset(device, 0, sizeof *device);
    device->uart = uart;
    device->baudRate = 115200;
    device->responseTimeout = 10;
    device->retryCount = 2;
    device->configText = (const uint8_t *)config;
    device->configLength = (int32_t)(sizeof config - 1);
}

typedef void (*AnyFn)(void);

int main(void) {
    /* Through the import library. */
    DeviceAttribute attribute;
    CHECK(GetAttribute(&attribute) == DRV_OK);
    CHECK(attribute.maxReadWords == 120 && attribute.maxWriteWords == 118 && attribute.extraAttribute == 16);
    CHECK(DRV_OK == 0);

    Uart uart;
    CommDevice device;
    Prepare(&device, &uart);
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

    /* Through LoadLibrary and GetProcAddress, as a panel runtime loads it. */
    HMODULE driver = LoadLibraryA("cnetdriver.dll");
    CHECK(driver != NULL);
    if (driver == NULL) return 1;
    CnetInitDeviceFn initDevice = (CnetInitDeviceFn)(AnyFn)GetProcAddress(driver, "InitDevice");
    CnetExitDeviceFn exitDevice = (CnetExitDeviceFn)(AnyFn)GetProcAddress(driver, "ExitDevice");
    CnetWriteDeviceFn writeDevice = (CnetWriteDeviceFn)(AnyFn)GetProcAddress(driver, "WriteDevice");
    CnetRecvCBFn recvCB = (CnetRecvCBFn)(AnyFn)GetProcAddress(driver, "RecvCB");
    CHECK(initDevice != NULL && exitDevice != NULL && writeDevice != NULL && recvCB != NULL);
    CHECK(GetProcAddress(driver, "ParseConfigDocument") == NULL);
    CHECK(GetProcAddress(driver, "_InitDevice@4") == NULL);
    if (initDevice == NULL || exitDevice == NULL || writeDevice == NULL || recvCB == NULL) return 1;

    /* The write of one word goes out as its frame and is acknowledged. */
    answerWrites = 1;
    sends = 0;
    Prepare(&device, &uart);
    CHECK(initDevice(&device) == DRV_OK);
    uint8_t word[2] = {0x12, 0x34};
    request.count = 2;
    request.data = word;
    request.dataSize = 2;
    CHECK(writeDevice(&device, &request) == DRV_OK);
    CHECK(sends == 2);
    CHECK(lastLength > 0 && lastFrame[0] == 0x05 && memcmp(lastFrame + 1, "01wSB", 5) == 0);
    CHECK(recvCB() == 0);
    CHECK(exitDevice(&device) == DRV_OK);
    CHECK(FreeLibrary(driver));

    if (failures != 0) return 1;
    printf("windows consumer: ok %s\n", CNET_DRIVER_VERSION);
    return 0;
}

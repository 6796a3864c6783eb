/*
 * cnet_driver.h - the records, result codes and exports that a panel runtime
 * shares with the Cnet serial driver (libcnetdriver.so on Linux, cnetdriver.dll
 * on Windows).
 *
 * This header compiles as C (C11) and as C++. The layouts follow the host's:
 * fields in order, natural alignment, no packing. The reserved stretches
 * belong to the host; the driver neither reads nor writes them. The records
 * use fixed-width types only (no long, whose width differs between Linux and
 * 64-bit Windows), so the same checks below pin them on 32- and 64-bit Linux
 * and on 32- and 64-bit Windows alike.
 *
 * Calling convention: the nine exports and every Uart callback are C
 * functions with the C calling convention, marked CNET_CALL. On 32-bit
 * Windows that is cdecl: the caller removes the arguments, and the DLL exports
 * the plain names ("InitDevice", not "_InitDevice@4"). A host compiled with
 * another default convention (/Gz, /Gr, -mrtd) still calls them right through
 * this header and must give its own callbacks CNET_CALL too. Elsewhere
 * CNET_CALL is empty.
 *
 * Configuration document choices (the "CommFunction", "HighLowByte",
 * "SerialLocal" and "NetLocal" sections of the JSON text in configText):
 *   - A document that parses but whose root is not an object (an array, a
 *     number, ...) is accepted as a document without sections.
 *   - A key whose value has another JSON type than the key expects (a string,
 *     true, a real number or an integer outside 32 bits for an integer key; a
 *     non-string for "IP") is treated as absent: its setting stays as it was.
 *   - "CommFunction": {"FrameEndDetect": 1} ends the reception of an answer
 *     soon after its bytes are complete (ACK or NAK first, then ETX and the
 *     two check characters): the driver waits two characters' time for a
 *     byte behind it instead of the character wait; a byte there makes the
 *     answer suspect and the run is received whole. After a failed attempt
 *     the next answer is always received until a wait passes. Absent or any
 *     other value: reception ends only when a wait passes, the buffer is
 *     full or the port fails.
 *
 * Answer check: an answer that names another station, command or command
 * type than the request frame is refused like a damaged one (DRV_ERR_RESPONSE);
 * the short write acknowledgement ACK ETX BCC stays accepted.
 *
 * Memory and stack:
 *   - InitDevice takes about 66 KiB per device, freed by ExitDevice: the
 *     context, two 256-byte frame buffers, the settings, and a 65534-byte
 *     word image through which bit access to word areas (accessKind 1 on
 *     any regType but 4 and 5) moves whole words. Nothing else is taken from
 *     the heap during a call, and devices share nothing.
 *   - The exports need a few KiB of the calling thread's stack (measured
 *     about 2.5 KiB for word and bit reads and writes), so they run on small
 *     worker threads, 64 KiB included.
 *   - When memory runs out inside InitDevice (also while the document is
 *     parsed), it frees what it took, leaves driverContext null and returns
 *     DRV_ERR_NULL.
 */
#ifndef CNET_DRIVER_H
#define CNET_DRIVER_H

#include <stddef.h>
#include <stdint.h>

/* ---- Version ------------------------------------------------------------ */

/* The library's version; its soname carries the major number
 * (libcnetdriver.so.0). CNET_DRIVER_VERSION_NUMBER compares in #if:
 * 0.2.0 is 200, 1.4.12 is 10412. */
#define CNET_DRIVER_VERSION_MAJOR 0
#define CNET_DRIVER_VERSION_MINOR 2
#define CNET_DRIVER_VERSION_PATCH 0
#define CNET_DRIVER_VERSION "0.2.0"
#define CNET_DRIVER_VERSION_NUMBER \
    (CNET_DRIVER_VERSION_MAJOR * 10000 + CNET_DRIVER_VERSION_MINOR * 100 + CNET_DRIVER_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows the DLL's export table is its .def file: nothing else leaves it. */
#if defined(CNET_BUILDING_DRIVER) && defined(__GNUC__) && !defined(_WIN32)
#define CNET_API __attribute__((visibility("default")))
#else
#define CNET_API
#endif

#if defined(_WIN32)
#define CNET_CALL __cdecl
#else
#define CNET_CALL
#endif

/* ---- Result codes ------------------------------------------------------ */

/* <windows.h> (through mmsystem.h, unless WIN32_LEAN_AND_MEAN) defines a
 * DRV_OK of its own, 1, a reply of installable multimedia drivers. Include
 * this header after <windows.h>: it puts the driver's DRV_OK, 0, in its place. */
#if defined(_WIN32) && defined(DRV_OK)
#undef DRV_OK
#endif
#define DRV_OK 0
#define DRV_ERR_RETRY (-1)          /* the attempt limit allowed no attempt */
#define DRV_ERR_REG_TYPE 0x10003    /* regType above 10 */
#define DRV_ERR_NULL 0x10004        /* a needed pointer is null */
#define DRV_ERR_LENGTH 0x10006      /* a count or size that cannot be served */
#define DRV_ERR_ORDER 0x10007       /* the byte-order transform got no bytes */
#define DRV_ERR_OPERATION 0x10008   /* operation neither read nor write */
#define DRV_ERR_SEND 0x1000c        /* Send refused the attempt */
#define DRV_ERR_SEND_COUNT 0x1000d  /* Send took another count than the frame */
#define DRV_ERR_RESPONSE 0x1000e    /* port failure or rejected answer */
#define DRV_ERR_NO_RESPONSE 0x1000f /* nothing was received */
#define DRV_ERR_CONFIG 0x10013      /* configuration document unreadable */

/* ---- Device areas (RegInfo.regType) ------------------------------------ */

enum {
    CNET_AREA_P = 0,
    CNET_AREA_M = 1,
    CNET_AREA_L = 2,
    CNET_AREA_F = 3,
    CNET_AREA_T_CONTACT = 4, /* timer contacts, addressed by bit */
    CNET_AREA_C_CONTACT = 5, /* counter contacts, addressed by bit */
    CNET_AREA_D = 6,
    CNET_AREA_T_VALUE = 7, /* timer current values */
    CNET_AREA_C_VALUE = 8, /* counter current values */
    CNET_AREA_S = 9,
    CNET_AREA_K = 10
};

/* RegInfo.accessKind */
enum { CNET_ACCESS_BIT = 1, CNET_ACCESS_WORD = 4 };

struct CommDevice;
struct DriverContext;

/* ---- Host callback table ------------------------------------------------ */

/* Entries the driver never calls; their meaning is the host's. */
typedef void(CNET_CALL *UartHostEntry)(void);

typedef struct Uart {
    /* 0: data null and length 0 before each attempt (must return 0); then
     * the frame (must return length, -1 on failure). */
    int32_t(CNET_CALL *Send)(struct CommDevice *device, const uint8_t *data, int32_t length);
    /* 1: store at most length bytes; 1 = a byte, 0 = the wait passed,
     * -1 = port failure. */
    int32_t(CNET_CALL *Recv)(struct CommDevice *device, uint8_t *buffer, int32_t length);
    UartHostEntry hostEntry2;
    /* 3: called as (device, 0, 0, wait, 0, 0); the wait governs later Recv. */
    void(CNET_CALL *SetTimeParam)(struct CommDevice *device, int32_t a, int32_t b, int32_t wait, int32_t c,
                                  int32_t d);
    UartHostEntry hostEntries4to9[6];
    /* 10: the device's sendDelay, before every attempt when it is nonzero. */
    void(CNET_CALL *Delay)(uint32_t delay);
    UartHostEntry hostEntries11to15[5];
    /* 16: level 3, 0, 0, then a printf-style format and its values. */
    void(CNET_CALL *Log)(int32_t level, int32_t a, int32_t b, const char *format, ...);
} Uart;

/* ---- Host records ------------------------------------------------------- */

typedef struct CommDevice {
    Uart *uart;
    uint8_t reserved0[4];
    int32_t baudRate;
    uint8_t reserved1[32];
    uint32_t sendDelay;
    int32_t charTimeout;
    int32_t responseTimeout;
    int32_t retryCount;
    int32_t maxReadWords;  /* corrected in place to 1..120 */
    int32_t maxWriteWords; /* corrected in place to 1..118 */
    uint8_t reserved2[12];
    const uint8_t *configText; /* JSON, not NUL-terminated */
    int32_t configLength;
    struct DriverContext *driverContext; /* null until InitDevice */
    /* Whatever follows belongs to the host. */
} CommDevice;

typedef struct RegInfo {
    int16_t station;    /* frames carry the low 8 bits */
    uint16_t regType;   /* CNET_AREA_* */
    int16_t accessKind; /* 1 = bit access, anything else = word access */
    uint16_t count;     /* bytes (word access) or bits (bit access) */
    int32_t address;
    int32_t bitOffset; /* bit access to word areas */
    uint8_t *data;     /* count bytes, or (count + 7) / 8 for bits, LSB first */
    int32_t dataSize;  /* must be above 0 */
} RegInfo;

typedef struct DeviceAttribute {
    uint16_t maxReadWords;   /* 120 */
    uint16_t maxWriteWords;  /* 118 */
    uint16_t extraAttribute; /* 16 */
} DeviceAttribute;

/* ---- Layout checks: a wrong layout does not build ----------------------- */

#ifdef __cplusplus
#define CNET_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CNET_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Offset on a 32-bit target, then on a 64-bit target. */
#define CNET_CHECK_OFFSET(type, field, off32, off64)                                       \
    CNET_STATIC_ASSERT(offsetof(type, field) == (sizeof(void *) == 4 ? (off32) : (off64)), \
                       #type "." #field " is not where the host expects it")

CNET_STATIC_ASSERT(sizeof(void *) == 4 || sizeof(void *) == 8, "32-bit or 64-bit targets only");

CNET_CHECK_OFFSET(CommDevice, uart, 0, 0);
CNET_CHECK_OFFSET(CommDevice, baudRate, 8, 12);
CNET_CHECK_OFFSET(CommDevice, sendDelay, 44, 48);
CNET_CHECK_OFFSET(CommDevice, charTimeout, 48, 52);
CNET_CHECK_OFFSET(CommDevice, responseTimeout, 52, 56);
CNET_CHECK_OFFSET(CommDevice, retryCount, 56, 60);
CNET_CHECK_OFFSET(CommDevice, maxReadWords, 60, 64);
CNET_CHECK_OFFSET(CommDevice, maxWriteWords, 64, 68);
CNET_CHECK_OFFSET(CommDevice, configText, 80, 88);
CNET_CHECK_OFFSET(CommDevice, configLength, 84, 96);
CNET_CHECK_OFFSET(CommDevice, driverContext, 88, 104);

CNET_CHECK_OFFSET(RegInfo, station, 0, 0);
CNET_CHECK_OFFSET(RegInfo, regType, 2, 2);
CNET_CHECK_OFFSET(RegInfo, accessKind, 4, 4);
CNET_CHECK_OFFSET(RegInfo, count, 6, 6);
CNET_CHECK_OFFSET(RegInfo, address, 8, 8);
CNET_CHECK_OFFSET(RegInfo, bitOffset, 12, 12);
CNET_CHECK_OFFSET(RegInfo, data, 16, 16);
CNET_CHECK_OFFSET(RegInfo, dataSize, 20, 24);
CNET_STATIC_ASSERT(sizeof(RegInfo) == (sizeof(void *) == 4 ? 24 : 32),
                   "RegInfo is not the size the host expects");

CNET_CHECK_OFFSET(DeviceAttribute, maxReadWords, 0, 0);
CNET_CHECK_OFFSET(DeviceAttribute, maxWriteWords, 2, 2);
CNET_CHECK_OFFSET(DeviceAttribute, extraAttribute, 4, 4);
CNET_STATIC_ASSERT(sizeof(DeviceAttribute) == 6, "DeviceAttribute is not the size the host expects");

/* Uart entries by index: Send 0, Recv 1, SetTimeParam 3, Delay 10, Log 16. */
CNET_CHECK_OFFSET(Uart, Send, 0, 0);
CNET_CHECK_OFFSET(Uart, Recv, 4, 8);
CNET_CHECK_OFFSET(Uart, SetTimeParam, 12, 24);
CNET_CHECK_OFFSET(Uart, Delay, 40, 80);
CNET_CHECK_OFFSET(Uart, Log, 64, 128);
CNET_STATIC_ASSERT(sizeof(Uart) == 17 * sizeof(void *), "Uart holds 17 entries");

/* ---- The nine exports --------------------------------------------------- */

CNET_API int32_t CNET_CALL InitDevice(CommDevice *device);
CNET_API int32_t CNET_CALL ExitDevice(CommDevice *device);
CNET_API int32_t CNET_CALL ReadDevice(CommDevice *device, RegInfo *request);
CNET_API int32_t CNET_CALL WriteDevice(CommDevice *device, RegInfo *request);
CNET_API int32_t CNET_CALL GetAttribute(DeviceAttribute *attribute);
CNET_API int32_t CNET_CALL GetRegInfo(void *host, RegInfo *request);
/* Idle exports: read no argument, change nothing, return 0. */
CNET_API int32_t CNET_CALL ReadDeviceEx(void);
CNET_API int32_t CNET_CALL WriteDeviceEx(void);
CNET_API int32_t CNET_CALL RecvCB(void);

/* The exports' types, for hosts that look them up with dlsym:
 *     CnetReadDeviceFn readDevice = (CnetReadDeviceFn)dlsym(handle, "ReadDevice");
 */
typedef int32_t(CNET_CALL *CnetInitDeviceFn)(CommDevice *device);
typedef int32_t(CNET_CALL *CnetExitDeviceFn)(CommDevice *device);
typedef int32_t(CNET_CALL *CnetReadDeviceFn)(CommDevice *device, RegInfo *request);
typedef int32_t(CNET_CALL *CnetWriteDeviceFn)(CommDevice *device, RegInfo *request);
typedef int32_t(CNET_CALL *CnetGetAttributeFn)(DeviceAttribute *attribute);
typedef int32_t(CNET_CALL *CnetGetRegInfoFn)(void *host, RegInfo *request);
typedef int32_t(CNET_CALL *CnetReadDeviceExFn)(void);
typedef int32_t(CNET_CALL *CnetWriteDeviceExFn)(void);
typedef int32_t(CNET_CALL *CnetRecvCBFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* CNET_DRIVER_H */

// Settings read from a device's configuration document.
#pragma once

#include <cstdint>

namespace cnet::config {

struct DriverSettings {
    int32_t canMultiRegWrite;
    int32_t addrBases;
    int32_t codeParity;
    int32_t parityDataCharOrder;
    // While the document is read: the value of SixteenInteger (0 when absent).
    // After a successful InitDevice: the 16-bit order code, 0 or 2.
    int32_t sixteenInteger;
    int32_t sixteenChars;
    int32_t thirtytwoInteger;
    int32_t thirtytwoChars;
    int32_t sixtyfourInteger;
    int32_t sixtyfourChars;
    int32_t localStaNo;
    char ip[20];  // start of the IP text, not NUL-terminated when 20 long
    int32_t port;
    // CommFunction.FrameEndDetect: 1 ends reception as soon as the bytes
    // form a complete answer; anything else (0 when absent) waits for the
    // line to fall silent.
    int32_t frameEndDetect;
};

// Results of ParseConfigDocument.
inline constexpr int kConfigRead = 0;
inline constexpr int kConfigUnreadable = -1;  // null arguments, no length, not strict JSON
inline constexpr int kConfigNoMemory = -2;    // the copy or the parsed document could not be had

// Reads the JSON document of `length` bytes at `text` into `settings`, which
// the caller zero-filled. Returns kConfigRead, kConfigUnreadable or
// kConfigNoMemory; on anything but kConfigRead the settings are unchanged and
// nothing stays allocated. Bytes past `length` are never read.
int ParseConfigDocument(DriverSettings *settings, const uint8_t *text, int32_t length);

// The transform flags that the 16-bit order setting selects: a SixteenInteger
// of 1 keeps register bytes as they are (0); anything else swaps them (2).
constexpr int32_t SixteenBitOrderCode(int32_t sixteenInteger) { return sixteenInteger == 1 ? 0 : 2; }

}  // namespace cnet::config

// The driver's own per-device state, hung on CommDevice.driverContext.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/driver_settings.h"
#include <cnet_driver.h>

namespace cnet::core {

// Both frame buffers hold this many bytes.
inline constexpr size_t kFrameBufferSize = 256;

// The word image through which bit access to word areas moves whole words.
// Its length is a 16-bit count of whole words, so at most 65534 bytes; the
// bits a run can reach from it (offset below 16, count below 65536) lie in
// its first 8194 bytes.
inline constexpr size_t kWordImageSize = 65534;

enum Operation : uint8_t { kRead = 0, kWrite = 1 };

}  // namespace cnet::core

struct DriverContext {
    uint8_t *txBuffer;  // kFrameBufferSize bytes: the request frame
    uint8_t *rxBuffer;  // kFrameBufferSize bytes: the answer
    uint16_t txLength;
    uint16_t rxLength;
    uint8_t operation;  // cnet::core::kRead or cnet::core::kWrite
    uint8_t attempt;    // attempts made at the current frame
    RegInfo *request;   // the request being carried out; never owned
    cnet::config::DriverSettings *settings;
    // Set when an attempt failed: an answer to it may still be on its way,
    // so the next answer is received until the line falls silent, even where
    // FrameEndDetect would end it at its last check character.
    bool receiveToSilence;
    // kWordImageSize bytes, owned like the frame buffers: bit access to word
    // areas needs no stack of its own and allocates nothing during a call.
    uint8_t *wordImage;
    // False while the configuration document could not be read: the next
    // InitDevice then tries to read it again.
    bool configured;
};

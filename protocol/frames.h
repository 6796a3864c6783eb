// Building Cnet request frames and checking the PLC's answers.
#pragma once

#include <cstdint>
#include <span>

#include <cnet_driver.h>
#include "core/driver_context.h"

namespace cnet::protocol {

// The longest frame either way: both frame buffers hold this many bytes.
inline constexpr size_t kMaxFrame = core::kFrameBufferSize;
// Data bytes that fit one frame: a word write takes 20 + 2n bytes, the
// answer to a word read 13 + 2n.
inline constexpr uint16_t kMaxWriteFrameBytes = 118;
inline constexpr uint16_t kMaxReadFrameBytes = 120;

// Encodes the request frame for `request` (bit or word access by its
// accessKind, read or write by `operation`) into `out` and sets `length`.
// On failure `length` is unchanged and the bytes in `out` mean nothing.
// Results: DRV_OK, DRV_ERR_LENGTH, DRV_ERR_REG_TYPE, DRV_ERR_OPERATION.
int32_t EncodeRequest(const RegInfo &request, uint8_t operation, std::span<uint8_t, kMaxFrame> out,
                      uint16_t &length);

// Checks the `answer` received for `request` (its size is the received
// length) and, for an accepted read, stores its data at request.data.
// Nothing is stored unless every check passed. DRV_OK or DRV_ERR_RESPONSE.
int32_t CheckResponse(std::span<const uint8_t> answer, uint8_t operation, const RegInfo &request);


// The frame for the context's request and operation, into txBuffer/txLength.
int32_t BuildRequestFrame(CommDevice *device);

// The answer in rxBuffer/rxLength, checked against the context's request.
int32_t CheckResponseFrame(CommDevice *device);

}  // namespace cnet::protocol

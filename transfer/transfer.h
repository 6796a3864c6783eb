// Moving one request over the line: frames, attempts and timed reception.
// The only code of the driver that calls the host's Uart callbacks.
#pragma once

#include <cstdint>

#include <cnet_driver.h>

namespace cnet::transfer {

// The receive waits for one answer, in the host's unit. A baudRate of 0 or
// below is taken as 9600, so that nothing divides by zero.
struct ReceiveWaits {
    int32_t firstByte;  // 0 when no response timeout is set
    int32_t character;  // at least 2
};

ReceiveWaits ComputeReceiveWaits(int32_t baudRate, int32_t charTimeout, int32_t responseTimeout);

// Clears `buffer` (kFrameBufferSize bytes) and collects one answer into it,
// one byte per Recv, narrating each step through Log. Reception ends when a
// wait passes without a byte, when the buffer is full, or when the port
// fails (Recv gives a negative count or more than the one byte asked for,
// or the host has no Recv).
// With the device's FrameEndDetect setting at 1, an answer that looks
// complete (ACK or NAK first, ETX three bytes from the end) is followed by
// one brief look for a further byte instead of the character wait: none
// ends reception there; one makes the answer suspect, and the whole run is
// then received until the character wait passes. After a failed attempt
// (the context's receiveToSilence, set by TransferRequest) the answer is
// always received until the line falls silent, since the failed attempt's
// late answer may arrive first.
// Returns the bytes received (0 when none arrived, at most kFrameBufferSize),
// or -1 when the last Recv reported a port failure, even after bytes arrived.
int32_t ReceiveSerialData(CommDevice *device, uint8_t *buffer, int32_t charTimeout, int32_t responseTimeout);

// Carries out the context's request and operation as frames of at most
// `frameSize` data bytes, within what the frame buffers hold for word frames
// (120 bytes for reads, 118 for writes); contact frames keep `frameSize`.
// Each frame is built once and tried by retryCount: negative, no attempt
// (DRV_ERR_RETRY); 0 or 1, one; n, n, at most 255. Every failed attempt
// makes the next reception run to silence, and an accepted one ends that.
// `refusal`, when not DRV_OK, is the code the caller already knows the
// request must end with, however the line would answer: the transfer
// returns it after the first frame was built and the attempt limit was
// applied, before anything is sent, so that the frame's own checks and the
// attempt limit keep their precedence. A run whose addresses leave the
// four-digit field is refused the same way, with DRV_ERR_LENGTH.
// Returns DRV_OK, or the code of the first frame that could not be built or
// was given up; frames accepted before it stay done. During the call the
// context's request points at a working copy of the current frame; on every
// way out it points again at the request it held on entry, and the attempt
// count is 0. The caller's request is never written.
int32_t TransferRequest(CommDevice *device, uint16_t frameSize, int32_t refusal = DRV_OK);

}  // namespace cnet::transfer

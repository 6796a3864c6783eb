// Moving one request over the line: frames, attempts and timed reception.
// The only code of the driver that calls the host's Uart callbacks.
#pragma once

#include <cstdint>

#include "driver/cnet_driver.h"

namespace cnet {

// The receive waits for one answer, in the host's unit.
struct ReceiveWaits {
    int32_t firstByte;  // 0 when no response timeout is set
    int32_t character;  // at least 2
};

ReceiveWaits ComputeReceiveWaits(int32_t baudRate, int32_t charTimeout, int32_t responseTimeout);

// Collects one answer into `buffer` (kFrameBufferSize bytes), one byte per
// Recv, until a wait passes, the buffer is full or the port fails; with the
// device's FrameEndDetect setting at 1, also as soon as the bytes form a
// complete answer. Returns the bytes received (0 when none arrived) or -1 on
// a port failure.
int32_t ReceiveSerialData(CommDevice *device, uint8_t *buffer, int32_t charTimeout, int32_t responseTimeout);

// Carries out the context's request and operation as frames of at most
// `frameSize` data bytes, each tried up to retryCount times. DRV_OK, or the
// code of the first frame that could not be built or exchanged.
int32_t TransferRequest(CommDevice *device, uint16_t frameSize);

}  // namespace cnet

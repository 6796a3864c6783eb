// Timed reception of one answer, narrated line by line through the host's Log.
#include <algorithm>
#include <cstring>

#include "core/driver_context.h"
#include "protocol/cnet_text.h"
#include "transfer/host_calls.h"
#include "transfer/transfer.h"

namespace cnet::transfer {
namespace {

constexpr int32_t kFallbackBaudRate = 9600;
constexpr int32_t kPortFailure = -1;
// The wait for a byte right behind an answer that looks complete: two
// characters' time (of up to 11 bits) at the line's rate, at least 2.
int32_t BehindAnswerWait(int32_t baudRate) {
    const int64_t baud = baudRate > 0 ? baudRate : kFallbackBaudRate;
    return static_cast<int32_t>(std::max<int64_t>(2, (22000 + baud - 1) / baud));
}
void SetWait(CommDevice *device, int32_t wait) {
    if (device->uart != nullptr && device->uart->SetTimeParam != nullptr) {
        device->uart->SetTimeParam(device, 0, 0, wait, 0, 0);
    } else {
        LogLine(device, "Uart.SetTimeParam is null");
    }
}

// One byte into `position`: 1, 0 when the wait passed, or kPortFailure. A
// missing Recv, or a count other than the one byte asked for, is a failure.
int32_t ReceiveByte(CommDevice *device, uint8_t *position) {
    if (device->uart == nullptr || device->uart->Recv == nullptr) return kPortFailure;
    const int32_t got = device->uart->Recv(device, position, 1);
    return got < 0 || got > 1 ? kPortFailure : got;
}

// Whether reception may end at a complete answer: the device asked for it,
// and the last attempt did not fail (after a failure its late answer may
// arrive first, and only the silence behind the whole run tells).
bool EndsAtCompleteAnswer(const CommDevice *device) {
    const DriverContext *context = device->driverContext;
    return context != nullptr && context->settings != nullptr && context->settings->frameEndDetect == 1 &&
           !context->receiveToSilence;
}

// An ACK or NAK, then at some point an ETX with the two check characters
// behind it. Answer bytes before the ETX are printable, so the first ETX
// that shows up three bytes from the end is the answer's own.
bool IsCompleteAnswer(const uint8_t *buffer, int32_t count) {
    return count >= 4 && (buffer[0] == protocol::kAck || buffer[0] == protocol::kNak) &&
           buffer[count - 3] == protocol::kEtx;
}

}  // namespace

ReceiveWaits ComputeReceiveWaits(int32_t baudRate, int32_t charTimeout, int32_t responseTimeout) {
    const int64_t baud = baudRate > 0 ? baudRate : kFallbackBaudRate;
    // 100000 / baud rounded up; 64-bit so that a rate near the 32-bit limit
    // cannot overflow.
    const auto q = static_cast<int32_t>((baud + 99999) / baud);
    int32_t character = charTimeout <= 0 ? (q < 20 ? q + 20 : q) : std::max(q, charTimeout);
    character = std::max(character, 2);
    const int32_t firstByte = responseTimeout <= 0 ? 0 : std::max(responseTimeout, character);
    return {firstByte, character};
}

int32_t ReceiveSerialData(CommDevice *device, uint8_t *buffer, int32_t charTimeout, int32_t responseTimeout) {
    constexpr auto kCapacity = static_cast<int32_t>(core::kFrameBufferSize);
    std::memset(buffer, 0, core::kFrameBufferSize);
    LogLine(device, "[ReceiveSerialData]");
    const ReceiveWaits waits = ComputeReceiveWaits(device->baudRate, charTimeout, responseTimeout);

    bool endAtAnswer = EndsAtCompleteAnswer(device);
    // A complete answer was seen and the next byte is looked for: if one is
    // right behind it, the answer is suspect and the run is received whole.
    bool lookingBehind = false;

    int32_t count = 0;
    int32_t last = 0;
    do {
        if (count == 0) {
            LogLine(device, "[SetUartTimeParam]timeout %d", waits.firstByte);
            SetWait(device, waits.firstByte);
            LogLine(device, "[SetUartTimeParam End]");
        } else if (count == 1) {
            SetWait(device, waits.character);
        }
        LogLine(device, "[selectReg ]");
        LogLine(device, "[select is ok] %d ,recvByteMax %d", count, kCapacity - count);

        if (count == 0) LogLine(device, "recv start");
        last = ReceiveByte(device, buffer + count);
        if (count == 0) LogLine(device, "recv end");

        if (last <= 0) {
            // A wait that passes is also the ordinary end of an answer.
            LogLine(device, "read is failed");
            break;
        }
        count += last;
        LogLine(device, "[Commu_Device count %d]", count);
        if (lookingBehind) {
            lookingBehind = false;
            endAtAnswer = false;
            SetWait(device, waits.character);
        } else if (endAtAnswer && IsCompleteAnswer(buffer, count)) {
            lookingBehind = true;
            SetWait(device, BehindAnswerWait(device->baudRate));
        }
    } while (count < kCapacity);

    LogLine(device, "[ReceiveSerialData if count]");
    const int32_t result = last == kPortFailure ? kPortFailure : (count == 0 ? last : count);
    LogLine(device, "[ReceiveSerialData End]");
    return result;
}

}  // namespace cnet::transfer

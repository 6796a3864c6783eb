// One request as a run of frames, each sent and answered under retries.
#include <algorithm>
#include <optional>

#include "core/driver_context.h"
#include "protocol/cnet_text.h"
#include "protocol/frames.h"
#include "transfer/host_calls.h"
#include "transfer/transfer.h"

namespace cnet::transfer {
namespace {

// The 8-bit attempt counter bounds the attempts at a frame.
constexpr int32_t kMaxAttempts = 255;

bool IsBitAccess(const RegInfo &request) { return request.accessKind == CNET_ACCESS_BIT; }

// Points the context's request at the working copy for the transfer and back
// at the caller's on every way out.
class RequestSwap {
public:
    RequestSwap(DriverContext &context, RegInfo *working) : context_(context), saved_(context.request) {
        context_.request = working;
    }
    ~RequestSwap() { context_.request = saved_; }
    RequestSwap(const RequestSwap &) = delete;
    RequestSwap &operator=(const RequestSwap &) = delete;

private:
    DriverContext &context_;
    RegInfo *saved_;
};

// Data bytes per frame: what the caller asked for, within what the frame
// buffers hold for word frames (a word write of n bytes is 20 + 2n long, a
// word read's answer 13 + 2n). Contact frames have a fixed length whatever
// their count, so they keep the caller's size.
uint16_t BoundFrameSize(uint16_t frameSize, const RegInfo &request, uint8_t operation) {
    if (IsBitAccess(request)) return std::max<uint16_t>(frameSize, 1);
    const uint16_t limit = operation == core::kRead ? protocol::kMaxReadFrameBytes : protocol::kMaxWriteFrameBytes;
    return std::clamp<uint16_t>(frameSize, 2, limit);
}

// Whether every address the frames will carry fits the four-digit field:
// for words every register of the run, for contacts the first bit of each
// frame (a contact frame names one address, whatever its count).
bool AddressesInRange(const RegInfo &request, uint32_t perFrame, uint16_t frames) {
    const int64_t first = request.address;
    const int64_t last = IsBitAccess(request) ? first + int64_t{8} * perFrame * (frames - 1)
                                              : first + (request.count + 1) / 2 - 1;
    return first >= 0 && last <= protocol::kMaxAddress;
}

// Send through the host, or nothing when the host has no Send.
std::optional<int32_t> Send(CommDevice *device, const uint8_t *data, int32_t length) {
    if (device->uart == nullptr || device->uart->Send == nullptr) return std::nullopt;
    return device->uart->Send(device, data, length);
}

// One attempt at the frame in txBuffer.
int32_t Attempt(CommDevice *device, DriverContext &context) {
    if (device->sendDelay != 0 && device->uart != nullptr && device->uart->Delay != nullptr) {
        device->uart->Delay(device->sendDelay);
    }

    // The call without data lets the host prepare the line for a new request.
    const std::optional<int32_t> ready = Send(device, nullptr, 0);
    if (ready != 0) return DRV_ERR_SEND;
    const std::optional<int32_t> sent = Send(device, context.txBuffer, context.txLength);
    if (!sent || *sent == -1) return DRV_ERR_SEND;
    if (*sent != context.txLength) return DRV_ERR_SEND_COUNT;

    const int32_t received =
        ReceiveSerialData(device, context.rxBuffer, device->charTimeout, device->responseTimeout);
    if (received == -1) return DRV_ERR_RESPONSE;
    if (received == 0) return DRV_ERR_NO_RESPONSE;
    context.rxLength = static_cast<uint16_t>(received);
    return protocol::CheckResponseFrame(device);
}

// Attempts at one built frame by retryCount: negative, none; 0 or 1, one;
// n, n (at most kMaxAttempts). The code of the last failed attempt, or OK.
// A `refusal` other than DRV_OK ends the frame with that code where its
// first attempt would begin: once the attempt limit has had its say, and
// before the delay or anything else reaches the host.
int32_t ExchangeFrame(CommDevice *device, DriverContext &context, int32_t refusal) {
    const int32_t allowed = std::min(device->retryCount, kMaxAttempts);
    int32_t result = DRV_ERR_RETRY;
    context.attempt = 0;
    for (;;) {
        ++context.attempt;
        if (context.attempt > allowed && allowed != 0) break;
        if (refusal != DRV_OK) {
            result = refusal;
            break;
        }
        result = Attempt(device, context);
        context.receiveToSilence = result != DRV_OK;
        if (result == DRV_OK || context.attempt >= allowed) break;
    }
    context.attempt = 0;
    return result;
}

}  // namespace

int32_t TransferRequest(CommDevice *device, uint16_t frameSize, int32_t refusal) {
    DriverContext &context = *device->driverContext;
    const RegInfo &request = *context.request;
    const bool bit = IsBitAccess(request);
    const uint32_t total = request.count;  // bytes, or bits for bit access
    const uint32_t bytes = bit ? (total + 7) / 8 : total;
    const uint32_t perFrame = BoundFrameSize(frameSize, request, context.operation);
    const auto frames = static_cast<uint16_t>((bytes + perFrame - 1) / perFrame);
    if (frames == 0) return DRV_OK;

    // A run past the four-digit address field is refused like the caller's
    // own refusals: no part of it may be carried out, yet the frame's checks
    // and the attempt limit come first.
    if (refusal == DRV_OK && !AddressesInRange(request, perFrame, frames)) refusal = DRV_ERR_LENGTH;

    RegInfo working = request;
    RequestSwap swap(context, &working);
    for (uint32_t i = 0; i < frames; ++i) {
        const bool last = i + 1 == frames;
        if (bit) {
            working.dataSize = static_cast<int32_t>(last ? bytes - i * perFrame : perFrame);
            working.count = static_cast<uint16_t>(last ? total - 8 * i * perFrame : 8 * perFrame);
        } else {
            working.dataSize = static_cast<int32_t>(last ? total - i * perFrame : perFrame);
            working.count = static_cast<uint16_t>(working.dataSize);
        }
        if (int32_t built = protocol::BuildRequestFrame(device); built != DRV_OK) return built;
        // Only the first frame can carry a refusal: it stops the transfer
        // before any frame has gone out.
        const int32_t exchanged = ExchangeFrame(device, context, i == 0 ? refusal : DRV_OK);
        if (exchanged != DRV_OK) return exchanged;

        working.data += working.dataSize;
        working.address += bit ? working.count : working.count / 2;
    }
    return DRV_OK;
}

}  // namespace cnet::transfer

// ReadDevice: words and contacts straight through, bits of word areas
// through a word image.
#include <array>

#include "access/byte_order.h"
#include "access/register_access.h"
#include "driver/driver_context.h"
#include "transfer/transfer.h"

namespace cnet {
namespace {

int32_t ReadDirect(CommDevice *device, RegInfo *request) {
    DriverContext &context = *device->driverContext;
    context.request = request;
    context.operation = kRead;
    return TransferRequest(device, access::ReadFrameSize(*device));
}

// Kept out of line so that direct reads do not carry the image's stack frame.
[[gnu::noinline]] int32_t ReadBitsThroughWords(CommDevice *device, RegInfo *request) {
    std::array<uint8_t, access::kWordImageSize> image{};
    const uint16_t length = access::WordImageLength(request->bitOffset, request->count);
    RegInfo words = access::WordImageRequest(*request, image.data(), length);

    DriverContext &context = *device->driverContext;
    context.request = &words;
    context.operation = kRead;
    const int32_t read = TransferRequest(device, access::ReadFrameSize(*device));
    context.request = request;
    if (read != DRV_OK) return read;

    if (!ConvertByteOrder(image.data(), length, access::OrderFlags(*device))) return DRV_ERR_ORDER;
    access::CopyBitsFromImage(image.data(), access::FirstImageBit(request->bitOffset), request->count,
                              request->data);
    return DRV_OK;
}

}  // namespace

int32_t ReadRegisters(CommDevice *device, RegInfo *request) {
    if (int32_t checked = access::CheckRequest(device, request); checked != DRV_OK) return checked;
    return access::NeedsWordImage(*request) ? ReadBitsThroughWords(device, request)
                                            : ReadDirect(device, request);
}

}  // namespace cnet

// WriteDevice: words and contacts straight through, bits of word areas by
// read-modify-write of the words that hold them.
#include <array>

#include "access/byte_order.h"
#include "access/register_access.h"
#include "driver/driver_context.h"
#include "transfer/transfer.h"

namespace cnet {
namespace {

int32_t WriteDirect(CommDevice *device, RegInfo *request) {
    DriverContext &context = *device->driverContext;
    context.request = request;
    context.operation = kWrite;
    return TransferRequest(device, access::WriteFrameSize(*device));
}

[[gnu::noinline]] int32_t WriteBitsThroughWords(CommDevice *device, RegInfo *request) {
    std::array<uint8_t, access::kWordImageSize> image{};
    const uint16_t length = access::WordImageLength(request->bitOffset, request->count);
    RegInfo words = access::WordImageRequest(*request, image.data(), length);
    const uint8_t flags = access::OrderFlags(*device);

    DriverContext &context = *device->driverContext;
    context.request = &words;
    context.operation = kRead;
    int32_t result = TransferRequest(device, access::ReadFrameSize(*device));
    if (result == DRV_OK) {
        if (ConvertByteOrder(image.data(), length, flags)) {
            access::CopyBitsToImage(request->data, access::FirstImageBit(request->bitOffset), request->count,
                                    image.data());
            ConvertByteOrder(image.data(), length, flags);  // back to frame order
            context.operation = kWrite;
            result = TransferRequest(device, access::WriteFrameSize(*device));
        } else {
            result = DRV_ERR_ORDER;
        }
    }
    context.request = request;
    return result;
}

}  // namespace

int32_t WriteRegisters(CommDevice *device, RegInfo *request) {
    if (int32_t checked = access::CheckRequest(device, request); checked != DRV_OK) return checked;
    return access::NeedsWordImage(*request) ? WriteBitsThroughWords(device, request)
                                            : WriteDirect(device, request);
}

}  // namespace cnet

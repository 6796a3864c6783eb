// WriteDevice: words and contacts straight through, bits of word areas by
// read-modify-write of the words that hold them.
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

int32_t WriteBitsThroughWords(CommDevice *device, RegInfo *request) {
    const uint16_t length = access::WordImageLength(request->bitOffset, request->count);
    const int32_t firstBit = access::FirstImageBit(request->bitOffset);
    const size_t span = access::WordImageSpan(length, firstBit, request->count);
    uint8_t *image = access::ClearedWordImage(*device, span);
    RegInfo words = access::WordImageRequest(*request, image, length);
    const uint8_t flags = access::OrderFlags(*device);

    DriverContext &context = *device->driverContext;
    context.request = &words;
    context.operation = kRead;
    // A refused read step ends the call: nothing is written.
    int32_t result =
        TransferRequest(device, access::ReadFrameSize(*device), access::ImageRefusal(length, span));
    if (result == DRV_OK) {
        if (ConvertByteOrder(image, length, flags)) {
            access::CopyBitsToImage(request->data, firstBit, request->count, image);
            ConvertByteOrder(image, length, flags);  // back to frame order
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

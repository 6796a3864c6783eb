// ReadDevice: words and contacts straight through, bits of word areas
// through a word image.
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

int32_t ReadBitsThroughWords(CommDevice *device, RegInfo *request) {
    const uint16_t length = access::WordImageLength(request->bitOffset, request->count);
    const int32_t firstBit = access::FirstImageBit(request->bitOffset);
    const size_t span = access::WordImageSpan(length, firstBit, request->count);
    uint8_t *image = access::ClearedWordImage(*device, span);
    RegInfo words = access::WordImageRequest(*request, image, length);

    DriverContext &context = *device->driverContext;
    context.request = &words;
    context.operation = kRead;
    const int32_t read =
        TransferRequest(device, access::ReadFrameSize(*device), access::ImageRefusal(length, span));
    context.request = request;
    if (read != DRV_OK) return read;

    if (!ConvertByteOrder(image, length, access::OrderFlags(*device))) return DRV_ERR_ORDER;
    access::CopyBitsFromImage(image, firstBit, request->count, request->data);
    return DRV_OK;
}

}  // namespace

int32_t ReadRegisters(CommDevice *device, RegInfo *request) {
    if (int32_t checked = access::CheckRequest(device, request); checked != DRV_OK) return checked;
    return access::NeedsWordImage(*request) ? ReadBitsThroughWords(device, request)
                                            : ReadDirect(device, request);
}

}  // namespace cnet

// WriteDevice: words and contacts straight through, bits of word areas by
// read-modify-write of the words that hold them. The checks, the limits
// and the word image are the read's.
#include "access/byte_order.h"
#include "access/register_access.h"
#include "core/driver_context.h"

namespace cnet::access {
namespace {

int32_t WriteBitsThroughWords(CommDevice *device, RegInfo *request) {
    WordImagePlan plan = PlanWordImage(*device, *request);
    const uint8_t flags = OrderFlags(*device);
    // A refused read step ends the call: nothing is written.
    const int32_t read = Transfer(device, &plan.words, core::kRead, request, plan.refusal);
    if (read != DRV_OK) return read;
    if (!ConvertByteOrder(plan.image, plan.length, flags)) return DRV_ERR_ORDER;
    CopyBitsToImage(request->data, plan.firstBit, request->count, plan.image);
    ConvertByteOrder(plan.image, plan.length, flags);  // back to frame order
    return Transfer(device, &plan.words, core::kWrite, request);
}

}  // namespace

int32_t WriteRegisters(CommDevice *device, RegInfo *request) {
    if (int32_t checked = CheckRequest(device, request); checked != DRV_OK) return checked;
    return NeedsWordImage(*request) ? WriteBitsThroughWords(device, request)
                                    : Transfer(device, request, core::kWrite, request);
}

}  // namespace cnet::access

// ReadDevice: words and contacts straight through, bits of word areas
// through a word image.
#include "access/byte_order.h"
#include "access/register_access.h"
#include "core/driver_context.h"

namespace cnet::access {
namespace {

// Reads the covering words into the image, converts them to bit order and only then picks out the
// run. The caller's data is left alone by this function on each error path.
int32_t ReadBitsThroughWords(CommDevice *device, RegInfo *request) {
    WordImagePlan plan = PlanWordImage(*device, *request);
    const int32_t read = Transfer(device, &plan.words, core::kRead, request, plan.refusal);
    if (read != DRV_OK) return read;
    // Conversion fails only for length 0, as with offset 0 and count 0: (7 / 8 + 1) / 2 * 2 = 0.
    if (!ConvertByteOrder(plan.image, plan.length, OrderFlags(*device))) return DRV_ERR_ORDER;
    CopyBitsFromImage(plan.image, plan.firstBit, request->count, request->data);
    return DRV_OK;
}

}  // namespace

int32_t ReadRegisters(CommDevice *device, RegInfo *request) {
    if (int32_t checked = CheckRequest(device, request); checked != DRV_OK) return checked;
    return NeedsWordImage(*request) ? ReadBitsThroughWords(device, request)
                                    : Transfer(device, request, core::kRead, request);
}

}  // namespace cnet::access

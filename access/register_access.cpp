/*
 * Checks requests, works out the word image for bit access and runs transfers through the driver
 * context. A bit request is planned first: its length, first bit and span are computed, the
 * context's image is cleared, and a word request is built around it. Transfer then hands that
 * request over by way of the context. The bit copies run between transfers and expect the image in
 * bit order, so the byte order has to be converted first.
 */
#include "access/register_access.h"

#include <algorithm>
#include <cstring>

#include "core/driver_context.h"
#include "transfer/transfer.h"

namespace cnet::access {
namespace {

// Bit 0 is the lowest bit of byte 0, so bit 10 is bit 2 of byte 1. The position must not be
// negative.
constexpr bool GetBit(const uint8_t *bytes, int32_t bit) { return (bytes[bit / 8] >> (bit % 8)) & 1; }

constexpr void SetBit(uint8_t *bytes, int32_t bit, bool value) {
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    bytes[bit / 8] = static_cast<uint8_t>(value ? bytes[bit / 8] | mask : bytes[bit / 8] & ~mask);
}

}  // namespace

int32_t CheckRequest(CommDevice *device, const RegInfo *request) {
    if (device == nullptr || request == nullptr || request->data == nullptr) return DRV_ERR_NULL;
    // Not initialised, or already released: there is no context to work in.
    if (device->driverContext == nullptr) return DRV_ERR_NULL;
    if (request->dataSize <= 0) return DRV_ERR_LENGTH;
    // The corrected limit stays in the caller's device record, so the frame sizes computed later
    // can rely on a range of 1 to the maximum.
    if (device->maxReadWords <= 0 || device->maxReadWords > kMaxReadWords)
        device->maxReadWords = kMaxReadWords;
    if (device->maxWriteWords <= 0 || device->maxWriteWords > kMaxWriteWords) {
        device->maxWriteWords = kMaxWriteWords;
    }
    return DRV_OK;
}

uint16_t ReadFrameSize(const CommDevice &device) { return static_cast<uint16_t>(2 * device.maxReadWords); }
uint16_t WriteFrameSize(const CommDevice &device) { return static_cast<uint16_t>(2 * device.maxWriteWords); }

bool NeedsWordImage(const RegInfo &request) {
    return request.accessKind == CNET_ACCESS_BIT && request.regType != CNET_AREA_T_CONTACT &&
           request.regType != CNET_AREA_C_CONTACT;
}

uint16_t WordImageLength(int32_t bitOffset, uint16_t count) {
    // 64-bit, so that no offset can overflow; the same value as 32-bit
    // arithmetic wherever that does not overflow.
    const int64_t bytes = ((int64_t{bitOffset} + count + 7) / 8 + 1) / 2 * 2;
    // Ten bits from offset 10 need 27 / 8 = 3, plus 1, halved and doubled: 4 bytes, or two words.
    // The mask makes 65536 bytes come out as 0.
    return static_cast<uint16_t>(bytes & 0xFFFF);
}

size_t WordImageSpan(uint16_t length, int32_t firstBit, uint16_t count) {
    const int32_t lastBit = firstBit + count - 1;
    // Offset -17 with 20 bits gives first bit -1 and last bit 18, so 3 bytes are reached while the
    // length is only 2. The span is then 3, which ImageRefusal turns into an error.
    const size_t reached = lastBit < 0 ? 0 : size_t(lastBit) / 8 + 1;
    return std::max<size_t>(length, reached);
}

// The buffer belongs to the device's context and is not allocated per request, so a new plan for
// the same device overwrites the image of the previous one.
uint8_t *ClearedWordImage(const CommDevice &device, size_t span) {
    uint8_t *image = device.driverContext->wordImage;
    std::memset(image, 0, span);
    return image;
}

RegInfo WordImageRequest(const RegInfo &bits, uint8_t *image, uint16_t length) {
    RegInfo words{};
    words.station = bits.station;
    words.regType = bits.regType;
    words.accessKind = CNET_ACCESS_WORD;
    // The count of this request is in bytes, not words: two words give 4.
    words.count = length;
    words.address = bits.address;
    words.data = image;
    words.dataSize = bits.dataSize;
    return words;
}

// firstBit + i stays below 15 + 65535, so every position lies well inside
// the image's kWordImageSize bytes, and within WordImageSpan.
void CopyBitsFromImage(const uint8_t *image, int32_t firstBit, uint16_t count, uint8_t *data) {
    for (int32_t i = 0; i < count; ++i) {
        const int32_t p = firstBit + i;
        // The sign test must come before GetBit, which would otherwise index in front of the
        // image.
        SetBit(data, i, p >= 0 && GetBit(image, p));
    }
}

void CopyBitsToImage(const uint8_t *data, int32_t firstBit, uint16_t count, uint8_t *image) {
    for (int32_t i = 0; i < count; ++i) {
        const int32_t p = firstBit + i;
        // Bits outside the run keep what the image held, so a write after a read sends the
        // neighbouring bits back as they were read.
        if (p >= 0) SetBit(image, p, GetBit(data, i));
    }
}

WordImagePlan PlanWordImage(const CommDevice &device, const RegInfo &bits) {
    WordImagePlan plan{};
    plan.length = WordImageLength(bits.bitOffset, bits.count);
    plan.firstBit = FirstImageBit(bits.bitOffset);
    plan.span = WordImageSpan(plan.length, plan.firstBit, bits.count);
    plan.image = ClearedWordImage(device, plan.span);
    plan.words = WordImageRequest(bits, plan.image, plan.length);
    plan.refusal = ImageRefusal(plan.length, plan.span);
    return plan;
}

int32_t Transfer(CommDevice *device, RegInfo *request, uint8_t operation, RegInfo *restore, int32_t refusal) {
    DriverContext &context = *device->driverContext;
    context.request = request;
    context.operation = operation;
    const int32_t result =
        transfer::TransferRequest(device, operation == core::kRead ? ReadFrameSize(*device) : WriteFrameSize(*device), refusal);
    // The word request is a local of the calling function, so the context must not keep pointing
    // at it once that function returns.
    context.request = restore;
    return result;
}

uint8_t OrderFlags(const CommDevice &device) {
    return static_cast<uint8_t>(device.driverContext->settings->sixteenInteger & 0xFF);
}

// The longest length a 16-bit count of whole words gives, and the farthest
// bit a run can reach, both fit the image.
static_assert(0xFFFE <= core::kWordImageSize && (15 + 65534) / 8 < core::kWordImageSize);

}  // namespace cnet::access

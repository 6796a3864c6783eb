/*
 * Swaps bytes within pairs and then mirrors bits, both in place, as the flags ask.
 */
#include "access/byte_order.h"

#include <utility>

namespace cnet::access {
namespace {

constexpr uint8_t MirrorBits(uint8_t b) {
    // Halves of 4, 2 and then 1 bits trade places: 0x12 becomes 0x21, 0x84 and finally 0x48.
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}
static_assert(MirrorBits(0x01) == 0x80 && MirrorBits(0x12) == 0x48);

}  // namespace

bool ConvertByteOrder(uint8_t *buffer, uint16_t length, uint8_t flags) {
    if (length == 0) return false;
    if (flags & kSwapBytes) {
        for (uint32_t i = 0; i + 1 < length; i += 2) std::swap(buffer[i], buffer[i + 1]);
    }
    if (flags & kReverseBits) {
        for (uint32_t i = 0; i < length; ++i) buffer[i] = MirrorBits(buffer[i]);
    }
    return true;
}

}  // namespace cnet::access

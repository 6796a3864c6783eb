// Rearranging register bytes between frame order and bit order.
#pragma once

#include <cstdint>

namespace cnet::access {

enum ByteOrderFlags : uint8_t {
    kReverseBits = 1,  // mirror the bits of every byte
    kSwapBytes = 2,    // exchange the two bytes of every 16-bit pair
};

// Applies the flags to `length` bytes in place; other flag bits are ignored.
// With an odd length the last byte is not swapped. Applying the same flags
// twice restores the bytes. Returns false, touching nothing, when length is 0.
bool ConvertByteOrder(uint8_t *buffer, uint16_t length, uint8_t flags);

}  // namespace cnet::access

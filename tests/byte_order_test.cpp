/*
 * Checks ConvertByteOrder, which rewrites a buffer in place as its flags tell, first against a
 * table of worked cases, then by the property that a second call with the same flags undoes the
 * first.
 */
#include "access/byte_order.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct OrderCase {
    Bytes in;
    uint8_t flags;
    bool result;
    Bytes out;
};

// Flag bit 0 reverses the bits in each byte, so 0x12 becomes 0x48; bit 1 swaps neighbouring bytes
// and leaves an odd last one alone. Higher bits change nothing: 0xFE acts as 2.
TEST(ByteOrder, Table) {
    const OrderCase cases[] = {
        {{}, 0, false, {}},
        {{}, 3, false, {}},
        {{1, 2, 3, 4}, 0, true, {1, 2, 3, 4}},
        {{0x12, 0x34, 0x56}, 2, true, {0x34, 0x12, 0x56}},
        {{0x12}, 2, true, {0x12}},
        {{0x01, 0x12}, 1, true, {0x80, 0x48}},
        {{0x01, 0x02}, 3, true, {0x40, 0x80}},
        {{0x01, 0x02}, 0xFC, true, {0x01, 0x02}},
        {{0x01, 0x02}, 0xFE, true, {0x02, 0x01}},
    };
    for (const auto &c : cases) {
        Bytes buffer = c.in;
        // Length 0 must not touch memory: hand it a real byte to prove it.
        uint8_t sentinel = 0x5A;
        uint8_t *at = buffer.empty() ? &sentinel : buffer.data();
        EXPECT_EQ(cnet::access::ConvertByteOrder(at, static_cast<uint16_t>(buffer.size()), c.flags), c.result);
        EXPECT_EQ(buffer, c.out);
        EXPECT_EQ(sentinel, 0x5A);
    }
}

TEST(ByteOrder, TwiceRestoresTheBytes) {
    // The fixed seed repeats the same rounds on every run; lengths go from 1 to 67, odd and even.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        Bytes original(1 + random() % 67);
        for (auto &b : original) b = static_cast<uint8_t>(random());
        const auto flags = static_cast<uint8_t>(random());
        Bytes buffer = original;
        cnet::access::ConvertByteOrder(buffer.data(), static_cast<uint16_t>(buffer.size()), flags);
        cnet::access::ConvertByteOrder(buffer.data(), static_cast<uint16_t>(buffer.size()), flags);
        ASSERT_EQ(buffer, original) << int(flags);
    }
}

}  // namespace

// What a model of the PLC's words knows after a bit write: bit i of the
// run from bit `offset` of the word at `address` lives in word
// address + (offset + i) / 16, bit (offset + i) % 16. A write that failed
// may have been carried out in part, so its words become unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace cnet::test {

inline void ApplyBitWrite(const std::function<std::optional<uint16_t> &(int address)> &word, int address, int offset,
                          int count, const std::vector<uint8_t> &bits, bool succeeded) {
    for (int w = 0; w <= (offset + count - 1) / 16; ++w) {
        std::optional<uint16_t> &known = word(address + w);
        if (!succeeded) {
            known.reset();
            continue;
        }
        if (!known) continue;
        for (int i = 0; i < count; ++i) {
            const int p = offset + i;
            if (p / 16 != w) continue;
            const bool bit = (bits[i / 8] >> (i % 8)) & 1;
            known = static_cast<uint16_t>(bit ? *known | (1u << (p % 16)) : *known & ~(1u << (p % 16)));
        }
    }
}

}  // namespace cnet::test

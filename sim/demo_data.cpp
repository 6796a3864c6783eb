#include "sim/demo_data.h"

#include <bit>
#include <cstdint>
#include <string_view>

namespace cnet::sim {

void FillDemonstrationData(PlcMemory &memory) {
    for (int i = 0; i < 10; ++i) memory.SetWord('D', i, static_cast<uint16_t>(i * 100));
    memory.SetWord('D', 100, 1234);
    const auto pi = std::bit_cast<uint32_t>(3.14159f);
    memory.SetWord('D', 200, static_cast<uint16_t>(pi >> 16));
    memory.SetWord('D', 201, static_cast<uint16_t>(pi));
    constexpr std::string_view kText = "CNET SIM";
    for (size_t i = 0; i < kText.size(); i += 2) {
        memory.SetWord(
            'D', static_cast<int32_t>(300 + i / 2),
            static_cast<uint16_t>(static_cast<uint8_t>(kText[i]) << 8 | static_cast<uint8_t>(kText[i + 1])));
    }
    memory.SetWord('M', 0, 0x00FF);
    for (int i = 0; i < 4; ++i) memory.SetContact('T', i, i % 2 == 0);
    memory.SetWord('T', 0, 150);
    memory.SetWord('C', 0, 42);
}

}  // namespace cnet::sim

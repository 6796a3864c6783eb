// The memory of one simulated PLC station: every area a Cnet frame can name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace cnet::sim {

class PlcMemory {
public:
    static constexpr int32_t kAddresses = 10000;  // addresses 0 to 9999 in every area
    static constexpr std::string_view kWordAreas = "PMLFDSKTC";
    static constexpr std::string_view kContactAreas = "TC";

    PlcMemory();

    // Word areas by device letter: P, M, L, F, D, S, K and the current
    // values of timers (T) and counters (C).
    static bool IsWordArea(char letter);
    // Bit areas: the timer (T) and counter (C) contacts.
    static bool IsContactArea(char letter);

    // Out-of-range letters or addresses are the caller's error: these
    // return 0 / false and ignore the write.
    uint16_t Word(char letter, int32_t address) const;
    void SetWord(char letter, int32_t address, uint16_t value);
    bool Contact(char letter, int32_t address) const;
    void SetContact(char letter, int32_t address, bool value);

private:
    static std::optional<size_t> WordIndex(char letter);
    static std::optional<size_t> ContactIndex(char letter);

    std::array<std::vector<uint16_t>, 9> words_;
    std::array<std::vector<uint8_t>, 2> contacts_;
};

}  // namespace cnet::sim

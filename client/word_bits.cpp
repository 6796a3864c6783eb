#include "client/word_bits.h"

namespace cnet::client {
namespace {

// Reads the words into `data` (two bytes each, high byte first, as the
// answers carry them).
int32_t ReadWords(Connection &connection, int16_t station, uint16_t regType, int32_t word, std::vector<uint8_t> &data) {
    RegInfo request{0, regType, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()), word, 0, data.data(),
                    static_cast<int32_t>(data.size())};
    return connection.ReadFrom(station, request);
}

bool Bit(const std::vector<uint8_t> &data, int32_t position) {
    const size_t w = static_cast<size_t>(position / 16);
    const uint16_t value = static_cast<uint16_t>(data[2 * w] << 8 | data[2 * w + 1]);
    return (value >> (position % 16)) & 1;
}

}  // namespace

int32_t WordsForBits(int32_t bit, size_t count) { return static_cast<int32_t>((static_cast<size_t>(bit) + count + 15) / 16); }

int32_t ReadWordBits(Connection &connection, int16_t station, uint16_t regType, int32_t word, int32_t bit,
                     size_t count, std::vector<bool> &bits) {
    std::vector<uint8_t> data(2 * static_cast<size_t>(WordsForBits(bit, count)));
    const int32_t result = ReadWords(connection, station, regType, word, data);
    if (result != DRV_OK) return result;
    bits.assign(count, false);
    for (size_t i = 0; i < count; ++i) bits[i] = Bit(data, bit + static_cast<int32_t>(i));
    return DRV_OK;
}

int32_t WriteWordBits(Connection &connection, int16_t station, uint16_t regType, int32_t word, int32_t bit,
                      const std::vector<bool> &bits) {
    std::vector<uint8_t> data(2 * static_cast<size_t>(WordsForBits(bit, bits.size())));
    const int32_t read = ReadWords(connection, station, regType, word, data);
    if (read != DRV_OK) return read;
    for (size_t i = 0; i < bits.size(); ++i) {
        const int32_t position = bit + static_cast<int32_t>(i);
        // Bit n of a word is bit n % 8 of its low byte (the second on the
        // wire) below 8, of its high byte (the first) from 8 on.
        uint8_t &byte = data[2 * static_cast<size_t>(position / 16) + (position % 16 < 8 ? 1 : 0)];
        const auto mask = static_cast<uint8_t>(1u << (position % 8));
        byte = bits[i] ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
    }
    RegInfo request{0, regType, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()), word, 0, data.data(),
                    static_cast<int32_t>(data.size())};
    return connection.WriteTo(station, request);
}

}  // namespace cnet::client

// Bits of word areas (D101.3) as the PLC holds them: bit n of a word is bit
// n of its 16-bit value, whatever byte order the driver's configuration
// gives its own bit access. The words are moved with word access, which
// carries the data bytes as the frames do, and the bits are taken from
// them, or set in them and written back (read-modify-write, as the
// driver's bit access does it, with the same two requests on the wire).
#pragma once

#include <cstdint>
#include <vector>

#include "client/connection.h"

namespace cnet::client {

// Words of the run of `count` bits from bit `bit` (0 to 15) of `word`.
int32_t WordsForBits(int32_t bit, size_t count);

// Reads `count` bits from bit `bit` of word `word` of area `regType` at
// `station`. A result code; `bits` is filled only on DRV_OK.
int32_t ReadWordBits(Connection &connection, int16_t station, uint16_t regType, int32_t word, int32_t bit,
                     size_t count, std::vector<bool> &bits);

// Sets or clears `bits.size()` bits from bit `bit` of word `word`; the
// other bits of those words keep what the read found. When the read fails
// nothing is written.
int32_t WriteWordBits(Connection &connection, int16_t station, uint16_t regType, int32_t word, int32_t bit,
                      const std::vector<bool> &bits);

}  // namespace cnet::client

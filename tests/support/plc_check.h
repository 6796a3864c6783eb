// What a correct transfer leaves behind, read back from the simulator's
// memory: the tests that run many random requests check every result with
// these.
#pragma once

#include <cstdint>
#include <vector>

#include <cnet_driver.h>
#include "sim/plc_memory.h"

namespace cnet::test {

// The letter the simulator files a word request's area under.
char WordAreaLetter(uint16_t regType);

// Whether `data` holds what the PLC holds for the request: the words in
// wire order, or the bits of a word area (through the image that the order
// code gives, 0 keeping wire order, 2 swapping bytes), or the contacts.
bool MatchesPlc(const RegInfo &request, const sim::PlcMemory &memory, int orderCode);

// A random request of every kind the driver serves, on areas 0 to 10.
struct RandomRequest {
    RegInfo request{};
    std::vector<uint8_t> data;
    bool write = false;
};

}  // namespace cnet::test

// Addresses as engineers of this PLC family write them:
//   D1234, %DW1234       a word (areas P M L F D S K)
//   D1234.3, D1234.F     bit 3 (or 15) of that word
//   TX5, CX5             timer and counter contacts
//   TW5, CW5             timer and counter current values (words)
// Case does not matter; the leading "%" is optional.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cnet::client {

enum class AddressKind {
    kWord,     // a run of words
    kWordBit,  // bits of word areas, from `bit` of word `number` on
    kContact,  // timer or counter contacts, one address per bit
};

struct PlcAddress {
    AddressKind kind = AddressKind::kWord;
    uint16_t regType = 0;  // the driver's area code
    char letter = 'D';
    int32_t number = 0;  // word or contact number, 0 to 9999
    int32_t bit = 0;     // kWordBit: 0 to 15

    // The address `offset` units on (words, bits or contacts), as text.
    std::string Format(int32_t offset = 0) const;

    bool operator==(const PlcAddress &) const = default;
};

// Throws UsageError with a message that shows what was expected.
PlcAddress ParseAddress(std::string_view text);

// What ParseAddress accepts, for messages and help.
extern const char kAddressSyntax[];

}  // namespace cnet::client

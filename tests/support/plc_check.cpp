/*
 * Compares a request's data with the simulator's memory by one of three routes: word by word for
 * anything but bit access, a single contact for timer and counter contacts, and bit by bit for the
 * rest.
 */
#include "tests/support/plc_check.h"

namespace cnet::test {

char WordAreaLetter(uint16_t regType) {
    constexpr char kLetters[] = "PMLFTCDTCSK";
    return regType <= 10 ? kLetters[regType] : '?';
}

bool MatchesPlc(const RegInfo &r, const sim::PlcMemory &memory, int orderCode) {
    const char letter = WordAreaLetter(r.regType);
    const bool contacts = r.regType == CNET_AREA_T_CONTACT || r.regType == CNET_AREA_C_CONTACT;
    if (r.accessKind != CNET_ACCESS_BIT) {
        for (int i = 0; i < r.count / 2; ++i) {
            const uint16_t word = memory.Word(letter, r.address + i);
            if (r.data[2 * i] != word >> 8 || r.data[2 * i + 1] != (word & 0xFF)) return false;
        }
        return true;
    }
    if (contacts) return (r.data[0] != 0) == memory.Contact(letter, r.address);
    // Bit p of the image: with bytes swapped, bit p % 16 of word p / 16;
    // in wire order, the high byte's bits come first.
    const int32_t first = r.bitOffset % 16;
    for (int32_t i = 0; i < r.count; ++i) {
        const int32_t p = first + i;
        // A negative offset leaves a negative remainder; bits before the first word go unchecked.
        if (p < 0) continue;
        const uint16_t word = memory.Word(letter, r.address + p / 16);
        // With order code 0, p = 3 reads bit 11 and p = 8 reads bit 0; with 2, p = 3 stays bit 3.
        const int bit = orderCode == 2 ? p % 16 : (p % 16 < 8 ? p % 16 + 8 : p % 16 - 8);
        if (((r.data[i / 8] >> (i % 8)) & 1) != ((word >> bit) & 1)) return false;
    }
    return true;
}

}  // namespace cnet::test

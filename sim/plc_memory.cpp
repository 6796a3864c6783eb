#include "sim/plc_memory.h"

#include <string_view>

namespace cnet::sim {
namespace {

constexpr std::string_view kWordLetters = PlcMemory::kWordAreas;
constexpr std::string_view kContactLetters = PlcMemory::kContactAreas;

bool InRange(int32_t address) { return address >= 0 && address < PlcMemory::kAddresses; }

}  // namespace

PlcMemory::PlcMemory() {
    for (auto &area : words_) area.assign(kAddresses, 0);
    for (auto &area : contacts_) area.assign(kAddresses, 0);
}

namespace {

// A letter's place in a few letters. Looked up for every word the
// simulator moves: a plain loop, not a call of memchr (which a sanitizer
// intercepts and checks at every call).
std::optional<size_t> Place(std::string_view letters, char letter) {
    for (size_t at = 0; at < letters.size(); ++at) {
        if (letters[at] == letter) return at;
    }
    return std::nullopt;
}

}  // namespace

std::optional<size_t> PlcMemory::WordIndex(char letter) { return Place(kWordLetters, letter); }

std::optional<size_t> PlcMemory::ContactIndex(char letter) { return Place(kContactLetters, letter); }

bool PlcMemory::IsWordArea(char letter) { return WordIndex(letter).has_value(); }
bool PlcMemory::IsContactArea(char letter) { return ContactIndex(letter).has_value(); }

uint16_t PlcMemory::Word(char letter, int32_t address) const {
    const auto area = WordIndex(letter);
    return area && InRange(address) ? words_[*area][address] : 0;
}

void PlcMemory::SetWord(char letter, int32_t address, uint16_t value) {
    if (const auto area = WordIndex(letter); area && InRange(address)) words_[*area][address] = value;
}

bool PlcMemory::Contact(char letter, int32_t address) const {
    const auto area = ContactIndex(letter);
    return area && InRange(address) && contacts_[*area][address] != 0;
}

void PlcMemory::SetContact(char letter, int32_t address, bool value) {
    if (const auto area = ContactIndex(letter); area && InRange(address)) contacts_[*area][address] = value;
}

}  // namespace cnet::sim

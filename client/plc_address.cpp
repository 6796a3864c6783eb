#include "client/plc_address.h"

#include <cctype>

#include <cnet_driver.h>
#include "base/option_values.h"

namespace cnet::client {

const char kAddressSyntax[] =
    "an area letter P, M, L, F, D, S or K and a word number 0 to 9999 (D1234 or %DW1234), optionally .BIT "
    "0 to 15 (D1234.3); TX or CX and a contact number (TX5); TW or CW and a timer or counter number (TW5)";

namespace {

[[noreturn]] void Refuse(std::string_view text, const std::string &why) {
    throw base::UsageError("bad address '" + std::string(text) + "': " + why + "; expected " + kAddressSyntax);
}

int RegTypeOfWordArea(char letter) {
    switch (letter) {
        case 'P':
            return CNET_AREA_P;
        case 'M':
            return CNET_AREA_M;
        case 'L':
            return CNET_AREA_L;
        case 'F':
            return CNET_AREA_F;
        case 'D':
            return CNET_AREA_D;
        case 'S':
            return CNET_AREA_S;
        case 'K':
            return CNET_AREA_K;
        default:
            return -1;
    }
}

}  // namespace

PlcAddress ParseAddress(std::string_view text) {
    std::string s;
    for (char c : text) s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string_view rest = s;
    if (!rest.empty() && rest.front() == '%') rest.remove_prefix(1);
    if (rest.empty()) Refuse(text, "it is empty");

    PlcAddress a;
    a.letter = rest.front();
    rest.remove_prefix(1);
    const char kind = !rest.empty() && (rest.front() == 'W' || rest.front() == 'X') ? rest.front() : '\0';
    if (kind != '\0') rest.remove_prefix(1);

    if (a.letter == 'T' || a.letter == 'C') {
        if (kind == 'X') {
            a.kind = AddressKind::kContact;
            a.regType = a.letter == 'T' ? CNET_AREA_T_CONTACT : CNET_AREA_C_CONTACT;
        } else if (kind == 'W') {
            a.regType = a.letter == 'T' ? CNET_AREA_T_VALUE : CNET_AREA_C_VALUE;
        } else {
            Refuse(text, std::string(1, a.letter) + " needs X (contact) or W (current value)");
        }
    } else {
        const int regType = RegTypeOfWordArea(a.letter);
        if (regType < 0) Refuse(text, "unknown area '" + std::string(1, a.letter) + "'");
        if (kind == 'X') Refuse(text, "bits of " + std::string(1, a.letter) + " are written as WORD.BIT");
        a.regType = static_cast<uint16_t>(regType);
    }

    const size_t dot = rest.find('.');
    const std::string_view number = rest.substr(0, dot);
    if (number.empty() || number.size() > 4 ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
        Refuse(text, "the number must be 0 to 9999");
    }
    a.number = static_cast<int32_t>(std::stoi(std::string(number)));

    if (dot != std::string_view::npos) {
        if (a.kind == AddressKind::kContact || a.letter == 'T' || a.letter == 'C') {
            Refuse(text, "only words of P, M, L, F, D, S and K take a .BIT");
        }
        const std::string_view bit = rest.substr(dot + 1);
        int value = -1;
        if (bit.size() == 1 && std::isxdigit(static_cast<unsigned char>(bit[0]))) {
            value = std::isdigit(static_cast<unsigned char>(bit[0])) ? bit[0] - '0' : bit[0] - 'A' + 10;
        } else if (bit == "10" || bit == "11" || bit == "12" || bit == "13" || bit == "14" || bit == "15") {
            value = 10 + (bit[1] - '0');
        }
        if (value < 0) Refuse(text, "the bit must be 0 to 15 (or A to F)");
        a.kind = AddressKind::kWordBit;
        a.bit = value;
    }
    return a;
}

std::string PlcAddress::Format(int32_t offset) const {
    switch (kind) {
        case AddressKind::kContact:
            return std::string(1, letter) + "X" + std::to_string(number + offset);
        case AddressKind::kWordBit: {
            const int32_t position = bit + offset;
            return std::string(1, letter) + std::to_string(number + position / 16) + "." +
                   std::to_string(position % 16);
        }
        case AddressKind::kWord:
            break;
    }
    const bool named = letter == 'T' || letter == 'C';
    return std::string(1, letter) + (named ? "W" : "") + std::to_string(number + offset);
}

}  // namespace cnet::client

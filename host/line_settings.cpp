/*
 * Works out the length of one character in bits and microseconds.
 */
#include "host/line_settings.h"

namespace cnet::host {

int BitsPerCharacter(const LineSettings &line) {
    return 1 + line.dataBits + (line.parity == Parity::kNone ? 0 : 1) + line.stopBits;
}

int64_t CharacterMicros(const LineSettings &line) {
    const int64_t baud = line.baud > 0 ? line.baud : 9600;
    // Rounds up: 10 bits at 9600 baud give 1042, not 1041.
    return (BitsPerCharacter(line) * int64_t{1000000} + baud - 1) / baud;
}

}  // namespace cnet::host

// A serial line's character settings, as the command lines and the
// configuration take them, and the times they give.
#pragma once

#include <cstdint>

namespace cnet::host {

enum class Parity : char { kNone = 'N', kEven = 'E', kOdd = 'O' };

struct LineSettings {
    int32_t baud = 9600;
    int dataBits = 8;  // 7 or 8
    Parity parity = Parity::kNone;
    int stopBits = 1;  // 1 or 2

    bool operator==(const LineSettings &) const = default;
};

// Start bit, data bits, parity bit and stop bits of one character.
int BitsPerCharacter(const LineSettings &line);
// Microseconds one character takes on the line.
int64_t CharacterMicros(const LineSettings &line);
// Whether the rate is one the serial layer can set (defined beside each
// system's port).
bool IsStandardBaudRate(int32_t baud);

// The kernel's RS-485 mode: the driver switches the transmitter on RTS.
struct Rs485Settings {
    bool enabled = false;
    int delayBeforeMs = 0;  // RTS set this long before the first bit
    int delayAfterMs = 0;   // and held this long after the last

    bool operator==(const Rs485Settings &) const = default;
};

}  // namespace cnet::host

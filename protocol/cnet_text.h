// Characters and encoding rules shared by every Cnet frame, in both
// directions: the driver's requests and answers, and the simulator's.
#pragma once

#include <cstdint>
#include <span>

namespace cnet::protocol {

inline constexpr uint8_t kEnq = 0x05;  // starts a request
inline constexpr uint8_t kEot = 0x04;  // ends a request
inline constexpr uint8_t kAck = 0x06;  // starts an accepted answer
inline constexpr uint8_t kNak = 0x15;  // starts a refused answer
inline constexpr uint8_t kEtx = 0x03;  // ends an answer

inline constexpr int32_t kMaxAddress = 9999;  // four decimal digits
inline constexpr uint16_t kMaxRegType = 10;

// Upper-case hex digit of the low nibble.
constexpr uint8_t HexDigit(unsigned value) {
    value &= 0xF;
    return static_cast<uint8_t>(value < 10 ? '0' + value : 'A' + value - 10);
}

// Either case reads; anything that is no hex digit reads as 0.
constexpr uint8_t HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0;
}

constexpr bool IsHexDigit(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Two characters, high nibble first.
constexpr void WriteHexByte(uint8_t *out, uint8_t value) {
    out[0] = HexDigit(value >> 4);
    out[1] = HexDigit(value);
}

constexpr uint8_t ReadHexByte(const uint8_t *in) {
    return static_cast<uint8_t>(HexValue(in[0]) * 16 + HexValue(in[1]));
}

// Block check: the low 8 bits of the sum of the bytes.
constexpr uint8_t BlockCheck(std::span<const uint8_t> bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(sum);
}

// The PLC's letter for an area, regType 0 to 10. Areas 4 and 7 are both T,
// 5 and 8 both C: contacts and current values of the same timers and counters.
constexpr char DeviceLetter(uint16_t regType) {
    constexpr char kLetters[] = "PMLFTCDTCSK";
    return regType <= kMaxRegType ? kLetters[regType] : '?';
}

constexpr uint8_t LowerCase(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 'a' - 'A') : c; }

// Whether `answer` is one whole answer to the request `frame` and nothing
// else: ACK or NAK, the frame's station, command and command type (case
// aside), the ETX three bytes from the end and a matching block check; or
// the short ACK, ETX, check that acknowledges a write. A host that sees
// anything else come back cannot be sure the line is in step. Stricter than
// the driver's answer check on purpose: an answer the driver takes (a write
// answer of 5 to 8 bytes, a station character that is no hex digit) but
// that is not whole here only makes the host wait for the line to fall
// silent before its next request.
constexpr bool IsWholeAnswerTo(std::span<const uint8_t> frame, std::span<const uint8_t> answer) {
    const size_t n = answer.size();
    if (frame.size() < 6 || n < 4) return false;
    if (answer[0] != kAck && answer[0] != kNak) return false;
    if (answer[n - 3] != kEtx || BlockCheck(answer.first(n - 2)) != ReadHexByte(&answer[n - 2])) return false;
    if (n == 4) return answer[0] == kAck && LowerCase(frame[3]) == 'w';
    if (n < 9) return false;
    for (size_t i = 1; i < 6; ++i) {
        if (LowerCase(answer[i]) != LowerCase(frame[i])) return false;
    }
    return true;
}

// How long a well-formed answer to the request `frame` is, once its first
// byte is known: after an ACK 9 bytes for a write, 15 for a bit read and
// 13 + 4 x words for a word read; after a NAK 13 (station, command, command
// type, a four-digit error code, ETX, check). 0 when the frame or the byte
// tells no length. A prediction only: the answer check decides.
constexpr size_t ExpectedAnswerLength(std::span<const uint8_t> frame, uint8_t first) {
    if (frame.size() < 21 || frame[0] != kEnq) return 0;
    if (first == kNak) return 13;
    if (first != kAck) return 0;
    const uint8_t command = LowerCase(frame[3]);
    if (command == 'w') return 9;
    if (command != 'r' || LowerCase(frame[4]) != 's') return 0;
    if (LowerCase(frame[5]) == 's') return 15;
    if (LowerCase(frame[5]) != 'b' || frame.size() != 21) return 0;
    return 13 + 4 * size_t{ReadHexByte(&frame[16])};
}

static_assert(HexDigit(0xA) == 'A' && HexValue('a') == 10 && HexValue('G') == 0);
static_assert(DeviceLetter(4) == 'T' && DeviceLetter(8) == 'C' && DeviceLetter(10) == 'K');

}  // namespace cnet::protocol

/*
 * Checks a request frame in layers and stops at the first fault: station field, then EOT and BCC,
 * then command, then the fields of the body. ParseRequest does the outer layers and hands the body
 * to ParseWords or ParseBit, which read it through a shared Cursor and must end exactly at its
 * last byte. A request may be partly filled when an error comes back, so the error has to be
 * looked at before the request.
 */
#include "sim/request_parser.h"

#include "protocol/cnet_text.h"
#include "sim/plc_memory.h"

namespace cnet::sim {
namespace {

using protocol::IsHexDigit;
using protocol::ReadHexByte;

// Reads the fields of a frame body left to right; every read checks that
// the bytes are there and of the right kind.
class Cursor {
public:
    explicit Cursor(std::span<const uint8_t> body) : body_(body) {}

    bool AtEnd() const { return pos_ == body_.size(); }
    bool Hex(uint8_t &value) {
        // pos_ never passes the end, so the unsigned subtraction cannot wrap. A failed read leaves
        // pos_ where it was.
        if (body_.size() - pos_ < 2 || !IsHexDigit(body_[pos_]) || !IsHexDigit(body_[pos_ + 1])) return false;
        value = ReadHexByte(&body_[pos_]);
        pos_ += 2;
        return true;
    }
    bool Text(std::span<const uint8_t> &text, size_t length) {
        if (body_.size() - pos_ < length) return false;
        text = body_.subspan(pos_, length);
        pos_ += length;
        return true;
    }

private:
    std::span<const uint8_t> body_;
    size_t pos_ = 0;
};

// A device name "%" letter kind digits, such as "%DW01234" or "%TX00005".
ErrorCode ParseName(std::span<const uint8_t> name, uint8_t kind, Request &request) {
    if (name.size() < 4 || name[0] != '%') return ErrorCode::kMalformed;
    const char letter = static_cast<char>(name[1]);
    const bool known = kind == 'W' ? PlcMemory::IsWordArea(letter) : PlcMemory::IsContactArea(letter);
    if (!known || name[2] != kind) return ErrorCode::kUnknownArea;
    // At most five digits keeps the address at 99999 or less, which fits int32_t, before the range
    // check. Leading zeros are optional: "%DW00012" and "%DW12" both give 12.
    if (name.size() - 3 > 5) return ErrorCode::kMalformed;
    int32_t address = 0;
    for (uint8_t c : name.subspan(3)) {
        if (c < '0' || c > '9') return ErrorCode::kMalformed;
        address = address * 10 + (c - '0');
    }
    if (address >= PlcMemory::kAddresses) return ErrorCode::kAddressRange;
    request.area = letter;
    request.address = address;
    return ErrorCode::kNone;
}

ErrorCode ParseWords(Cursor &in, bool write, Request &request) {
    uint8_t nameLength;
    std::span<const uint8_t> name;
    // The body "08%DW0010002" reads as name length 8, name "%DW00100" and 2 words; a write then
    // carries 8 more hex digits, which make 4 data bytes.
    if (!in.Hex(nameLength) || !in.Text(name, nameLength)) return ErrorCode::kMalformed;
    if (ErrorCode e = ParseName(name, 'W', request); e != ErrorCode::kNone) return e;
    uint8_t words;
    if (!in.Hex(words)) return ErrorCode::kMalformed;
    if (words == 0 || words > kMaxWordsPerFrame) return ErrorCode::kBadCount;
    // The run must end inside the area: 10 words from 9990 pass, 11 do not.
    if (request.address + words > PlcMemory::kAddresses) return ErrorCode::kAddressRange;
    request.words = words;
    request.command = write ? Command::kWordWrite : Command::kWordRead;
    if (write) {
        // The count was checked above, so this is at most 240 bytes.
        request.data.resize(2u * words);
        for (auto &byte : request.data) {
            if (!in.Hex(byte)) return ErrorCode::kMalformed;
        }
    }
    return in.AtEnd() ? ErrorCode::kNone : ErrorCode::kMalformed;
}

ErrorCode ParseBit(Cursor &in, bool write, Request &request) {
    uint8_t blocks, nameLength;
    std::span<const uint8_t> name;
    if (!in.Hex(blocks)) return ErrorCode::kMalformed;
    if (blocks != 1) return ErrorCode::kBadBlockCount;
    if (!in.Hex(nameLength) || !in.Text(name, nameLength)) return ErrorCode::kMalformed;
    if (ErrorCode e = ParseName(name, 'X', request); e != ErrorCode::kNone) return e;
    request.command = write ? Command::kBitWrite : Command::kBitRead;
    if (write) {
        uint8_t value;
        if (!in.Hex(value) || value > 1) return ErrorCode::kMalformed;
        request.value = value == 1;
    }
    return in.AtEnd() ? ErrorCode::kNone : ErrorCode::kMalformed;
}

}  // namespace

ParsedRequest ParseRequest(std::span<const uint8_t> frame) {
    ParsedRequest parsed;
    if (frame.size() < 3 || frame[0] != protocol::kEnq || !IsHexDigit(frame[1]) || !IsHexDigit(frame[2])) {
        // error is still kNone here, so callers must test station before they trust error.
        return parsed;
    }
    parsed.station = ReadHexByte(&frame[1]);
    // Taken before the remaining checks so that a NAK can echo the command even for a bad frame.
    // Unprintable bytes become '?', and a short frame gives fewer than three characters.
    for (size_t i = 3; i < 6 && i < frame.size(); ++i) {
        const uint8_t c = frame[i];
        parsed.command += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }

    const size_t n = frame.size();
    // Nine bytes is the frame with an empty body: ENQ, two station digits, three command
    // characters, EOT and two BCC digits.
    if (n < 9 || frame[n - 3] != protocol::kEot || !IsHexDigit(frame[n - 2]) || !IsHexDigit(frame[n - 1])) {
        parsed.error = ErrorCode::kMalformed;
        return parsed;
    }
    if (protocol::BlockCheck(frame.first(n - 2)) != ReadHexByte(&frame[n - 2])) {
        parsed.error = ErrorCode::kBadBcc;
        return parsed;
    }

    const uint8_t command = frame[3];
    const std::span<const uint8_t> type = frame.subspan(4, 2);
    const bool words = type[0] == 'S' && type[1] == 'B';
    const bool bit = type[0] == 'S' && type[1] == 'S';
    if ((command != 'r' && command != 'w') || (!words && !bit)) {
        parsed.error = ErrorCode::kUnknownCommand;
        return parsed;
    }
    // The body runs from byte 6 up to the EOT; n is at least 9 here, so the length cannot go below
    // 0.
    Cursor in(frame.subspan(6, n - 3 - 6));
    parsed.error =
        words ? ParseWords(in, command == 'w', parsed.request) : ParseBit(in, command == 'w', parsed.request);
    return parsed;
}

}  // namespace cnet::sim

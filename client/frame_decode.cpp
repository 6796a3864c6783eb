/*
 * Turns the raw bytes of one line frame into a DecodedFrame and renders that as a line of text or
 * as JSON members. DecodeFrame settles the frame's kind from its first byte, finds the end byte,
 * tests the check characters and reads the header; DecodeBody then walks the remaining fields
 * through a Fields cursor. Damage raises no error: the first problem found stays in the frame, and
 * whatever was decoded is kept beside it. The direction guess and the wait between characters
 * stand apart from that path.
 */
#include "client/frame_decode.h"

#include <algorithm>

#include "host/frame_trace.h"
#include "protocol/cnet_text.h"

namespace cnet::client {
namespace {

using namespace protocol;

std::string Hex2(uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// Reads the fields between the command type and the end byte, noting the
// first thing that is not as the frame's kind needs it.
class Fields {
public:
    // Each read checks the remaining length before it advances, so pos_ never passes body_.size()
    // and the unsigned subtraction body_.size() - pos_ cannot wrap. The cursor holds only a view
    // and a reference, so the bytes and the frame must outlive it.
    Fields(std::span<const uint8_t> body, DecodedFrame &frame) : body_(body), frame_(frame) {}

    bool Hex(uint8_t &value, const char *what) {
        if (body_.size() - pos_ < 2 || !IsHexDigit(body_[pos_]) || !IsHexDigit(body_[pos_ + 1])) {
            return Fail(std::string(what) + " is not two hex digits");
        }
        value = ReadHexByte(&body_[pos_]);
        pos_ += 2;
        return true;
    }
    bool Text(size_t length, std::string &text, const char *what) {
        if (body_.size() - pos_ < length) return Fail(std::string(what) + " runs past the end of the frame");
        text.assign(body_.begin() + static_cast<std::ptrdiff_t>(pos_),
                    body_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
        pos_ += length;
        return true;
    }
    // A device name such as %DW0010 or %TX00005.
    bool Device() {
        // The field is a two-digit hex length followed by that many characters: 07%DW0010 gives
        // the name %DW0010 and the address 10.
        uint8_t length = 0;
        std::string name;
        if (!Hex(length, "the device name's length") || !Text(length, name, "the device name")) return false;
        // Stored before it is tested, so that a damaged name still shows in the report; devices
        // can therefore hold one entry more than addresses.
        frame_.devices.push_back(name);
        if (name.size() < 4 || name[0] != '%') return Fail("device name " + name + " does not start with %");
        int address = 0;
        for (size_t i = 3; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return Fail("device name " + name + " has no decimal address");
            // The cap keeps the next step within a 32-bit int: 99999999 * 10 + 9 is 999999999.
            address = std::min(address * 10 + (name[i] - '0'), 99999999);
        }
        frame_.addresses.push_back(address);
        return true;
    }
    bool Words(size_t words) {
        for (size_t i = 0; i < words; ++i) {
            std::string word;
            if (!Text(4, word, "the data")) return false;
            if (!std::all_of(word.begin(), word.end(), [](char c) { return IsHexDigit(static_cast<uint8_t>(c)); })) {
                return Fail("data word " + word + " is not four hex digits");
            }
            frame_.data.push_back(word);
        }
        return true;
    }
    bool Value() {
        uint8_t value = 0;
        if (!Hex(value, "the bit's value")) return false;
        // Written back in upper case, so 0a on the wire is kept as 0A; data words stay as they
        // were sent.
        frame_.data.push_back(Hex2(value));
        return true;
    }
    void End() {
        if (pos_ < body_.size()) Fail(std::to_string(body_.size() - pos_) + " bytes more than the frame's fields");
    }
    // Keeps the first problem only, even one that DecodeFrame noted before the body was read, and
    // returns false so that a reader can report and fail in one statement.
    bool Fail(std::string problem) {
        if (frame_.problem.empty()) frame_.problem = std::move(problem);
        return false;
    }

private:
    std::span<const uint8_t> body_;
    DecodedFrame &frame_;
    size_t pos_ = 0;
};

// Expects commandType to be SB or SS, as DecodeFrame has checked, since everything but SB is read
// as bit blocks. A failed read in a request or an ACK ends the walk, because the position of the
// fields after it is no longer known.
void DecodeBody(std::span<const uint8_t> body, DecodedFrame &f) {
    Fields in(body, f);
    const bool words = f.commandType == "SB";
    const bool read = f.command == "r" || f.command == "R";
    if (f.role == FrameRole::kNak) {
        std::string code;
        if (in.Text(4, code, "the error code")) f.nakCode = code;
        in.End();
        return;
    }
    if (f.role == FrameRole::kRequest) {
        uint8_t n = 0;
        if (words) {
            if (!in.Device() || !in.Hex(n, "the word count")) return;
            // Set before the data is read, so a write that is cut short still shows the count it
            // announced.
            f.count = n;
            if (!read && !in.Words(n)) return;
        } else {
            if (!in.Hex(n, "the block count")) return;
            f.count = n;
            for (uint8_t i = 0; i < n; ++i) {
                if (!in.Device()) return;
                if (!read && !in.Value()) return;
            }
        }
        in.End();
        return;
    }
    // ACK: a write's answer carries nothing; a read's the blocks and their data.
    if (!read) {
        in.End();
        return;
    }
    uint8_t blocks = 0, n = 0;
    if (!in.Hex(blocks, "the block count")) return;
    if (words) {
        if (!in.Hex(n, "the byte count")) return;
        // A word is two bytes, sent as four hex digits, so a byte count of 04 means two words. An
        // odd count such as 05 is noted as a problem, yet the walk goes on with the two whole
        // words.
        f.count = n / 2;
        if (n % 2 != 0) in.Fail("an odd byte count " + std::to_string(n) + " for words");
        if (!in.Words(n / 2)) return;
    } else {
        f.count = blocks;
        for (uint8_t i = 0; i < blocks; ++i) {
            if (!in.Hex(n, "the byte count") || !in.Value()) return;
        }
    }
    in.End();
}

}  // namespace

std::string_view FrameRoleName(FrameRole role) {
    switch (role) {
        case FrameRole::kRequest:
            return "request";
        case FrameRole::kAck:
            return "ACK";
        case FrameRole::kNak:
            return "NAK";
        case FrameRole::kNone:
            return "no frame";
    }
    return "?";
}

DecodedFrame DecodeFrame(std::span<const uint8_t> b) {
    DecodedFrame f;
    const size_t n = b.size();
    if (n == 0) {
        f.problem = "no bytes";
        return f;
    }
    f.role = b[0] == kEnq ? FrameRole::kRequest : b[0] == kAck ? FrameRole::kAck : b[0] == kNak ? FrameRole::kNak
                                                                                               : FrameRole::kNone;
    if (f.role == FrameRole::kNone) {
        f.problem = "it does not start with ENQ, ACK or NAK";
        return f;
    }
    const uint8_t endByte = f.role == FrameRole::kRequest ? kEot : kEtx;
    const char *endName = f.role == FrameRole::kRequest ? "EOT" : "ETX";
    // Without an end byte, end equals n and the header below takes in all the bytes, so a frame
    // that was cut off is still decoded as far as it goes.
    const auto endAt = std::find(b.begin() + 1, b.end(), endByte);
    const size_t end = static_cast<size_t>(endAt - b.begin());
    if (endAt == b.end()) {
        f.problem = std::string("cut off: no ") + endName;
    } else if (end + 3 > n) {
        f.problem = "cut off: the check characters are missing";
    } else {
        const bool digits = IsHexDigit(b[end + 1]) && IsHexDigit(b[end + 2]);
        // The check covers the bytes from the start byte to the end byte, both included. The two
        // characters after it must be hex digits before their value is compared.
        const uint8_t expected = BlockCheck(b.first(end + 1));
        f.check = digits && ReadHexByte(&b[end + 1]) == expected ? CheckState::kValid : CheckState::kInvalid;
        if (f.check == CheckState::kInvalid) {
            f.problem = "check characters wrong (got " + std::string(b.begin() + static_cast<std::ptrdiff_t>(end + 1),
                                                                      b.begin() + static_cast<std::ptrdiff_t>(end + 3)) +
                        ", expected " + Hex2(expected) + ")";
        } else if (end + 3 < n) {
            f.problem = std::to_string(n - end - 3) + " bytes after the check characters";
        }
    }
    const size_t header = std::min(end, n);  // the bytes before the end byte
    // Nothing but the start byte lies before the end byte here, so there is no station or command
    // to read.
    if (f.role == FrameRole::kAck && header == 1) {
        f.operation = "write acknowledged";  // the short ACK ETX check
        return f;
    }
    const auto note = [&](std::string problem) {
        if (f.problem.empty()) f.problem = std::move(problem);
    };
    if (header < 3) {
        note("too short to name a station");
        return f;
    }
    if (IsHexDigit(b[1]) && IsHexDigit(b[2])) {
        // Two hex digits, so 1F is station 31. A bad station leaves the field empty but does not
        // stop the decoding, as the command sits at a fixed place.
        f.station = ReadHexByte(&b[1]);
    } else {
        note("the station is not two hex digits");
    }
    if (header < 6) {
        note("too short to name a command");
        return f;
    }
    // Kept in the case it arrived in; only the test below uses the lower-case form, and DecodeBody
    // accepts r and R alike.
    f.command = std::string(1, static_cast<char>(b[3]));
    f.commandType = std::string(b.begin() + 4, b.begin() + 6);
    const uint8_t command = LowerCase(b[3]);
    const bool words = f.commandType == "SB", bits = f.commandType == "SS";
    if ((command != 'r' && command != 'w') || (!words && !bits)) {
        note("unknown command " + host::NameControlCharacters(b.subspan(3, 3)));
        return f;
    }
    f.operation = std::string(bits ? "bit " : "word ") + (command == 'r' ? "read" : "write");
    // The header takes six bytes: the start byte, two for the station, one for the command and two
    // for its type. The body is what remains before the end byte, possibly nothing.
    DecodeBody(b.subspan(6, header - 6), f);
    return f;
}

host::CaptureDirection GuessDirection(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return host::CaptureDirection::kUnknown;
    if (bytes[0] == kEnq) return host::CaptureDirection::kToPlc;
    if (bytes[0] == kAck || bytes[0] == kNak) return host::CaptureDirection::kFromPlc;
    return host::CaptureDirection::kUnknown;
}

std::string DescribeFrame(const DecodedFrame &f) {
    std::string text(FrameRoleName(f.role));
    if (f.station) text += " station " + std::to_string(*f.station);
    if (!f.command.empty()) text += " " + f.command + " " + f.commandType;
    if (!f.operation.empty()) text += " (" + f.operation + ")";
    for (const std::string &device : f.devices) text += " " + device;
    // A count of 0 is printed, as "0 words"; only the -1 of a frame that names no count is left
    // out.
    if (f.count >= 0) {
        const bool words = f.commandType == "SB";
        text += " " + std::to_string(f.count) + (words ? " word" : " block") + (f.count == 1 ? "" : "s");
    }
    if (!f.data.empty()) {
        text += " data";
        for (const std::string &d : f.data) text += " " + d;
    }
    if (!f.nakCode.empty()) text += " error " + f.nakCode;
    text += f.check == CheckState::kValid ? ", check valid" : f.check == CheckState::kInvalid ? ", check invalid" : "";
    if (f.damaged()) text += "; DAMAGED: " + f.problem;
    return text;
}

// The caller must have an object open in json. An unknown station or count is written as null, and
// empty strings and arrays stay in, so a reader finds the same members for each frame; the
// exception is error_code, which appears only when a NAK carried its code.
void WriteFrameMembers(base::JsonWriter &json, const DecodedFrame &f) {
    json.Member("frame", FrameRoleName(f.role));
    json.Key("station");
    if (f.station) json.Int(*f.station);
    else json.Null();
    json.Member("command", f.command).Member("command_type", f.commandType).Member("operation", f.operation);
    json.Key("devices").BeginArray();
    for (const std::string &d : f.devices) json.String(d);
    json.EndArray().Key("addresses").BeginArray();
    for (int a : f.addresses) json.Int(a);
    json.EndArray().Key("count");
    if (f.count >= 0) json.Int(f.count);
    else json.Null();
    json.Key("data").BeginArray();
    for (const std::string &d : f.data) json.String(d);
    json.EndArray();
    if (!f.nakCode.empty()) json.Member("error_code", f.nakCode);
    json.Member("check", f.check == CheckState::kValid     ? "valid"
                         : f.check == CheckState::kInvalid ? "invalid"
                                                           : "missing");
    json.Member("damaged", f.damaged()).Member("problem", f.problem);
}

std::chrono::microseconds CharacterWait(int32_t baud) {
    // As the driver computes its wait between characters: 100000 / baud
    // ms rounded up, 20 ms more when that is below 20, at least 2 ms.
    const int64_t rate = baud > 0 ? baud : 9600;
    // Adding rate - 1 to 100000 before the division rounds it up. At 9600 baud 109599 / 9600 gives
    // 11, and 31 ms with the 20 added; at 4800 the result is 21 and nothing is added. A baud of 0
    // or less counts as 9600.
    int64_t ms = (rate + 99999) / rate;
    if (ms < 20) ms += 20;
    return std::chrono::milliseconds(std::max<int64_t>(ms, 2));
}

}  // namespace cnet::client

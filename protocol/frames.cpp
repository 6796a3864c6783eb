#include "protocol/frames.h"

#include <algorithm>
#include <string_view>

#include "protocol/cnet_text.h"

namespace cnet::protocol {
namespace {

// Appends frame text to a buffer whose size the caller has checked.
class FrameWriter {
public:
    explicit FrameWriter(uint8_t *out) : out_(out) {}

    void Byte(uint8_t b) { out_[pos_++] = b; }
    void Text(std::string_view text) {
        for (char c : text) Byte(static_cast<uint8_t>(c));
    }
    void Hex(uint8_t value) {
        WriteHexByte(out_ + pos_, value);
        pos_ += 2;
    }
    void Address(int32_t address) {  // 0 to 9999, four digits
        Byte(static_cast<uint8_t>('0' + address / 1000));
        Byte(static_cast<uint8_t>('0' + address / 100 % 10));
        Byte(static_cast<uint8_t>('0' + address / 10 % 10));
        Byte(static_cast<uint8_t>('0' + address % 10));
    }
    // EOT and the block check over everything from the ENQ through the EOT.
    uint16_t Finish() {
        Byte(kEot);
        Hex(BlockCheck({out_, pos_}));
        return static_cast<uint16_t>(pos_);
    }

private:
    uint8_t *out_;
    size_t pos_ = 0;
};

// Where an answer names the request it answers, as the request frame does:
// the station at 1-2, the command at 3 and the command type at 4-5.
constexpr size_t kStationPosition = 1;
constexpr size_t kCommandPosition = 3;
constexpr size_t kTypePosition = 4;
constexpr size_t kHeaderEnd = 6;

// Whether the answer, whose ETX is at `etx`, names another station, command
// or command type than `request`: such an answer belongs to another request
// (a late answer, or another station's) and must not be taken for this one.
// Only the header characters that lie before the ETX are compared: the
// short acknowledgement of a write (ACK, ETX, check) holds none of them, and
// a write answer of 5 to 8 bytes only the first ones; what is missing names
// nothing. The station reads as every hex field of an answer does, either
// case, a character that is no hex digit as 0; each of its two characters
// that is present must give the request's digit. The command and the type
// are compared case aside.
bool NamesAnotherRequest(std::span<const uint8_t> answer, size_t etx, uint8_t operation, const RegInfo &request) {
    const size_t held = std::min(etx, kHeaderEnd);
    const auto station = static_cast<uint8_t>(request.station);
    uint8_t expected[kHeaderEnd]{};  // as read from the answer: station digits by value
    expected[kStationPosition] = static_cast<uint8_t>(station >> 4);
    expected[kStationPosition + 1] = static_cast<uint8_t>(station & 0xF);
    expected[kCommandPosition] = operation == core::kRead ? 'r' : 'w';
    expected[kTypePosition] = 's';
    expected[kTypePosition + 1] = request.accessKind == CNET_ACCESS_BIT ? 's' : 'b';
    for (size_t at = kStationPosition; at < held; ++at) {
        const uint8_t seen = at < kCommandPosition ? HexValue(answer[at]) : LowerCase(answer[at]);
        if (seen != expected[at]) return true;
    }
    return false;
}

constexpr bool IsBitAccess(const RegInfo &request) { return request.accessKind == CNET_ACCESS_BIT; }

constexpr size_t WordWriteFrameLength(size_t dataBytes) { return 20 + 2 * dataBytes; }
static_assert(WordWriteFrameLength(kMaxWriteFrameBytes) == kMaxFrame);

}  // namespace

int32_t EncodeRequest(const RegInfo &request, uint8_t operation, std::span<uint8_t, kMaxFrame> out,
                      uint16_t &length) {
    const bool bit = IsBitAccess(request);
    if (bit ? request.count < 1 : (request.count < 2 || request.count % 2 != 0)) return DRV_ERR_LENGTH;
    if (request.regType > kMaxRegType) return DRV_ERR_REG_TYPE;
    const char letter = DeviceLetter(request.regType);

    FrameWriter w(out.data());
    w.Byte(kEnq);
    w.Hex(static_cast<uint8_t>(request.station));

    if (operation != core::kRead && operation != core::kWrite) return DRV_ERR_OPERATION;
    // Only the contact areas are addressed bit by bit on the wire.
    if (bit && request.regType != CNET_AREA_T_CONTACT && request.regType != CNET_AREA_C_CONTACT) {
        return DRV_ERR_REG_TYPE;
    }
    if (bit && operation == core::kRead && request.count != 1) return DRV_ERR_LENGTH;
    // A digit outside the four-digit field would name another register.
    if (request.address < 0 || request.address > kMaxAddress) return DRV_ERR_LENGTH;
    if (!bit && operation == core::kWrite && request.count > kMaxWriteFrameBytes) return DRV_ERR_LENGTH;

    const uint8_t words = static_cast<uint8_t>(request.count / 2);
    if (bit) {
        w.Text(operation == core::kRead ? "rSS0108%" : "wSS0108%");
        w.Byte(static_cast<uint8_t>(letter));
        w.Text("X0");
        w.Address(request.address);
        // A bit write carries one value: whether the first byte has any bit set.
        if (operation == core::kWrite) w.Text(request.data[0] != 0 ? "01" : "00");
    } else if (operation == core::kRead) {
        w.Text("rSB08%");
        w.Byte(static_cast<uint8_t>(letter));
        w.Text("W0");
        w.Address(request.address);
        w.Hex(words);
    } else {
        w.Text("wSB07%");
        w.Byte(static_cast<uint8_t>(letter));
        w.Byte('W');
        w.Address(request.address);
        w.Hex(words);
        for (size_t i = 0; i < request.count; ++i) w.Hex(request.data[i]);
    }
    length = w.Finish();
    return DRV_OK;
}

int32_t CheckResponse(std::span<const uint8_t> answer, uint8_t operation, const RegInfo &request) {
    const size_t n = answer.size();
    if (n < 3 || n > kMaxFrame) return DRV_ERR_RESPONSE;
    if (answer[0] != kAck) return DRV_ERR_RESPONSE;
    const size_t etx = n - 3;
    if (answer[etx] != kEtx) return DRV_ERR_RESPONSE;
    if (BlockCheck(answer.first(etx + 1)) != ReadHexByte(&answer[etx + 1])) return DRV_ERR_RESPONSE;
    // Taking another request's answer would report a write that never
    // happened as done, or another register's data as this one's.
    if (NamesAnotherRequest(answer, etx, operation, request)) return DRV_ERR_RESPONSE;
    if (operation != core::kRead) return DRV_OK;

    // The count at 8-9 and the data it announces must lie before the ETX.
    if (etx < 10) return DRV_ERR_RESPONSE;
    const size_t dataBytes = ReadHexByte(&answer[8]);
    if (10 + 2 * dataBytes > etx) return DRV_ERR_RESPONSE;
    const uint8_t *hex = &answer[10];

    if (IsBitAccess(request)) {
        if (dataBytes != 1) return DRV_ERR_RESPONSE;
        request.data[0] = ReadHexByte(hex);
        return DRV_OK;
    }
    if (dataBytes != request.count) return DRV_ERR_RESPONSE;
    for (size_t j = 0; j < dataBytes; ++j) request.data[j] = ReadHexByte(hex + 2 * j);
    return DRV_OK;
}


int32_t BuildRequestFrame(CommDevice *device) {
    DriverContext &context = *device->driverContext;
    return protocol::EncodeRequest(
        *context.request, context.operation,
        std::span<uint8_t, protocol::kMaxFrame>(context.txBuffer, protocol::kMaxFrame), context.txLength);
}

int32_t CheckResponseFrame(CommDevice *device) {
    const DriverContext &context = *device->driverContext;
    if (context.rxLength > protocol::kMaxFrame) return DRV_ERR_RESPONSE;
    return protocol::CheckResponse({context.rxBuffer, context.rxLength}, context.operation, *context.request);
}

}  // namespace cnet::protocol

#include "protocol/frames.h"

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
// The short acknowledgement of a write: ACK, ETX and the check alone.
constexpr size_t kShortAckEtx = 1;

// Whether the answer, whose ETX is at `etx`, names the station, command and
// command type of `request`: any other answer belongs to another request
// (a late answer, or another station's) and must not be taken for this one.
bool NamesRequest(std::span<const uint8_t> answer, size_t etx, uint8_t operation, const RegInfo &request) {
    if (etx < kHeaderEnd) return false;
    const uint8_t *station = &answer[kStationPosition];
    if (!IsHexDigit(station[0]) || !IsHexDigit(station[1]) ||
        ReadHexByte(station) != static_cast<uint8_t>(request.station)) {
        return false;
    }
    if (LowerCase(answer[kCommandPosition]) != (operation == kRead ? 'r' : 'w')) return false;
    const char type = request.accessKind == CNET_ACCESS_BIT ? 's' : 'b';
    return LowerCase(answer[kTypePosition]) == 's' && LowerCase(answer[kTypePosition + 1]) == type;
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

    if (operation != kRead && operation != kWrite) return DRV_ERR_OPERATION;
    // Only the contact areas are addressed bit by bit on the wire.
    if (bit && request.regType != CNET_AREA_T_CONTACT && request.regType != CNET_AREA_C_CONTACT) {
        return DRV_ERR_REG_TYPE;
    }
    if (bit && operation == kRead && request.count != 1) return DRV_ERR_LENGTH;
    // A digit outside the four-digit field would name another register.
    if (request.address < 0 || request.address > kMaxAddress) return DRV_ERR_LENGTH;
    if (!bit && operation == kWrite && request.count > kMaxWriteFrameBytes) return DRV_ERR_LENGTH;

    const uint8_t words = static_cast<uint8_t>(request.count / 2);
    if (bit) {
        w.Text(operation == kRead ? "rSS0108%" : "wSS0108%");
        w.Byte(static_cast<uint8_t>(letter));
        w.Text("X0");
        w.Address(request.address);
        // A bit write carries one value: whether the first byte has any bit set.
        if (operation == kWrite) w.Text(request.data[0] != 0 ? "01" : "00");
    } else if (operation == kRead) {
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
    if (operation != kRead) {
        // Taking another request's answer would report a write that never
        // happened as done.
        return etx == kShortAckEtx || NamesRequest(answer, etx, operation, request) ? DRV_OK
                                                                                     : DRV_ERR_RESPONSE;
    }
    if (!NamesRequest(answer, etx, operation, request)) return DRV_ERR_RESPONSE;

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

}  // namespace cnet::protocol

namespace cnet {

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

}  // namespace cnet

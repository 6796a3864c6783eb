/*
 * Assembles frames byte by byte: frame_ is empty between frames, and bccLeft_ tells whether the
 * EOT has passed.
 */
#include "sim/request_stream.h"

#include "protocol/cnet_text.h"

namespace cnet::sim {

std::optional<std::vector<uint8_t>> RequestStream::Feed(uint8_t byte) {
    if (byte == protocol::kEnq && bccLeft_ < 0) {
        dropped_ += frame_.size();  // an unfinished frame is given up
        frame_.assign(1, byte);
        return std::nullopt;
    }
    if (frame_.empty()) {
        ++dropped_;
        return std::nullopt;
    }
    frame_.push_back(byte);
    if (bccLeft_ < 0) {
        if (byte == protocol::kEot) bccLeft_ = 2;
        // Checked only up to the EOT, so a returned frame can hold 602 bytes: 600 and the two BCC
        // characters.
        if (frame_.size() > kMaxFrame) {
            dropped_ += frame_.size();
            Reset();
        }
        return std::nullopt;
    }
    if (--bccLeft_ > 0) return std::nullopt;
    std::vector<uint8_t> whole;
    whole.swap(frame_);
    bccLeft_ = -1;
    return whole;
}

}  // namespace cnet::sim

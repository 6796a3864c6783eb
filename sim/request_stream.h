// Cuts whole request frames out of the bytes that arrive on a line: from an
// ENQ through the EOT and the two BCC characters. Noise between frames is
// dropped; an ENQ inside a frame starts a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace cnet::sim {

class RequestStream {
public:
    // Longer than any request frame (a word write of 120 words is 500 bytes).
    static constexpr size_t kMaxFrame = 600;

    // Takes one byte; returns a frame when this byte completed one.
    std::optional<std::vector<uint8_t>> Feed(uint8_t byte);
    void Reset() {
        frame_.clear();
        bccLeft_ = -1;
    }
    uint64_t dropped() const { return dropped_; }  // bytes that belonged to no frame

private:
    std::vector<uint8_t> frame_;
    int bccLeft_ = -1;  // BCC characters still to come after the EOT; -1 before it
    uint64_t dropped_ = 0;
};

}  // namespace cnet::sim

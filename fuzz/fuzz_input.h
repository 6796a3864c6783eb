// Takes typed values from the front of a fuzzer's input; once it runs dry,
// every value is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// Taking a value is the target's own bookkeeping: its comparisons guide
// the fuzzer nowhere, and tracing them cost a twentieth of the time.
#if defined(__clang__)
#define CNET_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define CNET_FUZZ_UNTRACED
#endif

namespace cnet::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    template <typename T>
    CNET_FUZZ_UNTRACED T Take() {
        T value{};
        const size_t n = sizeof(T) < size_ - pos_ ? sizeof(T) : size_ - pos_;
        if (n > 0) std::memcpy(&value, data_ + pos_, n);
        pos_ += n;
        return value;
    }
    // A value in [low, high].
    CNET_FUZZ_UNTRACED int64_t Range(int64_t low, int64_t high) {
        const uint64_t span = static_cast<uint64_t>(high - low) + 1;
        return low + static_cast<int64_t>(Take<uint32_t>() % span);
    }
    CNET_FUZZ_UNTRACED bool Bool() { return Take<uint8_t>() & 1; }
    // Up to `most` bytes, as many as a length byte says.
    CNET_FUZZ_UNTRACED std::span<const uint8_t> Bytes(size_t most) {
        size_t n = Take<uint8_t>();
        if (n > most) n = most;
        if (n > size_ - pos_) n = size_ - pos_;
        const std::span<const uint8_t> bytes(data_ + pos_, n);
        pos_ += n;
        return bytes;
    }
    bool empty() const { return pos_ >= size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace cnet::fuzz

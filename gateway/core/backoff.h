// The wait before trying again after a failure: 500 ms at first, twice
// the last wait after each failure, at most a bound (30 s unless said
// otherwise); a success starts it afresh.
#pragma once

#include <algorithm>
#include <chrono>

namespace cnet::gateway::inline model {

class Backoff {
public:
    static constexpr std::chrono::milliseconds kFirst{500};
    static constexpr std::chrono::milliseconds kLongest{30000};

    explicit Backoff(std::chrono::milliseconds longest = kLongest)
        : longest_(longest), next_(std::min(kFirst, longest)) {}

    // The wait before the next attempt, and the one after it doubled.
    std::chrono::milliseconds Next() {
        const std::chrono::milliseconds wait = next_;
        next_ = std::min(next_ * 2, longest_);
        return wait;
    }
    void Reset() { next_ = std::min(kFirst, longest_); }

private:
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds next_;
};

}  // namespace cnet::gateway::inline model

// How much more time a test gives the other side of a line than a plain
// build on a free machine needs. The programs under test are built like the
// test (AddressSanitizer and ThreadSanitizer make them several times
// slower), and the suite runs beside other work on small machines, where a
// PLC's answer that takes 5 ms on a free core can take a few hundred.
//
// Only timeouts that are not what a test is about go through it: a test of
// late answers keeps its own timeout, with margins of its own.
#pragma once

#include <chrono>
#include <cstdlib>

namespace cnet::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowdown = 5;
#else
inline constexpr int kBuildSlowdown = 1;
#endif

// The build's factor, times CNET_TEST_SLOWDOWN (a whole number, 1 to 20)
// where a slower machine needs more.
inline int Slowdown() {
    static const int factor = [] {
        const char *text = std::getenv("CNET_TEST_SLOWDOWN");
        const int extra = text != nullptr ? std::atoi(text) : 1;
        return kBuildSlowdown * (extra >= 1 && extra <= 20 ? extra : 1);
    }();
    return factor;
}

// A PLC timeout of `ms` on a plain build, as this build and machine need it.
inline int PlcTimeoutMs(int ms) { return ms * Slowdown(); }

inline std::chrono::milliseconds Slow(std::chrono::milliseconds wait) { return wait * Slowdown(); }

}  // namespace cnet::test

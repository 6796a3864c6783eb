/*
 * Gathers bytes going in one direction and prints them as one line once the direction turns, Flush
 * is called or the object is destroyed. Add keeps only the time of a run's first byte, and Flush
 * stamps the line with it.
 */
#include "host/frame_trace.h"

#include "base/calendar_time.h"

#include <ctime>

namespace cnet::host {

std::string NameControlCharacters(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        switch (b) {
            case 0x05:
                text += "<ENQ>";
                break;
            case 0x04:
                text += "<EOT>";
                break;
            case 0x06:
                text += "<ACK>";
                break;
            case 0x15:
                text += "<NAK>";
                break;
            case 0x03:
                text += "<ETX>";
                break;
            default:
                if (b >= 0x20 && b < 0x7F) {
                    text += static_cast<char>(b);
                } else {
                    // A byte such as 0x1B takes six characters plus the terminator, which fits in
                    // eight.
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "<0x%02X>", b);
                    text += hex;
                }
        }
    }
    return text;
}

void FrameTrace::Add(Direction direction, std::span<const uint8_t> bytes,
                     std::chrono::system_clock::time_point when) {
    // Has to come before the run grows, or bytes of both directions would share one line and one
    // arrow.
    if (!run_.empty() && direction != direction_) Flush();
    if (run_.empty()) {
        direction_ = direction;
        started_ = when;
    }
    run_.insert(run_.end(), bytes.begin(), bytes.end());
}

void FrameTrace::Flush() {
    if (run_.empty()) return;
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(started_.time_since_epoch()).count();
    // For 1700000000000042 microseconds, seconds is 1700000000 and the remainder 42 prints as
    // .000042.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    const std::tm local = base::LocalTimeOf(seconds);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::fprintf(out_, "%s.%06lld %s %s\n", stamp, static_cast<long long>(micros % 1000000),
                 direction_ == Direction::kSent ? "->" : "<-", NameControlCharacters(run_).c_str());
    std::fflush(out_);
    // Emptied so that the next Add starts a run with its own time.
    run_.clear();
}

}  // namespace cnet::host

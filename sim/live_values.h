// Registers that change on their own, so that a poll, a deadband or a plot
// can be watched working without a real PLC. Each rule names one word and
// a waveform with its range and period, as a person writes it:
//   [STATION:]ADDRESS=WAVE:LOW..HIGH/PERIOD[,seed=N]
// ADDRESS: a word such as D100, %DW100, M5, TW3 or CW0 (word areas only);
//          without STATION the rule holds for every station played.
// WAVE:    ramp    rises from LOW to HIGH over each PERIOD, then starts again
//          sine    LOW..HIGH, one cycle each PERIOD, starting at the middle
//          walk    a random walk from the middle: each PERIOD a step of up
//                  to a tenth of the range (at least 1) up or down, held
//                  inside the range; reproducible from its seed
//          counter LOW, LOW+1, ... HIGH, LOW, ...: one step each PERIOD
// LOW, HIGH: both 0..65535, or both -32768..32767 (kept as the 16-bit
//          two's complement), LOW below HIGH.
// PERIOD:  a whole number with a unit: ms, s, min or h (1 ms to 24 h).
// seed:    walk only (default: the simulator's seed).
// Examples: "D100=ramp:0..1000/10s", "2:D7=sine:-500..500/2s",
//           "D9=walk:0..100/200ms,seed=7", "CW0=counter:0..65535/1s".
//
// A value is a function of the simulator's clock alone (milliseconds since
// it started, or the virtual clock of a test host), evaluated at each
// request, and never leaves its range. A write from the master to a live
// register is refused with a NAK (error code 000A) and writes nothing, so
// that what a read returns is always the waveform's value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cnet::sim {

class PlcMemory;

enum class Waveform { kRamp, kSine, kWalk, kCounter };

struct LiveRule {
    std::optional<uint8_t> station;  // none: every station
    char area = 'D';                 // word area letter: P M L F D S K T C
    int32_t address = 0;
    Waveform wave = Waveform::kRamp;
    int32_t low = 0, high = 0;
    int64_t periodMs = 1000;
    std::optional<uint32_t> seed;  // walk

    // The rule as it is written, in the syntax above ("D100=ramp:0..1000/10s").
    std::string Format() const;
    // The value at `nowMs` of the simulator's clock, LOW..HIGH (as a word:
    // negative values in two's complement). A walk depends on its history:
    // use LiveValues for it; here it is computed from step 0.
    uint16_t ValueAt(double nowMs, uint32_t defaultSeed = 1) const;
};

// False with a message that shows what was expected.
bool ParseLiveRule(std::string_view text, LiveRule &rule, std::string &error);

// The rules of a simulator, and the walks' state.
class LiveValues {
public:
    explicit LiveValues(uint32_t seed = 1) : seed_(seed) {}

    // A rule for the same station and word replaces the one before.
    void Add(const LiveRule &rule);
    const std::vector<LiveRule> &rules() const { return rules_; }
    bool empty() const { return rules_.empty(); }

    // Whether the word of this station follows a rule.
    bool IsLive(uint8_t station, char area, int32_t address) const;
    // Whether any of `words` words from `address` is live.
    bool AnyLive(uint8_t station, char area, int32_t address, int32_t words) const;
    // Writes the value of every rule of the station at nowMs into its memory.
    void Apply(uint8_t station, PlcMemory &memory, double nowMs);

private:
    struct Walk {
        int64_t step = 0;
        int32_t value = 0;
    };
    int32_t WalkValue(size_t index, int64_t step);

    uint32_t seed_;
    std::vector<LiveRule> rules_;
    std::vector<Walk> walks_;  // one per rule
};

}  // namespace cnet::sim

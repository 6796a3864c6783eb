/*
 * Turns the text of a live rule into a LiveRule, computes its value for a clock time and writes
 * that value into a station's memory. ParseLiveRule splits the text and leaves the address and the
 * period to helpers; Format writes the same syntax back. Ramp, sine and counter follow from the
 * time alone, while a walk needs the steps before it, so LiveValues keeps a Walk for each rule at
 * the same index. Apply moves the walks on as it writes.
 */
#include "sim/live_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <numbers>

#include "sim/plc_memory.h"

namespace cnet::sim {
namespace {

// 86,400,000 ms. With a range of at most 65536 values the ramp's product stays below 5.7e12, well
// inside 64 bits.
constexpr int64_t kMaxPeriodMs = int64_t{24} * 3600 * 1000;

struct WaveName {
    Waveform wave;
    std::string_view name;
};
// Read in both directions, by ParseLiveRule and by NameOf, so a waveform without an entry could
// not be parsed and would be written as "?".
constexpr WaveName kWaves[] = {
    {Waveform::kRamp, "ramp"}, {Waveform::kSine, "sine"}, {Waveform::kWalk, "walk"}, {Waveform::kCounter, "counter"}};

std::string_view NameOf(Waveform wave) {
    for (const WaveName &w : kWaves) {
        if (w.wave == wave) return w.name;
    }
    return "?";
}

// The whole text must be one number: "12x", "+5", an empty text and a value beyond 64 bits all
// fail. A minus sign is accepted, so callers check the lower bound themselves.
bool Number(std::string_view text, int64_t &value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// A mix of the seed and the step into 64 bits that look random (splitmix64).
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Rounds toward LOW when the range has no exact middle: 0..65535 gives 32767, -500..500 gives 0.
int32_t Middle(const LiveRule &r) { return r.low + (r.high - r.low) / 2; }

// The walk's value after `step` from the one before it.
int32_t WalkStep(const LiveRule &r, uint32_t seed, int64_t step, int32_t before) {
    const int64_t reach = std::max<int64_t>(1, (int64_t{r.high} - r.low) / 10);
    // The draw depends only on the seed and the step number, so a walk can be computed again from
    // the start with the same result.
    const uint64_t draw = Mix((uint64_t{seed} << 32) ^ static_cast<uint64_t>(step));
    // The remainder is 0 to 2 * reach, and subtracting reach centres it. For 0..100 reach is 10,
    // the remainder 0 to 20 and the step -10 to 10; for 0..5 the tenth would be 0, so reach is 1.
    const int64_t delta = static_cast<int64_t>(draw % static_cast<uint64_t>(2 * reach + 1)) - reach;
    return static_cast<int32_t>(std::clamp<int64_t>(before + delta, r.low, r.high));
}

// A clock before zero counts as zero, so the remainders and step numbers taken from it are never
// negative.
int64_t WholeMs(double nowMs) { return nowMs <= 0 ? 0 : static_cast<int64_t>(nowMs); }

// Picks the largest unit that divides the period without a rest, so no precision is lost: 90000
// becomes "90s", 1500 stays "1500ms".
std::string PeriodText(int64_t ms) {
    if (ms % 3'600'000 == 0) return std::to_string(ms / 3'600'000) + "h";
    if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + "min";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

bool ParseWordAddress(std::string_view text, char &area, int32_t &address, std::string &error) {
    const std::string given(text);
    std::string_view t = text;
    if (!t.empty() && t[0] == '%') t.remove_prefix(1);
    if (t.empty()) {
        error = "expected a word address such as D100 before '='";
        return false;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    t.remove_prefix(1);
    const bool w = !t.empty() && (t[0] == 'W' || t[0] == 'w');
    if (w) t.remove_prefix(1);
    // The W is optional for most areas, so D100 and DW100 are the same word, but required for T
    // and C: TW3 passes, T3 is refused.
    if (!PlcMemory::IsWordArea(letter) || ((letter == 'T' || letter == 'C') && !w)) {
        error = "'" + given + "' is no word address (expected P, M, L, F, D, S or K, or TW or CW, and a number, "
                "such as D100)";
        return false;
    }
    int64_t number = 0;
    if (!Number(t, number) || number < 0 || number >= PlcMemory::kAddresses) {
        error = "'" + given + "': the address must be a number 0 to 9999";
        return false;
    }
    area = letter;
    address = static_cast<int32_t>(number);
    return true;
}

bool ParsePeriod(std::string_view text, int64_t &ms, std::string &error) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string_view unit = text.substr(digits);
    int64_t count = 0;
    int64_t scale = 0;
    if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "min") scale = 60'000;
    else if (unit == "h") scale = 3'600'000;
    // The count is limited before it is multiplied, so the product cannot overflow: at most
    // 86,400,000 * 3,600,000. A text such as 25h passes here and is refused by the check on the
    // product.
    if (digits == 0 || scale == 0 || !Number(text.substr(0, digits), count) || count > kMaxPeriodMs) {
        error = "period '" + std::string(text) + "': expected a whole number and a unit, ms, s, min or h, such as 10s";
        return false;
    }
    ms = count * scale;
    if (ms < 1 || ms > kMaxPeriodMs) {
        error = "period '" + std::string(text) + "': must be 1 ms to 24 h";
        return false;
    }
    return true;
}

}  // namespace

std::string LiveRule::Format() const {
    std::string text;
    if (station) text += std::to_string(*station) + ":";
    text += area;
    // ParseWordAddress refuses T and C without the W, so the text could not be read back without
    // it.
    if (area == 'T' || area == 'C') text += 'W';
    text += std::to_string(address) + "=" + std::string(NameOf(wave)) + ":" + std::to_string(low) + ".." +
            std::to_string(high) + "/" + PeriodText(periodMs);
    if (seed) text += ",seed=" + std::to_string(*seed);
    return text;
}

uint16_t LiveRule::ValueAt(double nowMs, uint32_t defaultSeed) const {
    const int64_t t = WholeMs(nowMs);
    const int64_t span = int64_t{high} - low;
    int64_t value = low;
    switch (wave) {
        // Multiplying before dividing keeps the fraction. For 0..1000/10s, 5000 ms gives 5000 *
        // 1001 / 10000 = 500, 9999 ms gives 1000, and 10000 ms starts again at 0.
        case Waveform::kRamp:
            // span + 1 steps of equal length over each period.
            value = low + (t % periodMs) * (span + 1) / periodMs;
            break;
        case Waveform::kSine: {
            const double phase = static_cast<double>(t % periodMs) / static_cast<double>(periodMs);
            // Moves the sine from -1..1 to 0..1. For -500..500/2s the value is 0 at 0 ms, 500 at
            // 500 ms and -500 at 1500 ms.
            const double level = (1 + std::sin(2 * std::numbers::pi * phase)) / 2;
            value = low + std::llround(static_cast<double>(span) * level);
            break;
        }
        case Waveform::kWalk: {
            const uint32_t s = seed.value_or(defaultSeed);
            int32_t v = Middle(*this);
            // Steps count from 1, as in WalkValue, so both reach the same value for the same seed.
            // The cost grows with the time since the start.
            for (int64_t step = 1; step <= t / periodMs; ++step) v = WalkStep(*this, s, step, v);
            value = v;
            break;
        }
        case Waveform::kCounter:
            // HIGH is part of the cycle, hence span + 1: 5..7 gives 5, 6, 7, 5.
            value = low + (t / periodMs) % (span + 1);
            break;
    }
    value = std::clamp<int64_t>(value, low, high);
    return static_cast<uint16_t>(value);
}

// Fills a local rule and copies it out at the very end, so a failed parse leaves the caller's rule
// as it was.
bool ParseLiveRule(std::string_view text, LiveRule &rule, std::string &error) {
    const std::string given(text);
    const auto fail = [&](const std::string &why) {
        error = "'" + given + "': " + why + " (expected [STATION:]ADDRESS=WAVE:LOW..HIGH/PERIOD, such as "
                "D100=ramp:0..1000/10s)";
        return false;
    };
    LiveRule r;
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) return fail("no '='");
    std::string_view target = text.substr(0, equals);
    std::string_view rest = text.substr(equals + 1);

    if (const size_t colon = target.find(':'); colon != std::string_view::npos) {
        int64_t station = 0;
        if (!Number(target.substr(0, colon), station) || station < 0 || station > 255) {
            return fail("station '" + std::string(target.substr(0, colon)) + "' is not 0 to 255");
        }
        r.station = static_cast<uint8_t>(station);
        target = target.substr(colon + 1);
    }
    std::string why;
    if (!ParseWordAddress(target, r.area, r.address, why)) return fail(why);

    const size_t colon = rest.find(':');
    // Without a colon this takes all of the rest, so a misspelt waveform is reported before a
    // missing range.
    const std::string_view wave = rest.substr(0, colon);
    bool known = false;
    for (const WaveName &w : kWaves) {
        if (w.name == wave) {
            r.wave = w.wave;
            known = true;
        }
    }
    if (!known) return fail("unknown waveform '" + std::string(wave) + "' (expected ramp, sine, walk or counter)");
    if (colon == std::string_view::npos) return fail("no range after the waveform");
    rest = rest.substr(colon + 1);

    std::string_view options;
    if (const size_t comma = rest.find(','); comma != std::string_view::npos) {
        options = rest.substr(comma + 1);
        rest = rest.substr(0, comma);
    }
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return fail("no period: add /PERIOD, such as /10s");
    const std::string_view range = rest.substr(0, slash);
    const size_t dots = range.find("..");
    int64_t low = 0, high = 0;
    if (dots == std::string_view::npos || !Number(range.substr(0, dots), low) ||
        !Number(range.substr(dots + 2), high)) {
        return fail("range '" + std::string(range) + "': expected LOW..HIGH, such as 0..1000");
    }
    // Both ends must fit the same reading of a word: -1..40000 fits neither, because -1 needs the
    // signed one and 40000 the unsigned one.
    const bool unsignedRange = low >= 0 && high <= 65535;
    const bool signedRange = low >= -32768 && high <= 32767;
    if (!unsignedRange && !signedRange) {
        return fail("range " + std::string(range) + " does not fit a word: both ends 0..65535 or both -32768..32767");
    }
    if (low >= high) return fail("range " + std::string(range) + ": LOW must be below HIGH");
    r.low = static_cast<int32_t>(low);
    r.high = static_cast<int32_t>(high);
    if (!ParsePeriod(rest.substr(slash + 1), r.periodMs, why)) return fail(why);

    while (!options.empty()) {
        const size_t comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
        int64_t seed = 0;
        // substr(5) is reached only after the prefix matched, so it never starts past the end. If
        // seed= is given twice, the last one counts.
        if (option.rfind("seed=", 0) != 0 || !Number(option.substr(5), seed) || seed < 0 || seed > UINT32_MAX) {
            return fail("option '" + std::string(option) + "': expected seed=N (0 to 4294967295)");
        }
        if (r.wave != Waveform::kWalk) return fail("seed= is for walk only");
        r.seed = static_cast<uint32_t>(seed);
    }
    rule = r;
    return true;
}

// A replaced rule keeps its place in the list, and its walk starts again from the middle. A rule
// for every station and one for a single station count as different, so both can stand for the
// same word.
void LiveValues::Add(const LiveRule &rule) {
    for (size_t i = 0; i < rules_.size(); ++i) {
        if (rules_[i].station == rule.station && rules_[i].area == rule.area && rules_[i].address == rule.address) {
            rules_[i] = rule;
            walks_[i] = {0, Middle(rule)};
            return;
        }
    }
    rules_.push_back(rule);
    walks_.push_back({0, Middle(rule)});
}

bool LiveValues::IsLive(uint8_t station, char area, int32_t address) const {
    return AnyLive(station, area, address, 1);
}

// The range excludes its end: address 100 with 3 words covers 100 to 102, and 0 words match
// nothing.
bool LiveValues::AnyLive(uint8_t station, char area, int32_t address, int32_t words) const {
    return std::any_of(rules_.begin(), rules_.end(), [&](const LiveRule &r) {
        return (!r.station || *r.station == station) && r.area == area && r.address >= address &&
               r.address < address + words;
    });
}

// Runs only the steps since the last call: from step 3 to step 8 it draws five times. A rule for
// every station has a single walk, so stations served within the same period get the same value.
int32_t LiveValues::WalkValue(size_t index, int64_t step) {
    const LiveRule &r = rules_[index];
    Walk &walk = walks_[index];
    if (step < walk.step) walk = {0, Middle(r)};  // a clock that went back: from the start again
    const uint32_t seed = r.seed.value_or(seed_);
    while (walk.step < step) {
        ++walk.step;
        walk.value = WalkStep(r, seed, walk.step, walk.value);
    }
    return walk.value;
}

void LiveValues::Apply(uint8_t station, PlcMemory &memory, double nowMs) {
    // A rule for this station comes after (and wins over) one for every station.
    for (const bool own : {false, true}) {
        for (size_t i = 0; i < rules_.size(); ++i) {
            const LiveRule &r = rules_[i];
            // The first pass takes the rules without a station, the second those for exactly this
            // one. With D7=... and 2:D7=..., station 2 ends with the value of its own rule.
            if (r.station.has_value() != own || (own && *r.station != station)) continue;
            const uint16_t value = r.wave == Waveform::kWalk
                                       ? static_cast<uint16_t>(WalkValue(i, WholeMs(nowMs) / r.periodMs))
                                       : r.ValueAt(nowMs, seed_);
            memory.SetWord(r.area, r.address, value);
        }
    }
}

}  // namespace cnet::sim

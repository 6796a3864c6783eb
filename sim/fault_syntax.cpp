#include "sim/fault_syntax.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace cnet::sim {
namespace {

constexpr uint32_t kDefaultPauseMs = 500;
// Pauses longer than a minute test nothing a shorter one does not.
constexpr uint32_t kMaxPauseMs = 60000;

bool ParseCount(std::string_view text, uint32_t &value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Digits, then optionally a point and digits: "0.25", "1", ".5". No sign,
// exponent or hex form.
bool IsPlainDecimal(std::string_view text) {
    bool digits = false, point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

bool ParseRate(std::string_view text, double &value) {
    if (!IsPlainDecimal(text)) return false;
    const std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(value) && value >= 0 && value <= 1;
}

}  // namespace

std::string FaultRuleKinds() {
    std::string kinds;
    for (size_t k = 0; k < kFaultKinds; ++k) {
        kinds += (k == 0 ? "" : ", ") + std::string(FaultName(static_cast<FaultKind>(k)));
    }
    return kinds;
}

bool ParseFaultRule(std::string_view text, FaultRule &rule, std::string &error) {
    const std::string usage =
        "expected KIND:every=N, KIND:from=N or KIND:rate=P (a decimal 0 to 1), optionally ,ms=N (0 to 60000); "
        "KIND is one of " +
        FaultRuleKinds();
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        error = "fault '" + std::string(text) + "': " + usage;
        return false;
    }
    const std::string_view kindName = text.substr(0, colon);
    FaultRule parsed;
    parsed.delayMs = kDefaultPauseMs;
    bool known = false;
    for (size_t k = 0; k < kFaultKinds; ++k) {
        if (FaultName(static_cast<FaultKind>(k)) == kindName) {
            parsed.kind = static_cast<FaultKind>(k);
            known = true;
        }
    }
    if (!known) {
        error = "fault '" + std::string(text) + "': unknown kind '" + std::string(kindName) + "'; " + usage;
        return false;
    }

    bool haveRule = false;
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        bool ok = eq != std::string_view::npos;
        if (key == "every" || key == "from") {
            ok = ok && !haveRule && ParseCount(value, parsed.n) && parsed.n > 0;
            parsed.trigger = key == "every" ? FaultTrigger::kEveryNth : FaultTrigger::kFromRequest;
            haveRule = true;
        } else if (key == "rate") {
            double rate = 0;
            ok = ok && !haveRule && ParseRate(value, rate);
            parsed.trigger = FaultTrigger::kRandom;
            parsed.percent = rate * 100;
            haveRule = true;
        } else if (key == "ms") {
            ok = ok && ParseCount(value, parsed.delayMs) && parsed.delayMs <= kMaxPauseMs;
        } else {
            ok = false;
        }
        if (!ok) {
            error = "fault '" + std::string(text) + "': cannot read '" + std::string(item) + "'; " + usage;
            return false;
        }
    }
    if (!haveRule) {
        error = "fault '" + std::string(text) + "': no rule given; " + usage;
        return false;
    }
    rule = parsed;
    return true;
}

}  // namespace cnet::sim

#include "sim/fault_syntax.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace cnet::sim {
namespace {

constexpr uint32_t kDefaultPauseMs = 500;

bool ParseCount(std::string_view text, uint32_t &value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseRate(std::string_view text, double &value) {
    // from_chars for double is there, but keep to a plain, locale-free form.
    const std::string copy(text);
    char *end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    return !copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(value) && value >= 0 &&
           value <= 1;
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
        "expected KIND:every=N, KIND:from=N or KIND:rate=P (0 to 1), optionally ,ms=N; KIND is one of " +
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
            ok = ok && ParseCount(value, parsed.delayMs);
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

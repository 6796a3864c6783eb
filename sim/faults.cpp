#include "sim/faults.h"

namespace cnet::sim {

std::string_view FaultName(FaultKind kind) {
    // The names a person writes on a command line, in the order of the kinds.
    constexpr std::string_view kNames[kFaultKinds] = {
        "no-answer", "delay", "nak", "bad-bcc", "bad-digit", "garbage", "split", "truncated", "late"};
    const auto index = static_cast<size_t>(kind);
    return index < kFaultKinds ? kNames[index] : "unknown";
}

const FaultRule *FaultPlan::Next() {
    ++requests_;
    const FaultRule *chosen = nullptr;
    for (const FaultRule &rule : rules_) {
        bool fires = false;
        switch (rule.trigger) {
            case FaultTrigger::kEveryNth:
                fires = rule.n != 0 && requests_ % rule.n == 0;
                break;
            case FaultTrigger::kFromRequest:
                fires = requests_ >= rule.n;
                break;
            case FaultTrigger::kRandom:
                // Every random rule draws on every request, so one rule's
                // outcome never shifts another's sequence.
                fires = std::uniform_real_distribution<double>(0, 100)(random_) < rule.percent;
                break;
        }
        if (fires && chosen == nullptr) chosen = &rule;
    }
    if (chosen != nullptr) ++counts_[static_cast<size_t>(chosen->kind)];
    return chosen;
}

}  // namespace cnet::sim

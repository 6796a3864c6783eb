// Faults on the line, described as data: which fault, and by which rule a
// request is chosen for it.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace cnet::sim {

enum class FaultKind : uint8_t {
    kNoAnswer,       // the request is lost: not carried out, not answered
    kDelay,          // the answer comes after delayMs
    kNak,            // refused with ErrorCode::kInjected, not carried out
    kBadBcc,         // the answer's block check is wrong
    kBadDigit,       // one character of the answer is changed, the BCC is not
    kGarbageBefore,  // noise bytes come before the answer
    kSplit,          // the answer comes in two parts with delayMs between them
    kTruncated,      // the answer stops halfway
    kLate,           // no answer now; it arrives during the next request
};
inline constexpr size_t kFaultKinds = 9;

// "no-answer", "delay", ...: how fault rules name the kind.
std::string_view FaultName(FaultKind kind);

enum class FaultTrigger : uint8_t {
    kEveryNth,     // requests n, 2n, 3n, ...
    kFromRequest,  // request n and every one after it
    kRandom,       // each request with probability percent / 100, from a seed
};

struct FaultRule {
    FaultKind kind = FaultKind::kNoAnswer;
    FaultTrigger trigger = FaultTrigger::kEveryNth;
    uint32_t n = 1;        // kEveryNth, kFromRequest (requests count from 1)
    double percent = 0;    // kRandom
    uint32_t delayMs = 0;  // kDelay, kSplit
};

// Picks the fault, if any, for each request in turn: the first rule that
// fires counts. Random rules draw from one seeded generator, so a run can be
// repeated exactly.
class FaultPlan {
public:
    explicit FaultPlan(uint32_t seed = 1) : random_(seed) {}

    void Add(const FaultRule &rule) { rules_.push_back(rule); }
    void Clear() { rules_.clear(); }
    // No rules, no requests counted, the generator at `seed`: as new.
    void Reset(uint32_t seed = 1) {
        rules_.clear();
        random_.seed(seed);
        requests_ = 0;
        counts_ = {};
    }
    bool empty() const { return rules_.empty(); }

    // The rule that applies to the next request, or nullptr.
    const FaultRule *Next();

    uint64_t requests() const { return requests_; }
    uint64_t Count(FaultKind kind) const { return counts_[static_cast<size_t>(kind)]; }

private:
    std::vector<FaultRule> rules_;
    std::mt19937 random_;
    uint64_t requests_ = 0;
    std::array<uint64_t, kFaultKinds> counts_{};
};

}  // namespace cnet::sim

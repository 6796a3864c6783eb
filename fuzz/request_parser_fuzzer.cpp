// The simulator's side of the line: whatever a host sends, the parser and
// the simulator answer with a well-formed frame or not at all, under every
// fault kind; a fault changes only what a fault of its kind may change.
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "protocol/cnet_text.h"
#include "sim/request_parser.h"
#include "sim/request_stream.h"
#include "sim/simulator.h"

namespace {

using cnet::sim::FaultKind;

bool IsWellFormed(const std::vector<uint8_t> &answer) {
    using namespace cnet::protocol;
    const size_t n = answer.size();
    return n >= 4 && (answer[0] == kAck || answer[0] == kNak) && answer[n - 3] == kEtx &&
           BlockCheck(std::span(answer).first(n - 2)) == ReadHexByte(&answer[n - 2]);
}

// What a reply may be under the fault that was injected, if any.
void CheckReply(const cnet::sim::Reply &reply, const cnet::sim::FaultRule *fault, uint64_t injectedBefore,
                const cnet::sim::FaultPlan &plan) {
    const std::vector<uint8_t> bytes = reply.Bytes();
    const bool injected = fault != nullptr && plan.Count(fault->kind) > injectedBefore;
    if (!injected) {
        if (!reply.empty()) FUZZ_CHECK(IsWellFormed(bytes));
        return;
    }
    switch (fault->kind) {
        case FaultKind::kNoAnswer:
        case FaultKind::kLate:
            FUZZ_CHECK(reply.empty());
            break;
        case FaultKind::kDelay:
            FUZZ_CHECK(reply.segments.size() == 1 && reply.segments[0].delayMs == fault->delayMs);
            FUZZ_CHECK(IsWellFormed(bytes));
            break;
        case FaultKind::kNak:
            FUZZ_CHECK(IsWellFormed(bytes) && bytes[0] == cnet::protocol::kNak);
            break;
        case FaultKind::kSplit:
            FUZZ_CHECK(reply.segments.size() == 2 && IsWellFormed(bytes));
            break;
        case FaultKind::kBadBcc:
        case FaultKind::kBadDigit:
        case FaultKind::kTruncated:
            FUZZ_CHECK(!IsWellFormed(bytes) || fault->kind == FaultKind::kBadDigit);
            break;
        case FaultKind::kGarbageBefore:
            FUZZ_CHECK(bytes.size() > 3 && !IsWellFormed(bytes));
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cnet::fuzz::FuzzInput in(data, size);
    // The first bytes choose a fault; the rest is what the host sent.
    const auto kind = static_cast<FaultKind>(in.Take<uint8_t>() % (cnet::sim::kFaultKinds + 1));
    const uint32_t every = 1 + in.Take<uint8_t>() % 3;
    const size_t skip = std::min<size_t>(size, 2);
    const std::span<const uint8_t> bytes(data + skip, size - skip);
    cnet::sim::ParseRequest(bytes);

    static cnet::sim::Simulator *simulator = [] {
        auto *s = new cnet::sim::Simulator();
        s->AddStation(0);
        s->AddStation(1);
        return s;
    }();
    // A fresh plan each input, so that a run can be repeated.
    cnet::sim::FaultPlan &plan = simulator->faults();
    plan.Reset();
    cnet::sim::FaultRule rule{kind, cnet::sim::FaultTrigger::kEveryNth, every, 0, 7};
    if (static_cast<size_t>(kind) < cnet::sim::kFaultKinds) plan.Add(rule);
    const cnet::sim::FaultRule *fault = plan.empty() ? nullptr : &rule;

    bool held = false;  // a late fault holds an answer for the next reply
    const auto respond = [&](std::span<const uint8_t> frame) {
        const uint64_t before = fault != nullptr ? plan.Count(kind) : 0;
        cnet::sim::Reply reply = simulator->Respond(frame);
        if (held) {
            // The held answer comes first, whole, at once.
            FUZZ_CHECK(!reply.segments.empty() && reply.segments[0].delayMs == 0);
            FUZZ_CHECK(IsWellFormed(reply.segments[0].bytes));
            reply.segments.erase(reply.segments.begin());
        }
        CheckReply(reply, fault, before, plan);
        held = kind == FaultKind::kLate && plan.Count(kind) > before;
    };
    respond(bytes);

    // The same bytes as a stream: every frame cut out is answered properly.
    cnet::sim::RequestStream stream;
    for (uint8_t b : bytes) {
        if (auto frame = stream.Feed(b)) {
            FUZZ_CHECK(frame->size() <= cnet::sim::RequestStream::kMaxFrame + 2);
            respond(*frame);
        }
    }
    // What a late fault held back is let out, so the next input starts clean.
    plan.Reset();
    simulator->Respond({});
    return 0;
}

// Fault rules as a person writes them on a command line:
//   KIND:RULE[,ms=N]
// KIND: no-answer, delay, nak, bad-bcc, bad-digit, garbage, split,
//       truncated, late
// RULE: every=N (requests N, 2N, ...), from=N (request N on), rate=P
//       (each request with probability P, 0 to 1)
// ms:   the pause of delay and split (default 500)
// Examples: "no-answer:every=10", "nak:rate=0.05", "split:every=3,ms=80".
#pragma once

#include <string>
#include <string_view>

#include "sim/faults.h"

namespace cnet::sim {

// False with a message that shows what was expected.
bool ParseFaultRule(std::string_view text, FaultRule &rule, std::string &error);

// The KIND names, for help texts.
std::string FaultRuleKinds();

}  // namespace cnet::sim

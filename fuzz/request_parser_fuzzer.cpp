// The simulator's side of the line: whatever a host sends, the parser and
// the simulator answer with a well-formed frame or not at all.
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "protocol/cnet_text.h"
#include "sim/request_parser.h"
#include "sim/request_stream.h"
#include "sim/simulator.h"

namespace {

void CheckAnswer(const std::vector<uint8_t> &answer) {
    using namespace cnet::protocol;
    const size_t n = answer.size();
    FUZZ_CHECK(n >= 4);
    FUZZ_CHECK(answer[0] == kAck || answer[0] == kNak);
    FUZZ_CHECK(answer[n - 3] == kEtx);
    FUZZ_CHECK(BlockCheck(std::span(answer).first(n - 2)) == ReadHexByte(&answer[n - 2]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    cnet::sim::ParseRequest(bytes);

    cnet::sim::Simulator simulator;
    simulator.AddStation(0);
    simulator.AddStation(1);
    const cnet::sim::Reply whole = simulator.Respond(bytes);
    if (!whole.empty()) CheckAnswer(whole.Bytes());

    // The same bytes as a stream: every frame cut out is answered properly.
    cnet::sim::RequestStream stream;
    for (uint8_t b : bytes) {
        if (auto frame = stream.Feed(b)) {
            FUZZ_CHECK(frame->size() <= cnet::sim::RequestStream::kMaxFrame + 2);
            const cnet::sim::Reply reply = simulator.Respond(*frame);
            if (!reply.empty()) CheckAnswer(reply.Bytes());
        }
    }
    return 0;
}

// The command-line parsers of the tools: any text is a value or a clear
// refusal (UsageError), never a crash or another failure.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "sim/fault_syntax.h"
#include "sim/snapshot.h"
#include "client/plc_address.h"
#include "client/value_codec.h"
#include "tools/common/option_values.h"

using namespace cnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    try {
        switch (selector % 5) {
            case 0: {
                const tools::PlcAddress a = tools::ParseAddress(text);
                FUZZ_CHECK(a.number >= 0 && a.number <= 9999 && a.bit >= 0 && a.bit <= 15);
                FUZZ_CHECK(tools::ParseAddress(a.Format()).Format() == a.Format());
                break;
            }
            case 1: {
                const auto type = static_cast<tools::ValueType>((selector / 5) % 7);
                const auto order =
                    selector & 0x80 ? tools::WordOrder::kLowFirst : tools::WordOrder::kHighFirst;
                const auto words = tools::EncodeValue(type, text, order);
                FUZZ_CHECK(!words.empty());
                tools::DecodeValue(type, words.data(), words.size(), order);
                break;
            }
            case 2: {
                sim::FaultRule rule;
                std::string error;
                if (!sim::ParseFaultRule(text, rule, error)) FUZZ_CHECK(!error.empty());
                break;
            }
            case 3:
                tools::ParseInteger(text, -100000, 100000, "value", (selector & 0x80) != 0);
                break;
            case 4: {
                sim::Simulator simulator;
                std::string error;
                if (sim::LoadSnapshot(simulator, text, error)) {
                    // What loads saves and loads again to the same.
                    const std::string saved = sim::SaveSnapshot(simulator);
                    sim::Simulator again;
                    FUZZ_CHECK(sim::LoadSnapshot(again, saved, error));
                    FUZZ_CHECK(sim::SaveSnapshot(again) == saved);
                }
                break;
            }
        }
    } catch (const tools::UsageError &) {
        // A refusal with a message: what the parsers are for.
    }
    return 0;
}

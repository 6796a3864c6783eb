// The tools' parsers of what a user types: any text is a value or a clear
// refusal (UsageError), never a crash or another failure; what is accepted
// prints back to the same, and every value a read shows, as a value or in
// its hex column, parses back to the words it came from.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "client/output.h"
#include "client/plc_address.h"
#include "client/value_codec.h"
#include "fuzz/fuzz_check.h"
#include "sim/fault_syntax.h"
#include "sim/live_values.h"
#include "sim/snapshot.h"
#include "base/json_check.h"
#include "base/option_values.h"
#include "host/line_options.h"

using namespace cnet;

namespace {

// Words to a shown value and back: the same words.
void RoundTrip(client::ValueType type, client::WordOrder order, const uint8_t *data, size_t size) {
    uint16_t words[2] = {};
    std::memcpy(words, data, std::min(size, sizeof words));
    const int per = client::WordsPerValue(type);
    const client::DecodedValue shown = client::DecodeValue(type, words, static_cast<size_t>(per), order);
    // The hex column writes back as the bit pattern, whatever the value.
    const auto pattern = client::EncodeValue(type, shown.hex, order);
    FUZZ_CHECK(pattern.size() == static_cast<size_t>(per));
    for (int i = 0; i < per; ++i) FUZZ_CHECK(pattern[i] == words[i]);
    if (type == client::ValueType::kF32) {
        uint32_t bits = order == client::WordOrder::kHighFirst ? (uint32_t{words[0]} << 16 | words[1])
                                                              : (uint32_t{words[1]} << 16 | words[0]);
        const uint32_t exponent = bits >> 23 & 0xFF;
        if (exponent == 0xFF) return;  // NaN and infinity are shown but cannot be written
    }
    const auto back = client::EncodeValue(type, shown.text, order);
    FUZZ_CHECK(back.size() == static_cast<size_t>(per));
    for (int i = 0; i < per; ++i) FUZZ_CHECK(back[i] == words[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    try {
        switch (selector % 9) {
            case 0: {
                const client::PlcAddress a = client::ParseAddress(text);
                FUZZ_CHECK(a.number >= 0 && a.number <= 9999 && a.bit >= 0 && a.bit <= 15);
                FUZZ_CHECK(client::ParseAddress(a.Format()).Format() == a.Format());
                break;
            }
            case 1: {
                const auto type = static_cast<client::ValueType>((selector / 9) % 7);
                const auto order = selector & 0x80 ? client::WordOrder::kLowFirst : client::WordOrder::kHighFirst;
                const auto words = client::EncodeValue(type, text, order);
                FUZZ_CHECK(!words.empty());
                client::DecodeValue(type, words.data(), words.size(), order);
                break;
            }
            case 2: {
                sim::FaultRule rule;
                std::string error;
                if (!sim::ParseFaultRule(text, rule, error)) FUZZ_CHECK(!error.empty());
                else FUZZ_CHECK(rule.delayMs <= 60000 && rule.percent >= 0 && rule.percent <= 100);
                // The same text as a live value's rule: refused with words, or
                // written back to itself and never out of its range.
                sim::LiveRule live;
                if (!sim::ParseLiveRule(text, live, error)) {
                    FUZZ_CHECK(!error.empty());
                    break;
                }
                sim::LiveRule again;
                FUZZ_CHECK(sim::ParseLiveRule(live.Format(), again, error) && again.Format() == live.Format());
                for (const double at : {0.0, 1.0, 999.5, 7777.0}) {
                    const uint16_t word = live.ValueAt(at);
                    const int value = live.low < 0 ? static_cast<int16_t>(word) : word;
                    FUZZ_CHECK(value >= live.low && value <= live.high);
                }
                break;
            }
            case 3:
                base::ParseInteger(text, -100000, 100000, "value", (selector & 0x80) != 0);
                break;
            case 4: {
                sim::Simulator simulator;
                std::string error;
                // A fault in JSON is placed inside the text, or just past it.
                if (const std::string fault = base::JsonSyntaxError(text); !fault.empty()) {
                    const base::TextPosition end = base::PositionOf(text, text.size());
                    FUZZ_CHECK(std::stoul(fault) <= end.line);
                }
                if (sim::LoadSnapshot(simulator, text, error)) {
                    // What loads saves and loads again to the same.
                    const std::string saved = sim::SaveSnapshot(simulator);
                    sim::Simulator again;
                    FUZZ_CHECK(sim::LoadSnapshot(again, saved, error));
                    FUZZ_CHECK(sim::SaveSnapshot(again) == saved);
                }
                break;
            }
            case 5: {
                const auto stations = base::ParseStations(text);
                FUZZ_CHECK(!stations.empty() && stations.size() <= 256);
                break;
            }
            case 6: {
                // The names of types, orders, formats, parities and bits.
                const std::string_view t = text;
                switch ((selector / 9) % 5) {
                    case 0:
                        FUZZ_CHECK(client::ValueTypeName(client::ParseValueType(t)) == t);
                        break;
                    case 1:
                        client::ParseWordOrder(t);
                        break;
                    case 2:
                        client::ParseFormat(t);
                        break;
                    case 3:
                        host::ParseParity(t);
                        break;
                    case 4:
                        FUZZ_CHECK(client::ParseBitValue(t) == (t == "1"));
                        break;
                }
                break;
            }
            case 7: {
                if (size < 6) break;
                int32_t baud;
                std::memcpy(&baud, data + 1, sizeof baud);
                const host::LineSettings line =
                    host::ParseLineOptions(baud, text.substr(4), 7 + (data[5] & 1), 1 + (data[5] >> 1 & 1));
                FUZZ_CHECK(host::IsStandardBaudRate(line.baud));
                break;
            }
            case 8: {
                const auto type = static_cast<client::ValueType>((selector / 9) % 6);  // every type but ascii
                const auto order = selector & 0x80 ? client::WordOrder::kLowFirst : client::WordOrder::kHighFirst;
                RoundTrip(type, order, data + 1, size - 1);
                break;
            }
        }
    } catch (const base::UsageError &) {
        // A refusal with a message: what the parsers are for.
    }
    return 0;
}

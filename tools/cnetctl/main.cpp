// cnetctl: reads and writes a Cnet PLC through the driver, as a panel
// runtime would, for commissioning panels and debugging serial lines.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver/result_codes.h"
#include "host/driver_library.h"
#include "tools/cnetctl/connection.h"
#include "tools/cnetctl/output.h"
#include "tools/cnetctl/plc_address.h"
#include "tools/cnetctl/value_codec.h"
#include "tools/common/option_values.h"

namespace {

using namespace cnet;
using namespace cnet::tools;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t gStop = 0;
void OnStopSignal(int) { gStop = 1; }

constexpr char kUsage[] = R"(usage: cnetctl COMMAND [ARGUMENTS] [OPTIONS]

Commands:
  read ADDRESS [COUNT]          read COUNT values (default 1); with --type ascii,
                                COUNT characters
  write ADDRESS VALUE...        write the values from ADDRESS on
  poll ADDRESS [COUNT]          read again and again until Ctrl-C or --count
                                rounds, then print statistics
  info [ADDRESS]                the driver's limits, and how it serves ADDRESS

Addresses (case does not matter, the "%" is optional):
  D1234  %DW1234     a word of P, M, L, F, D, S or K
  D1234.3            bit 3 of that word (0 to 15, or A to F)
  TX5  CX5           timer and counter contacts
  TW5  CW5           timer and counter current values

Values:
  --type T            u16 (default), s16, hex, u32, s32, f32, ascii; bits are 0 or 1
  --word-order O      high-first (default) or low-first, for u32, s32 and f32

Line and driver:
  --port DEVICE       serial device (without it: an embedded simulator with
                      demonstration data, D0-D9, D100, D200 (f32), D300 (ascii),
                      M0, TX0-TX3, TW0, CW0)
  --baud N            9600 by default; --parity none|even|odd; --data-bits 7|8;
                      --stop-bits 1|2
  --station N         PLC station 0 to 255 (default 1)
  --retries N         attempts per frame (default 3)
  --timeout MS        wait for the first byte of an answer (default 500)
  --char-timeout MS   wait between bytes (default 0: from the baud rate)
  --send-delay MS     pause before every attempt (default 0)
  --recovery MS       after an attempt that failed, wait until the line has
                      been silent this long before the next (default: the
                      --timeout value; 0: off)
  --config FILE       the driver's JSON configuration document
  --driver PATH       the driver library (default: the one installed with cnetctl)

Output:
  --format F          table (default), json or csv
  --trace             show every frame on stderr, with timestamps
  --verbose           show the driver's log lines on stderr
  --interval MS       poll: time between rounds (default 1000)
  --count N           poll: stop after N rounds

  --help, --version

Exit codes: 0 success, 1 other failure, 2 usage, 3 no response, 4 answer
refused or damaged, 5 port error, 6 configuration error.
)";

struct Options {
    std::string command;
    std::vector<std::string> arguments;
    ConnectionOptions connection;
    ValueType type = ValueType::kU16;
    WordOrder order = WordOrder::kHighFirst;
    Format format = Format::kTable;
    int intervalMs = 1000;
    int64_t rounds = 0;  // 0: until Ctrl-C
};

Options ParseOptions(int argc, char **argv) {
    Options o;
    std::string parity = "none";
    Arguments args(argc, argv);
    auto number = [&](const std::string &option, int64_t low, int64_t high) {
        return ParseInteger(args.Value(option), low, high, option);
    };
    while (!args.Done()) {
        const std::string arg = args.Next();
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(kExitOk);
        } else if (arg == "--version") {
            std::printf("cnetctl %s\n", CNET_VERSION);
            std::exit(kExitOk);
        } else if (arg == "--port") {
            o.connection.port = args.Value(arg);
        } else if (arg == "--baud") {
            o.connection.line.baud = static_cast<int32_t>(number(arg, 1, 4000000));
        } else if (arg == "--parity") {
            parity = args.Value(arg);
        } else if (arg == "--data-bits") {
            o.connection.line.dataBits = static_cast<int>(number(arg, 7, 8));
        } else if (arg == "--stop-bits") {
            o.connection.line.stopBits = static_cast<int>(number(arg, 1, 2));
        } else if (arg == "--station") {
            o.connection.station = static_cast<int16_t>(number(arg, 0, 255));
        } else if (arg == "--retries") {
            o.connection.retries = static_cast<int32_t>(number(arg, 0, 255));
        } else if (arg == "--timeout") {
            o.connection.timeoutMs = static_cast<int32_t>(number(arg, 1, 600000));
        } else if (arg == "--char-timeout") {
            o.connection.charTimeoutMs = static_cast<int32_t>(number(arg, 0, 60000));
        } else if (arg == "--send-delay") {
            o.connection.sendDelayMs = static_cast<uint32_t>(number(arg, 0, 60000));
        } else if (arg == "--recovery") {
            o.connection.recoveryMs = static_cast<int32_t>(number(arg, 0, 60000));
        } else if (arg == "--config") {
            o.connection.configFile = args.Value(arg);
        } else if (arg == "--driver") {
            o.connection.driverPath = args.Value(arg);
        } else if (arg == "--trace") {
            o.connection.trace = true;
        } else if (arg == "--verbose" || arg == "-v") {
            o.connection.verbose = true;
        } else if (arg == "--type") {
            o.type = ParseValueType(args.Value(arg));
        } else if (arg == "--word-order") {
            o.order = ParseWordOrder(args.Value(arg));
        } else if (arg == "--format") {
            o.format = ParseFormat(args.Value(arg));
        } else if (arg == "--interval") {
            o.intervalMs = static_cast<int>(number(arg, 0, 3600000));
        } else if (arg == "--count") {
            o.rounds = number(arg, 1, INT32_MAX);
        } else if (args.IsOption(arg)) {
            throw UsageError("unknown option '" + arg + "' (see cnetctl --help)");
        } else if (o.command.empty()) {
            o.command = arg;
        } else {
            o.arguments.push_back(arg);
        }
    }
    if (o.command.empty()) throw UsageError("no command given (see cnetctl --help)");
    o.connection.line = ParseLineOptions(o.connection.line.baud, parity, o.connection.line.dataBits,
                                         o.connection.line.stopBits);
    return o;
}

// What a read of COUNT values at an address moves.
struct ReadPlan {
    PlcAddress address;
    int count = 1;  // values, bits, contacts or characters
    int words = 0;  // word reads
};

ReadPlan PlanRead(const Options &o) {
    if (o.arguments.empty() || o.arguments.size() > 2) {
        throw UsageError(o.command + ": expected ADDRESS [COUNT] (see cnetctl --help)");
    }
    ReadPlan plan;
    plan.address = ParseAddress(o.arguments[0]);
    const int32_t left = 10000 - plan.address.number;  // units up to address 9999
    if (o.arguments.size() == 2)
        plan.count = static_cast<int>(ParseInteger(o.arguments[1], 1, 32767, "COUNT"));
    if (plan.address.kind == AddressKind::kWord) {
        plan.words =
            o.type == ValueType::kAscii ? AsciiWords(plan.count) : plan.count * WordsPerValue(o.type);
        if (plan.words > left) {
            throw UsageError("COUNT: " + plan.address.Format() + " has only " + std::to_string(left) +
                             " words up to address 9999");
        }
    } else if (plan.address.kind == AddressKind::kWordBit) {
        if (plan.address.number + (plan.address.bit + plan.count - 1) / 16 > 9999) {
            throw UsageError("COUNT: the bits run past word 9999");
        }
    } else if (plan.count > left) {
        throw UsageError("COUNT: " + plan.address.Format() + " has only " + std::to_string(left) +
                         " contacts up to 9999");
    }
    return plan;
}

void Check(Connection &connection, int32_t result) {
    if (result != DRV_OK) throw ToolError(ExitCodeFor(result), connection.Explain(result));
}

DecodedValue BitValue(bool on) { return {on ? "1" : "0", on ? "1" : "0", on ? "0x1" : "0x0"}; }

std::vector<Row> ReadRows(Connection &connection, const ReadPlan &plan, const Options &o) {
    const PlcAddress &a = plan.address;
    std::vector<Row> rows;
    switch (a.kind) {
        case AddressKind::kWord: {
            std::vector<uint8_t> data(2 * static_cast<size_t>(plan.words));
            const auto bytes = static_cast<uint16_t>(data.size());
            RegInfo request{0, a.regType, CNET_ACCESS_WORD, bytes, a.number, 0, data.data(), bytes};
            Check(connection, connection.Read(request));
            std::vector<uint16_t> words(plan.words);
            for (size_t i = 0; i < words.size(); ++i)
                words[i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
            if (o.type == ValueType::kAscii) {
                rows.push_back({a.Format(), DecodeValue(o.type, words.data(), words.size(), o.order)});
                break;
            }
            const int per = WordsPerValue(o.type);
            for (int i = 0; i < plan.count; ++i) {
                rows.push_back({a.Format(i * per), DecodeValue(o.type, &words[i * per], per, o.order)});
            }
            break;
        }
        case AddressKind::kWordBit: {
            std::vector<uint8_t> data((plan.count + 7) / 8);
            RegInfo request{0,        a.regType, CNET_ACCESS_BIT, static_cast<uint16_t>(plan.count),
                            a.number, a.bit,     data.data(),     static_cast<int32_t>(data.size())};
            Check(connection, connection.Read(request));
            for (int i = 0; i < plan.count; ++i)
                rows.push_back({a.Format(i), BitValue(data[i / 8] >> (i % 8) & 1)});
            break;
        }
        case AddressKind::kContact:
            // A contact frame carries one bit: one request per contact.
            for (int i = 0; i < plan.count; ++i) {
                uint8_t bit = 0;
                RegInfo request{0, a.regType, CNET_ACCESS_BIT, 1, a.number + i, 0, &bit, 1};
                Check(connection, connection.Read(request));
                rows.push_back({a.Format(i), BitValue(bit & 1)});
            }
            break;
    }
    return rows;
}

int CommandRead(const Options &o) {
    const ReadPlan plan = PlanRead(o);
    Connection connection(o.connection);
    Printer(o.format, stdout).Rows(ReadRows(connection, plan, o));
    return kExitOk;
}

int CommandWrite(const Options &o) {
    if (o.arguments.size() < 2) throw UsageError("write: expected ADDRESS VALUE... (see cnetctl --help)");
    const PlcAddress a = ParseAddress(o.arguments[0]);
    const std::vector<std::string> values(o.arguments.begin() + 1, o.arguments.end());
    // Every value is checked before anything is sent.
    std::vector<uint16_t> words;
    std::vector<bool> bits;
    if (a.kind == AddressKind::kWord) {
        if (o.type == ValueType::kAscii && values.size() != 1)
            throw UsageError("write: --type ascii takes one text");
        for (const std::string &v : values) {
            const auto encoded = EncodeValue(o.type, v, o.order);
            words.insert(words.end(), encoded.begin(), encoded.end());
        }
        if (a.number + static_cast<int64_t>(words.size()) > 10000 || words.size() > 32767) {
            throw UsageError("write: " + std::to_string(words.size()) + " words from " + a.Format() +
                             " run past address 9999");
        }
    } else {
        for (const std::string &v : values) bits.push_back(ParseBitValue(v));
        const int64_t last = a.kind == AddressKind::kContact
                                 ? a.number + static_cast<int64_t>(bits.size()) - 1
                                 : a.number + (a.bit + static_cast<int64_t>(bits.size()) - 1) / 16;
        if (last > 9999 || bits.size() > 32767) throw UsageError("write: the values run past address 9999");
    }

    Connection connection(o.connection);
    if (a.kind == AddressKind::kWord) {
        std::vector<uint8_t> data;
        for (uint16_t w : words)
            data.insert(data.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
        const auto bytes = static_cast<uint16_t>(data.size());
        RegInfo request{0, a.regType, CNET_ACCESS_WORD, bytes, a.number, 0, data.data(), bytes};
        Check(connection, connection.Write(request));
    } else if (a.kind == AddressKind::kWordBit) {
        std::vector<uint8_t> data((bits.size() + 7) / 8);
        for (size_t i = 0; i < bits.size(); ++i) data[i / 8] |= static_cast<uint8_t>(bits[i] << (i % 8));
        RegInfo request{0,        a.regType, CNET_ACCESS_BIT, static_cast<uint16_t>(bits.size()),
                        a.number, a.bit,     data.data(),     static_cast<int32_t>(data.size())};
        Check(connection, connection.Write(request));
    } else {
        for (size_t i = 0; i < bits.size(); ++i) {
            uint8_t bit = bits[i] ? 1 : 0;
            RegInfo request{0, a.regType, CNET_ACCESS_BIT, 1, a.number + static_cast<int32_t>(i), 0, &bit, 1};
            Check(connection, connection.Write(request));
        }
    }
    const size_t n = a.kind == AddressKind::kWord ? words.size() : bits.size();
    const char *unit = a.kind == AddressKind::kWord ? "word" : "bit";
    if (o.format == Format::kJson) {
        std::printf("{\"address\":\"%s\",\"written\":%zu,\"unit\":\"%s\"}\n", a.Format().c_str(), n, unit);
    } else {
        std::printf("wrote %zu %s%s from %s\n", n, unit, n == 1 ? "" : "s", a.Format().c_str());
    }
    return kExitOk;
}

int CommandPoll(const Options &o) {
    const ReadPlan plan = PlanRead(o);
    Connection connection(o.connection);
    Printer printer(o.format, stdout);
    std::vector<double> latencies;
    std::map<std::string, int> errors;
    int lastFailure = kExitOk;
    for (int64_t round = 1; !gStop && (o.rounds == 0 || round <= o.rounds); ++round) {
        const auto start = Clock::now();
        try {
            printer.Rows(ReadRows(connection, plan, o), static_cast<int>(round));
        } catch (const ToolError &e) {
            std::fprintf(stderr, "cnetctl: round %lld: %s\n", static_cast<long long>(round), e.what());
            const std::string what = e.what();
            const size_t open = what.rfind('(');
            ++errors[open == std::string::npos ? what : what.substr(open + 1, what.size() - open - 2)];
            lastFailure = e.exitCode();
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (o.rounds != 0 && round == o.rounds) break;
        const auto next = start + std::chrono::milliseconds(o.intervalMs);
        while (!gStop && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    const double low = latencies.empty() ? 0 : latencies.front(),
                 high = latencies.empty() ? 0 : latencies.back();
    int failed = 0;
    for (const auto &[name, n] : errors) failed += n;
    if (o.format == Format::kJson) {
        std::string byCode;
        for (const auto &[name, n] : errors)
            byCode += (byCode.empty() ? "\"" : ",\"") + name + "\":" + std::to_string(n);
        std::printf(
            "{\"requests\":%zu,\"errors\":{%s},\"latency_ms\":{\"min\":%.3f,\"median\":%.3f,\"max\":%.3f}}\n",
            latencies.size(), byCode.c_str(), low, median, high);
    } else {
        std::FILE *out = o.format == Format::kCsv ? stderr : stdout;
        std::fprintf(out, "requests %zu, errors %d\n", latencies.size(), failed);
        for (const auto &[name, n] : errors) std::fprintf(out, "  %s: %d\n", name.c_str(), n);
        std::fprintf(out, "latency min %.1f ms, median %.1f ms, max %.1f ms\n", low, median, high);
    }
    return lastFailure;
}

int CommandInfo(const Options &o) {
    if (o.arguments.size() > 1) throw UsageError("info: expected [ADDRESS]");
    const std::string path =
        o.connection.driverPath.empty() ? host::DefaultDriverPath() : o.connection.driverPath;
    const auto library = host::DriverLibrary::Load(path);
    DeviceAttribute attribute{};
    library->api().GetAttribute(&attribute);
    std::printf("driver %s\n", library->path().c_str());
    std::printf("max read words %u, max write words %u, extra attribute %u\n", attribute.maxReadWords,
                attribute.maxWriteWords, attribute.extraAttribute);
    if (o.arguments.empty()) return kExitOk;
    const PlcAddress a = ParseAddress(o.arguments[0]);
    RegInfo request{};
    request.regType = a.regType;
    request.accessKind = a.kind == AddressKind::kWord ? CNET_ACCESS_WORD : CNET_ACCESS_BIT;
    request.count = 2;
    int host = 0;
    library->api().GetRegInfo(&host, &request);
    const bool bits = request.accessKind == CNET_ACCESS_BIT;
    const char *how = !bits ? "word access, runs of words in frames of up to 60 words"
                      : a.kind == AddressKind::kContact
                          ? "bit access, one contact per frame"
                          : "bit access through whole words (read-modify-write on writes)";
    std::printf("%s: area code %u, %s\n", a.Format().c_str(), a.regType, how);
    return kExitOk;
}

int Run(const Options &o) {
    if (o.command == "read") return CommandRead(o);
    if (o.command == "write") return CommandWrite(o);
    if (o.command == "poll") return CommandPoll(o);
    if (o.command == "info") return CommandInfo(o);
    throw UsageError("unknown command '" + o.command + "' (read, write, poll or info; see cnetctl --help)");
}

}  // namespace

int main(int argc, char **argv) {
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const UsageError &e) {
        std::fprintf(stderr, "cnetctl: %s\n", e.what());
        return kExitUsage;
    } catch (const ToolError &e) {
        std::fprintf(stderr, "cnetctl: %s\n", e.what());
        return e.exitCode();
    } catch (const host::DriverLoadError &e) {
        std::fprintf(stderr, "cnetctl: %s\n", e.what());
        return kExitFailure;
    } catch (const host::HostError &e) {  // the serial port
        std::fprintf(stderr, "cnetctl: %s\n", e.what());
        return kExitPortError;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cnetctl: %s\n", e.what());
        return kExitFailure;
    }
}

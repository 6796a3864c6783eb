// cnetctl: reads and writes a Cnet PLC through the driver, as a panel
// runtime would, for commissioning panels and debugging serial lines.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "client/frame_decode.h"
#include "client/output.h"
#include "client/plc_address.h"
#include "client/settings_scan.h"
#include "client/value_codec.h"
#include "client/value_io.h"
#include "client/watch.h"
#include "core/result_codes.h"
#include "host/capture_file.h"
#include "host/driver_library.h"
#include "host/frame_cutter.h"
#include "host/frame_trace.h"
#include "base/command_words.h"
#include "base/json_writer.h"
#include "base/option_values.h"
#include "base/stop_request.h"
#include "host/line_open.h"
#include "host/line_options.h"

namespace {

using namespace cnet;
using namespace cnet::client;
using namespace cnet::base;
using Clock = std::chrono::steady_clock;

// The signal that asked cnetctl to stop, or 0.
volatile std::sig_atomic_t gStop = 0;

// Ends a command when a signal asked for it: exit 128 + the signal.
struct Stopped {};
// The signal only sets gStop; throwing from here instead of exiting lets the stack unwind, so the
// Connection is destroyed before main turns the signal into an exit code.
void StopIfAsked() {
    if (gStop != 0) throw Stopped{};
}

// Keep in step with the subcommands added in Run: CommandFirst moves only these words to the
// front, and the message for an unknown command is built from them.
constexpr const char *kCommands[] = {"read", "write", "poll", "scan", "watch", "info", "sniff"};

// The exit codes are repeated here by hand and must follow the ones the commands return. 130 and
// 143 are main's 128 plus the signal's number: 2 for SIGINT, 15 for SIGTERM.
constexpr char kFooter[] = R"(
Addresses (case does not matter, the "%" is optional):
  D1234  %DW1234     a word of P, M, L, F, D, S or K
  D1234.3            bit 3 of that word (0 to 15, or A to F)
  TX5  CX5           timer and counter contacts
  TW5  CW5           timer and counter current values

Without --port cnetctl talks to an embedded simulator with demonstration
data (D0-D9, D100, D200 (f32), D300 (ascii), M0, TX0-TX3, TW0, CW0).

Exit codes: 0 success, 1 other failure, 2 usage, 3 no response, 4 answer
refused or damaged, 5 port error, 6 configuration error, 130 and 143
stopped by SIGINT (Ctrl-C) and SIGTERM.)";

// One record serves all subcommands: the parser binds the options of each to these same fields, so
// a default set here holds for every command that shares the field unless Run replaces it after
// parsing, as it does for scan's timeout and retries and for sniff's format. Type, word order and
// format stay text until the functions at the end convert them.
struct Options {
    ConnectionOptions connection;
    std::string parity = "none";
    std::string type = "u16";
    std::string wordOrder = "high-first";
    std::string format = "table";
    std::vector<std::string> arguments;  // ADDRESS and COUNT, or ADDRESS and VALUEs
    int intervalMs = 1000;
    // watch counts its rounds with this too.
    int64_t rounds = 0;  // poll: 0 until Ctrl-C
    // Tells a --timeout that was typed from the default, which the number alone cannot show;
    // without one, CommandScan lets PlanSettings choose a timeout for each setting.
    bool scanTimeoutGiven = false;
    std::string stations = "0-31";
    std::string bauds;  // scan: the rates to try; empty: --baud alone
    std::string scanAddress = "D0";
    int64_t sniffCount = 0;      // sniff: frames to show, 0 until Ctrl-C
    double sniffDuration = 0;    // sniff: seconds to listen, 0 until Ctrl-C
    int sniffGapMs = -1;         // sniff: below 0, the driver's wait between characters at the baud

    ValueType Type() const { return ParseValueType(type); }
    WordOrder Order() const { return ParseWordOrder(wordOrder); }
    Format OutputFormat() const { return ParseFormat(format); }
};

// A path or file name that must name something: an empty value (an unset
// variable in a script) is refused rather than taken as "the default".
const CLI::Validator kNonEmpty(
    [](std::string &value) { return value.empty() ? std::string("must not be empty") : std::string(); },
    "NONEMPTY", "NONEMPTY");

#ifdef _WIN32
constexpr char kRs485Help[] = "RS-485: the transmitter switched by RTS around each write (RTS_CONTROL_TOGGLE)";
constexpr char kPortHelp[] = "COM port, such as COM3 or \\\\.\\COM12 (without it: the embedded simulator); "
                             "tcp://HOST:PORT lines are the Linux build's";
#else
constexpr char kRs485Help[] = "the kernel's RS-485 mode: the transmitter switched by RTS";
constexpr char kPortHelp[] = "serial device, such as /dev/ttyUSB0, or tcp://HOST:PORT for a serial device server "
                             "(without it: the embedded simulator)";
#endif

// Shared by the commands that talk to a PLC through the driver. scan passes station as false,
// since it names its stations with --stations, and parityList as true, which drops the check
// against single names so that "none,even" gets through to ParseParityList.
void AddLineOptions(CLI::App &c, Options &o, bool station, bool parityList = false) {
    ConnectionOptions &k = o.connection;
    c.add_option("-p,--port", k.port,
                 kPortHelp)
        ->check(kNonEmpty)
        ->type_name("DEVICE");
    c.add_option("-b,--baud", k.line.baud, "line speed (default 9600)")->check(CLI::Range(1, 4000000));
    if (parityList) {
        c.add_option("--parity", o.parity, "none (default), even or odd, or a list of them to try, such as none,even")
            ->type_name("LIST");
    } else {
        c.add_option("--parity", o.parity, "none (default), even or odd")
            ->check(CLI::IsMember({"none", "even", "odd", "n", "e", "o"}, CLI::ignore_case));
    }
    c.add_option("--data-bits", k.line.dataBits, "7 or 8 (default)")->check(CLI::IsMember({7, 8}));
    c.add_option("--stop-bits", k.line.stopBits, "1 (default) or 2")->check(CLI::IsMember({1, 2}));
    if (station) c.add_option("-s,--station", k.station, "PLC station 0 to 255 (default 1)")->check(CLI::Range(0, 255));
    c.add_option("--retries", k.retries, "attempts per frame (default 3)")->check(CLI::Range(0, 255));
    c.add_option("--timeout", k.timeoutMs, "wait in ms for the first byte of an answer (default 500)")
        ->check(CLI::Range(1, 600000));
    c.add_option("--char-timeout", k.charTimeoutMs, "wait in ms between bytes (default 0: from the baud rate)")
        ->check(CLI::Range(0, 60000));
    c.add_option("--send-delay", k.sendDelayMs, "pause in ms before every attempt (default 0)")
        ->check(CLI::Range(0, 60000));
    c.add_option("--recovery", k.recoveryMs,
                 "after an attempt that failed, wait until the line has been silent this many ms "
                 "(default: the --timeout value; 0: off)")
        ->check(CLI::Range(0, 60000));
    c.add_option("--config", k.configFile, "the driver's JSON configuration document")
        ->check(kNonEmpty)
        ->type_name("FILE");
    c.add_option("--driver", k.driverPath, "the driver library (default: the one installed with cnetctl)")
        ->check(kNonEmpty)
        ->type_name("PATH");
    c.add_flag("--rs485", k.rs485.enabled, kRs485Help);
    c.add_option("--rs485-delay-before", k.rs485.delayBeforeMs, "with --rs485: ms of RTS before sending (default 0)")
        ->check(CLI::Range(0, 1000));
    c.add_option("--rs485-delay-after", k.rs485.delayAfterMs, "with --rs485: ms of RTS after sending (default 0)")
        ->check(CLI::Range(0, 1000));
    c.add_flag("--echo", k.echo, "the adapter hears its own transmission: read it back and check it after each frame");
    c.add_flag("--trace", k.trace, "every attempt on stderr as it happens: frame, answer and verdict");
    c.add_option("--capture", k.captureFile,
                 "write every frame, each direction, with its time to FILE, a pcap file (Wireshark, with the cnet "
                 "dissector)")
        ->check(kNonEmpty)
        ->type_name("FILE");
    c.add_flag("-v,--verbose", k.verbose, "-v: each reception and each frame's result; -vv: also the driver's log");
    c.add_flag("-q,--quiet", k.quiet, "no notice when the embedded simulator is used");
}

void AddValueOptions(CLI::App &c, Options &o) {
    c.add_option("-t,--type", o.type,
                 "u16 (default), s16, hex, u32, s32, f32 or ascii; bits are 0 or 1; a 0x value to write is "
                 "the bit pattern")
        ->check(CLI::IsMember({"u16", "s16", "hex", "u32", "s32", "f32", "ascii"}));
    c.add_option("--word-order", o.wordOrder, "high-first (default) or low-first, for u32, s32 and f32")
        ->check(CLI::IsMember({"high-first", "low-first"}));
}

// The list serves both as the help text and as the set of accepted values, so the two cannot drift
// apart: {"table", "json"} gives "table, json (default table)".
void AddFormat(CLI::App &c, Options &o, std::vector<std::string> formats) {
    std::string names;
    for (const auto &f : formats) names += (names.empty() ? "" : ", ") + f;
    c.add_option("-f,--format", o.format, names + " (default table)")->check(CLI::IsMember(formats));
}

// Options given before the command belong to it: "cnetctl --port X read D0"
// reads as "cnetctl read --port X D0".
std::vector<std::string> CommandFirst(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        // Words after "--" are plain arguments, so a command's name among them is not taken for
        // the command.
        if (args[i] == "--") break;
        if (std::find(std::begin(kCommands), std::end(kCommands), args[i]) == std::end(kCommands)) continue;
        // Brings the command to the front and moves the words before it one place on, their order
        // kept: with i = 3, "-q -p X poll D0" becomes "poll -q -p X D0". At i = 0 there is nothing
        // to move.
        if (i > 0) std::rotate(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
    }
    return args;
}

// Shared by read and poll, which call it before they make a Connection, so a wrong address or
// count is reported without a port being opened. COUNT is a number of values of --type, not of
// words, and is 1 when left out.
ReadPlan PlanRead(const std::string &command, const Options &o) {
    if (o.arguments.empty() || o.arguments.size() > 2) {
        throw UsageError(command + ": expected ADDRESS [COUNT] (see cnetctl " + command + " --help)");
    }
    const PlcAddress address = ParseAddress(o.arguments[0]);
    const int count =
        o.arguments.size() == 2 ? static_cast<int>(ParseInteger(o.arguments[1], 1, 32767, "COUNT")) : 1;
    return client::PlanRead(address, count, o.Type());
}

// Judges the result of each driver call of a read or write. The stop is tested first, because a
// request cut short by a signal may come back with an error code too, and it has to end as Stopped
// rather than as a failure of the PLC.
void Check(Connection &connection, int32_t result) {
    StopIfAsked();
    if (result != DRV_OK) throw ToolError(ExitCodeFor(result), connection.Explain(result));
    // Right values, but only because an attempt caught an earlier one's answer.
    if (const std::string late = connection.TakeLateAnswerWarning(); !late.empty()) {
        std::fprintf(stderr, "cnetctl: %s\n", late.c_str());
    }
}

// Nearest rank: the smallest value that at least the share p of them do not exceed.
double Percentile(const std::vector<double> &sorted, double p) {
    // Answered first, because an empty list would give clamp an upper bound below its lower one,
    // and there is no element to return.
    if (sorted.empty()) return 0;
    // The list must be in ascending order. Of 10 values, p = 0.5 gives rank 5, the element at
    // index 4, and p = 0.99 gives ceil(9.9) = 10, the largest. The lower bound of 1 keeps p = 0
    // from indexing before the first element.
    const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Check goes in as the callback and throws on a failed result, so a caller gets the rows of the
// whole plan or an exception, not part of the rows.
std::vector<Row> ReadRows(Connection &connection, const ReadPlan &plan, const Options &o) {
    return client::ReadRows(connection, connection.options().station, plan, o.Type(), o.Order(),
                            [&connection](int32_t result) { Check(connection, result); });
}

// The plan is made before the Connection, so mistakes in the arguments cost no traffic. ReadRows
// has to return before Rows can run, so a read that fails halfway prints no rows.
int CommandRead(const Options &o) {
    const ReadPlan plan = PlanRead("read", o);
    Connection connection(o.connection);
    Printer(o.OutputFormat(), stdout).Rows(ReadRows(connection, plan, o));
    return kExitOk;
}

int CommandWrite(const Options &o) {
    // The parser asks for two words or more as well; this check keeps the begin() + 1 below valid
    // by itself.
    if (o.arguments.size() < 2) throw UsageError("write: expected ADDRESS VALUE... (see cnetctl write --help)");
    const PlcAddress a = ParseAddress(o.arguments[0]);
    const std::vector<std::string> values(o.arguments.begin() + 1, o.arguments.end());
    // Every value is checked before anything is sent.
    const WritePlan plan = PlanWrite(a, values, o.Type(), o.Order());

    Connection connection(o.connection);
    WriteValues(connection, connection.options().station, plan,
                [&connection](int32_t result) { Check(connection, result); });
    // The number reported is in words or bits, as the address has it, and not in values, so one
    // 32-bit value counts as two words.
    const size_t n = plan.units();
    const char *unit = a.kind == AddressKind::kWord ? "word" : "bit";
    // Both formats say when the simulator took the write, so that a forgotten --port is not
    // mistaken for a write to a real PLC.
    const char *where = connection.simulated() ? " (embedded simulator)" : "";
    if (o.OutputFormat() == Format::kJson) {
        JsonWriter json;
        json.BeginObject().Member("address", a.Format()).Member("written", n).Member("unit", unit);
        json.Member("simulated", connection.simulated()).EndObject();
        std::printf("%s\n", json.str().c_str());
    } else {
        std::printf("wrote %zu %s%s from %s%s\n", n, unit, n == 1 ? "" : "s", a.Format().c_str(), where);
    }
    return kExitOk;
}

// Reads one plan again and again over a single connection and carries on past failed rounds: a
// ToolError is caught inside the loop and counted by its cause. The exit code is that of the last
// failure, even if later rounds succeed. Stopped leaves the loop, with the statistics printed on
// the way out.
int CommandPoll(const Options &o) {
    const ReadPlan plan = PlanRead("poll", o);
    Connection connection(o.connection);
    const Format format = o.OutputFormat();
    Printer printer(format, stdout);
    std::vector<double> latencies;  // of the rounds that succeeded
    std::vector<double> answers;    // from each frame to its accepted answer's first byte
    size_t late = 0;
    std::map<std::string, int> failures;
    int64_t rounds = 0;
    int lastFailure = kExitOk;
    // Called once, on either way out of the loop. It sorts both lists in place, which Percentile
    // needs and which makes front() and back() the smallest and the largest.
    const auto summary = [&] {
        std::sort(latencies.begin(), latencies.end());
        std::sort(answers.begin(), answers.end());
        const double p50 = Percentile(answers, 0.5), p99 = Percentile(answers, 0.99);
        const double slowest = answers.empty() ? 0 : answers.back();
        // The upper of the two middle values when their number is even: of 4 latencies it takes
        // index 2, the third, where Percentile at 0.5 would take the second.
        const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
        const double low = latencies.empty() ? 0 : latencies.front(), high = latencies.empty() ? 0 : latencies.back();
        int failed = 0;
        for (const auto &[cause, n] : failures) failed += n;
        if (format == Format::kJson) {
            JsonWriter json;
            json.BeginObject().Member("requests", rounds).Member("succeeded", latencies.size());
            json.Key("failures").BeginObject();
            for (const auto &[cause, n] : failures) json.Member(cause, n);
            json.EndObject();
            json.Key("latency_ms").BeginObject();
            json.Key("min").Fixed(low, 3).Key("median").Fixed(median, 3).Key("max").Fixed(high, 3);
            json.EndObject();
            json.Key("answer_latency_ms").BeginObject();
            json.Key("p50").Fixed(p50, 3).Key("p99").Fixed(p99, 3).Key("max").Fixed(slowest, 3);
            json.EndObject();
            json.Member("late_answers", late).EndObject();
            std::printf("%s\n", json.str().c_str());
        } else {
            // With csv the statistics go to stderr, so that stdout holds nothing but the rows and
            // can be read by a program.
            std::FILE *out = format == Format::kCsv ? stderr : stdout;
            std::fprintf(out, "requests %lld, succeeded %zu, failed %d\n", static_cast<long long>(rounds),
                         latencies.size(), failed);
            for (const auto &[cause, n] : failures) std::fprintf(out, "  %5d  %s\n", n, cause.c_str());
            if (!latencies.empty()) {
                std::fprintf(out, "latency of successful requests: min %.1f ms, median %.1f ms, max %.1f ms\n", low,
                             median, high);
            }
            // The number of answers is printed because it need not equal the number of successful
            // rounds: latencies are collected per frame, and a round may take several frames.
            if (!answers.empty()) {
                std::fprintf(out, "answer latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu answers)\n", p50, p99,
                             slowest, answers.size());
            }
            if (late > 0) std::fprintf(out, "late answers: %zu (after the driver had stopped waiting)\n", late);
        }
    };
    try {
        for (int64_t round = 1; o.rounds == 0 || round <= o.rounds; ++round) {
            StopIfAsked();
            // Each round takes its own start, which serves both as the zero of its latency and as
            // the base of the wait for the next round.
            const auto start = Clock::now();
            // Counted after the stop check, so a signal between rounds adds nothing. From here a
            // round ends either in latencies or in failures, an interrupted one included, so the
            // requests printed equal the succeeded plus the failed.
            ++rounds;
            const auto tally = [&] {
                const std::vector<double> taken = connection.attempts().AnswerLatenciesMs();
                answers.insert(answers.end(), taken.begin(), taken.end());
                late += connection.attempts().lateAnswers().size();
            };
            // Two levels are needed, because the handler for ToolError may itself throw Stopped,
            // and an exception thrown in a handler is not offered to the other handlers of the
            // same try. The outer one catches it from both places.
            try {
                try {
                    printer.Rows(ReadRows(connection, plan, o), static_cast<int>(round));
                    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                    tally();
                } catch (const ToolError &e) {
                    tally();
                    // A signal that arrives while the failure is being handled makes the round an
                    // interrupted one; without this check it would be listed as a failure of the
                    // PLC.
                    StopIfAsked();
                    std::fprintf(stderr, "cnetctl: round %lld: %s\n", static_cast<long long>(round), e.what());
                    const auto &seen = connection.attempts().attempts();
                    // The cause is the verdict on the last attempt seen, so rounds that failed
                    // alike add up under one key. If no attempt was recorded, the error's own
                    // message is the key.
                    ++failures[seen.empty() ? std::string(e.what()) : seen.back().verdict.words];
                    lastFailure = e.exitCode();
                }
            } catch (const Stopped &) {
                // The request that the signal cut short counts, as interrupted.
                tally();
                ++failures["interrupted"];
                throw;
            }
            // Leaving before the wait lets the last round end the command at once: "-c 1 -i 60000"
            // does not sit out a minute.
            if (o.rounds != 0 && round == o.rounds) break;
            // Counted from the start of the round: a read of 300 ms at an interval of 1000 ms
            // leaves 700 ms to wait. A read longer than the interval leaves no wait, and the time
            // lost is not made up, since the next round starts its own count.
            const auto next = start + std::chrono::milliseconds(o.intervalMs);
            while (gStop == 0 && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (const Stopped &) {
        // A poll stopped by a signal still reports what it has measured; throwing again lets main
        // return 128 plus the signal.
        summary();
        throw;
    }
    summary();
    return lastFailure;
}

// Chooses the settings to try, has RunScan ask the stations at each and prints one table.
// settingsGiven is true when --bauds or a list of parities was typed; without it there is a single
// pass at the line's own setting and no progress output. The lists and the address are parsed
// first, before any port is used.
int CommandScan(const Options &o, bool settingsGiven) {
    const std::vector<uint8_t> stations = ParseStations(o.stations, "--stations");
    const PlcAddress a = ParseAddress(o.scanAddress);
    const Format format = o.OutputFormat();
    const ConnectionOptions &k = o.connection;
    std::vector<ScanSetting> settings;
    if (!settingsGiven) {
        settings.push_back({k.line, k.timeoutMs, false});  // this line's own setting, as given
    } else if (!host::TransportOf(k.port).characterSettings) {
        // The device server sets the wire's speed and parity: one pass.
        if (!k.quiet) {
            std::fprintf(stderr,
                         "cnetctl: %s is a TCP line: the device server sets the baud rate and parity, so --bauds and "
                         "--parity are only nominal here; the stations are scanned once\n",
                         k.port.c_str());
        }
        ScanSetting once{k.line, k.timeoutMs, true};
        settings.push_back(once);
    } else {
        // Without --bauds the only rate is --baud, so a list of parities alone is tried at that
        // one speed. The last argument is 0 unless --timeout was typed, which leaves the timeout
        // of each setting to PlanSettings.
        const std::vector<int32_t> bauds = o.bauds.empty() ? std::vector<int32_t>{k.line.baud} : ParseBaudList(o.bauds);
        settings = PlanSettings(bauds, ParseParityList(o.parity), k.line.dataBits, k.line.stopBits,
                                o.scanTimeoutGiven ? k.timeoutMs : 0);
    }
    ScanProgressPrinter progress(stderr, base::IsTerminal(stderr));
    ScanProgress report;
    // std::ref makes the callback use this very object; a copy would keep a state of its own, and
    // Finish below would act on a printer that had shown nothing. For a single pass the callback
    // stays empty.
    if (settingsGiven) report = std::ref(progress);
    const ScanResult result = RunScan(k, settings, stations, a, report);
    progress.Finish();
    PrintScanTable(result, a, format, settingsGiven, stdout);
    // Thrown only after the table is out, so an interrupted scan shows the stations it found and
    // still exits with 128 plus the signal.
    if (result.interrupted) throw Stopped{};
    return kExitOk;
}

// Gives each address a plan and a read of its own, so an address that fails does not keep the
// others from being read. All the addresses are parsed before the connection is made. As in poll,
// the exit code is that of the last failure, whatever succeeds afterwards.
int CommandWatch(const Options &o) {
    if (o.arguments.empty()) throw UsageError("watch: expected ADDRESS... (see cnetctl watch --help)");
    std::vector<ReadPlan> plans;
    for (const std::string &text : o.arguments) {
        ReadPlan plan;
        plan.address = ParseAddress(text);
        if (plan.address.kind == AddressKind::kWord) {
            // ascii is watched one word at a time. Bits and contacts skip this block and keep the
            // plan's default size.
            plan.words = o.Type() == ValueType::kAscii ? 1 : WordsPerValue(o.Type());
            // The last word of a value must be 9999 or lower: a two-word type at D9998 gives
            // exactly 10000 and passes, while at D9999 it gives 10001 and is refused.
            if (plan.address.number + plan.words > 10000) {
                throw UsageError("watch: " + plan.address.Format() + " has no room for a " +
                                 std::string(ValueTypeName(o.Type())) + " below address 10000");
            }
        }
        plans.push_back(plan);
    }
    Connection connection(o.connection);
    ChangePrinter printer(o.OutputFormat(), stdout);
    std::map<std::string, std::string> failing;  // address to the words of its failure
    int lastFailure = kExitOk;
    for (int64_t round = 1; o.rounds == 0 || round <= o.rounds; ++round) {
        StopIfAsked();
        const auto start = Clock::now();
        for (const ReadPlan &plan : plans) {
            const std::string address = plan.address.Format();
            try {
                // Taken before the read and shared by all its rows, so the time printed is when
                // the request began.
                const auto when = std::chrono::system_clock::now();
                for (const Row &row : ReadRows(connection, plan, o)) printer.Note(row, when);
                // Forgetting the failure once a read succeeds means that the same message is said
                // again if the failure comes back later.
                failing.erase(address);
            } catch (const ToolError &e) {
                StopIfAsked();
                // Said once while it lasts; the value is printed again once read.
                if (failing[address] != e.what()) std::fprintf(stderr, "cnetctl: %s: %s\n", address.c_str(), e.what());
                // A failure with different words replaces the one on record, so a change of cause
                // is reported even though the address never recovered in between.
                failing[address] = e.what();
                printer.Forget(address);
                lastFailure = e.exitCode();
            }
        }
        // As in poll, the last round is not followed by a wait, and the next one is timed from
        // this round's start.
        if (o.rounds != 0 && round == o.rounds) break;
        const auto next = start + std::chrono::milliseconds(o.intervalMs);
        while (gStop == 0 && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lastFailure;
}

// Needs no port and no PLC: it loads the library and asks it directly, without a Connection. That
// is why the default path of the driver has to be chosen here.
int CommandInfo(const Options &o) {
    if (o.arguments.size() > 1) throw UsageError("info: expected [ADDRESS]");
    const std::string path = o.connection.driverPath.empty() ? host::DefaultDriverPath() : o.connection.driverPath;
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
    // A bit of a word and a contact both start out as bit access; what the driver makes of that is
    // read back after the call.
    request.accessKind = a.kind == AddressKind::kWord ? CNET_ACCESS_WORD : CNET_ACCESS_BIT;
    request.count = 2;
    int host = 0;
    library->api().GetRegInfo(&host, &request);
    // Read from request after GetRegInfo and not from the address, so the text describes the
    // access kind as the driver left it. Only bit access then has to be told apart into contacts
    // and bits inside words.
    const bool bits = request.accessKind == CNET_ACCESS_BIT;
    const char *how = !bits                              ? "word access, runs of words in frames of up to 60 words"
                      : a.kind == AddressKind::kContact ? "bit access, one contact per frame"
                                                        : "bit access through whole words (read-modify-write on writes)";
    std::printf("%s: area code %u, %s\n", a.Format().c_str(), a.regType, how);
    return kExitOk;
}

// Listens on a line that another master drives and shows every frame that
// goes by; sends nothing.
int CommandSniff(const Options &o) {
    // Opens the line directly, without a Connection, so neither the driver nor the simulator takes
    // part. Bytes go from the port to the cutter, which puts finished pieces into pieces; show
    // then prints and captures them and empties the list.
    const ConnectionOptions &k = o.connection;
    std::unique_ptr<host::LinePort> port = host::OpenLine(k.port, k.line, host::Rs485Settings{}).port;
    // The port watches the same flag as the loop below. gStop is a global, so the pointer outlives
    // the port.
    port->SetStopFlag(&gStop);
    std::unique_ptr<host::CaptureWriter> capture;
    if (!k.captureFile.empty()) {
        // Created before listening starts, so a file that cannot be made ends the command before a
        // frame has been shown and not captured.
        try {
            capture = host::CaptureWriter::Create(k.captureFile);
        } catch (const host::CaptureError &e) {
            throw ToolError(kExitFailure, e.what());
        }
    }
    // Only a negative value means that --gap was not given; a typed 0 is used as it stands.
    const auto gap = o.sniffGapMs >= 0 ? std::chrono::microseconds(std::chrono::milliseconds(o.sniffGapMs))
                                       : CharacterWait(k.line.baud);
    host::FrameCutter cutter(gap);
    std::fprintf(stderr, "cnetctl: listening on %s at %d baud, sending nothing (a frame ends after %.1f ms of silence)\n",
                 k.port.c_str(), k.line.baud, std::chrono::duration<double, std::milli>(gap).count());
    const bool json = o.format == "json";
    const auto started = Clock::now();
    // Measured on the steady clock, so setting the system's time does not stretch or shorten the
    // run; 1.5 seconds become 1500000 microseconds. With a duration of 0 the deadline equals the
    // start, and the loop does not look at it.
    const auto deadline = started + std::chrono::microseconds(static_cast<int64_t>(o.sniffDuration * 1e6));
    int64_t shown = 0;
    // Empty until the first piece, whose gap is therefore shown as 0. Later gaps run from the last
    // byte of one piece to the first byte of the next.
    std::optional<std::chrono::system_clock::time_point> previousEnd;
    std::vector<host::CutPiece> pieces;
    const auto show = [&] {
        for (host::CutPiece &piece : pieces) {
            // One read may finish several pieces, so the limit is tested for each of them. Pieces
            // beyond it are discarded by the clear below, and the final show after the loop adds
            // none either.
            if (o.sniffCount > 0 && shown >= o.sniffCount) break;
            ++shown;
            const DecodedFrame frame = DecodeFrame(piece.bytes);
            const host::CaptureDirection direction = GuessDirection(piece.bytes);
            const double gapMs =
                previousEnd ? std::chrono::duration<double, std::milli>(piece.first - *previousEnd).count() : 0;
            previousEnd = piece.last;
            const char *guess = direction == host::CaptureDirection::kToPlc     ? "request"
                                : direction == host::CaptureDirection::kFromPlc ? "answer"
                                                                                : "unknown";
            // As --trace draws them: -> to the PLC, <- from it.
            const char *arrow = direction == host::CaptureDirection::kToPlc     ? "->"
                                : direction == host::CaptureDirection::kFromPlc ? "<-"
                                                                                : "??";
            const std::string kind(host::CaptureKindName(piece.kind));
            if (json) {
                JsonWriter out;
                out.BeginObject().Member("time", TimeOfDay(piece.first));
                out.Member("time_us", std::chrono::duration_cast<std::chrono::microseconds>(
                                          piece.first.time_since_epoch())
                                          .count());
                out.Key("gap_ms").Fixed(gapMs, 3).Member("direction", guess).Member("kind", kind);
                out.Member("bytes", host::NameControlCharacters(piece.bytes));
                WriteFrameMembers(out, frame);
                out.EndObject();
                std::printf("%s\n", out.str().c_str());
            } else {
                const std::string mark = piece.kind == host::CaptureKind::kFrame ? "" : "[" + kind + "] ";
                std::printf("%s +%.1f ms %s %s%s\n    %s\n", TimeOfDay(piece.first).c_str(), gapMs, arrow,
                            mark.c_str(), DescribeFrame(frame).c_str(), host::NameControlCharacters(piece.bytes).c_str());
            }
            // stdout into a pipe or a file is buffered in blocks; flushing after each piece lets a
            // program at the other end see a frame when it passes.
            std::fflush(stdout);
            if (capture) {
                // The bytes are moved out of the piece here, so everything that decodes or prints
                // them has to come before this.
                capture->Write({piece.first, direction, piece.kind, k.port, std::move(piece.bytes)});
            }
        }
        pieces.clear();
    };
    uint8_t buffer[256];
    // The number of frames is tested here as well as in show, so the command ends as soon as the
    // last one is out instead of waiting for more traffic.
    while (gStop == 0 && (o.sniffCount == 0 || shown < o.sniffCount)) {
        if (o.sniffDuration > 0 && Clock::now() >= deadline) break;
        // The short wait brings the loop round on a silent line too, where it has to notice a
        // stop, the deadline and the silence that ends a frame.
        const int got = port->ReadSome(buffer, 10);
        // Taken once per read, so bytes that arrive together share one time. This is the system
        // clock, because the times are printed and captured as times of day.
        const auto now = std::chrono::system_clock::now();
        // A read that fails after a signal is a stop, not a port error, and goes on to the normal
        // ending below. For a real failure, the bytes still held by the cutter are shown before
        // the error is thrown.
        if (got < 0) {
            if (gStop != 0) break;
            cutter.Flush(pieces);
            show();
            throw ToolError(kExitPortError, k.port + " failed or hung up while listening");
        }
        // Silence has to be reported to the cutter as well; otherwise a frame without its end byte
        // would stay hidden until the next byte came.
        if (got > 0) cutter.Feed({buffer, static_cast<size_t>(got)}, now, pieces);
        else cutter.FlushIfSilent(now, pieces);
        show();
    }
    // What the cutter still holds when the loop ends, such as a frame cut off by the deadline, is
    // shown too, as far as the limit allows.
    cutter.Flush(pieces);
    show();
    return kExitOk;
}

// Output that cannot be written (a full disk, a closed pipe) is a failure.
int FinishOutput(int code) {
    // printf mostly fills a buffer, so a full disk may come to light only at this flush, while
    // ferror remembers an earlier failure. Only a success is turned into a failure; a code that
    // already names another error is kept.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "cnetctl: cannot write the output: %s\n", std::strerror(errno));
        return code == kExitOk ? kExitFailure : code;
    }
    return code;
}

// Declares the subcommands, parses the command line into one Options, settles the values that
// depend on which command was given, and runs that command. Usage errors found by the parser are
// printed here and return a code; errors thrown by the commands go through to main.
int Run(int argc, char **argv) {
    Options o;
    CLI::App app("cnetctl: reads and writes a Cnet PLC through the driver, as a panel runtime does", "cnetctl");
    app.set_version_flag("--version", "cnetctl " CNET_VERSION);
    app.require_subcommand(1);
    app.footer(kFooter);
    // An option given twice takes its last value, as in most tools.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // A subcommand copies the option defaults of its parent when it is created, so the rule that
    // the last value wins must be set before the first one is added.
    CLI::App *read = app.add_subcommand("read", "read COUNT values (default 1); with --type ascii, COUNT characters");
    read->add_option("ADDRESS COUNT", o.arguments, "the first address, and how many values")->expected(1, 2);
    AddLineOptions(*read, o, true);
    AddValueOptions(*read, o);
    AddFormat(*read, o, {"table", "json", "csv"});

    CLI::App *write = app.add_subcommand("write", "write the values from ADDRESS on");
    write->add_option("ADDRESS VALUE", o.arguments, "the first address, then the values")->expected(2, -1);
    AddLineOptions(*write, o, true);
    AddValueOptions(*write, o);
    AddFormat(*write, o, {"table", "json"});

    CLI::App *poll = app.add_subcommand("poll", "read again and again, then print statistics");
    poll->add_option("ADDRESS COUNT", o.arguments, "the first address, and how many values")->expected(1, 2);
    AddLineOptions(*poll, o, true);
    AddValueOptions(*poll, o);
    AddFormat(*poll, o, {"table", "json", "csv"});
    poll->add_option("-i,--interval", o.intervalMs, "ms from the start of one round to the next (default 1000)")
        ->check(CLI::Range(0, 3600000));
    // Starting the range at 1 keeps 0, which means no limit, out of reach of the command line; it
    // comes only from leaving the option out.
    poll->add_option("-c,--count", o.rounds, "stop after N rounds (default: until Ctrl-C)")
        ->check(CLI::Range(int64_t{1}, int64_t{INT32_MAX}));
    poll->footer(
        "\nStatistics count successful rounds only; failures are listed by cause. Exit code: 0 when every "
        "round succeeded, otherwise the code of the last failure.");

    CLI::App *scan = app.add_subcommand("scan", "which stations answer on this line");
    // No --station here, and --parity may be a list.
    AddLineOptions(*scan, o, false, true);
    AddFormat(*scan, o, {"table", "json", "csv"});
    scan->add_option("--bauds", o.bauds, "baud rates to try, such as 9600,19200,38400,57600,115200 (default: --baud)")
        ->type_name("LIST");
    scan->add_option("--stations", o.stations, "stations to try, such as 0-31 (default) or 1,2,5")->type_name("LIST");
    scan->add_option("--address", o.scanAddress, "what each station is asked for (default D0)")->type_name("ADDRESS");
    scan->footer(
        "\nEach station gets one short read (--timeout defaults to 100 ms and --retries to 1 here). With --bauds or a "
        "--parity list, each setting is tried in turn, the shortest timeout first (from the setting's character "
        "time and a turnaround, at least 30 ms, unless --timeout is given), with progress on stderr; the table says "
        "what answered at which settings. Ctrl-C prints what was found so far.");

    CLI::App *watch = app.add_subcommand("watch", "read addresses again and again, print only their changes");
    watch->add_option("ADDRESS", o.arguments, "the addresses to watch, one value each")->expected(1, -1);
    AddLineOptions(*watch, o, true);
    AddValueOptions(*watch, o);
    AddFormat(*watch, o, {"table", "json"});
    watch->add_option("-i,--interval", o.intervalMs, "ms from the start of one round to the next (default 1000)")
        ->check(CLI::Range(0, 3600000));
    watch->add_option("-c,--count", o.rounds, "stop after N rounds (default: until Ctrl-C)")
        ->check(CLI::Range(int64_t{1}, int64_t{INT32_MAX}));
    watch->footer(
        "\nThe first round prints every value; later rounds only those that changed, each with the time of its "
        "read. A failed read is said once on stderr; the value is printed again once read. Exit code: 0, or the "
        "code of the last failure.");

    CLI::App *info = app.add_subcommand("info", "the driver's limits, and how it serves ADDRESS");
    info->add_option("ADDRESS", o.arguments, "an address to classify")->expected(0, 1);
    // info opens no line, so it gets this one option instead of the whole set from AddLineOptions.
    info->add_option("--driver", o.connection.driverPath, "the driver library")->check(kNonEmpty)->type_name("PATH");

    CLI::App *sniff = app.add_subcommand("sniff", "listen on a line another master drives and show every frame");
    // sniff has its own short set of options: it sends nothing, so station, retries and timeouts
    // would have no effect. The port is required, since there is no simulator to fall back on.
    sniff->add_option("-p,--port", o.connection.port, "serial device, or tcp://HOST:PORT")
        ->check(kNonEmpty)
        ->required()
        ->type_name("DEVICE");
    sniff->add_option("-b,--baud", o.connection.line.baud, "line speed (default 9600)")->check(CLI::Range(1, 4000000));
    sniff->add_option("--parity", o.parity, "none (default), even or odd")
        ->check(CLI::IsMember({"none", "even", "odd", "n", "e", "o"}, CLI::ignore_case));
    sniff->add_option("--data-bits", o.connection.line.dataBits, "7 or 8 (default)")->check(CLI::IsMember({7, 8}));
    sniff->add_option("--stop-bits", o.connection.line.stopBits, "1 (default) or 2")->check(CLI::IsMember({1, 2}));
    sniff->add_option("--capture", o.connection.captureFile, "also write every frame to FILE, a pcap file")
        ->check(kNonEmpty)
        ->type_name("FILE");
    sniff->add_option("-f,--format", o.format, "text or json (one object a frame; default text)")
        ->check(CLI::IsMember({"text", "json"}));
    sniff->add_option("-c,--count", o.sniffCount, "stop after N frames (default: until Ctrl-C)")
        ->check(CLI::Range(int64_t{1}, int64_t{INT32_MAX}));
    sniff->add_option("--duration", o.sniffDuration, "stop after S seconds (default: until Ctrl-C)")
        ->check(CLI::Range(0.001, 1e7));
    sniff->add_option("--gap", o.sniffGapMs,
                      "ms of silence that end a frame (default: the driver's wait between characters at the baud)")
        ->check(CLI::Range(0, 60000));
    sniff->footer("\nSends nothing. Frames are cut at their start and end bytes and at silence; damaged and cut-off "
                  "frames and stray bytes are shown as such.");

    std::vector<std::string> args = CommandFirst(argc, argv);
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    try {
        // The requests for help and for the version arrive as exceptions derived from ParseError,
        // so their handlers must stand before its own; exit prints the text and returns 0 for
        // them.
        app.parse(args);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // An empty list means that no command was recognised. The word to complain about is then
        // looked for in argv as it was typed, with the flags that take no value listed so that the
        // word after one of them is not mistaken for its value.
        if (app.get_subcommands().empty()) {
            // No command: name the word that was meant as one, and the nearest command.
            const std::string word = FirstBareWord(std::vector<std::string>(argv + 1, argv + argc),
                                                   {"--rs485", "--echo", "--trace", "-v", "--verbose", "-q", "--quiet"});
            std::fprintf(stderr, "cnetctl: %s (see cnetctl --help)\n",
                         UnknownCommandMessage(word, {std::begin(kCommands), std::end(kCommands)}).c_str());
            return kExitUsage;
        }
        std::string command;
        // Puts the command into the hint, so that a mistake in read points to "cnetctl read
        // --help" and not to the general help.
        for (const CLI::App *sub : app.get_subcommands()) command = sub->get_name() + " ";
        std::fprintf(stderr, "cnetctl: %s (see cnetctl %s--help)\n", e.what(), command.c_str());
        return kExitUsage;
    }
    // Set before any command runs, because each Connection is built from these options.
    o.connection.stop = &gStop;
    // scan takes a list of parities; the line opens with the first.
    const std::string parity =
        scan->parsed() ? std::string(1, static_cast<char>(ParseParityList(o.parity).front())) : o.parity;
    // The parser stored speed, data bits and stop bits in the line but kept the parity as text;
    // here all four become one LineSettings.
    o.connection.line = host::ParseLineOptions(o.connection.line.baud, parity, o.connection.line.dataBits,
                                               o.connection.line.stopBits);
    if (scan->parsed()) {
        // count() tells whether the option was typed: "--timeout 500" stays 500, while the same
        // number as the default becomes 100. The number of retries is treated likewise.
        o.scanTimeoutGiven = scan->get_option("--timeout")->count() > 0;
        if (!o.scanTimeoutGiven) o.connection.timeoutMs = 100;
        if (scan->get_option("--retries")->count() == 0) o.connection.retries = 1;
        // A comma marks a list: "none,even" asks for several settings, while "even" alone, without
        // --bauds, is an ordinary scan of one line setting.
        return CommandScan(o, !o.bauds.empty() || o.parity.find(',') != std::string::npos);
    }
    if (sniff->parsed()) {
        // The shared default is "table", which sniff does not offer; its check sees only values
        // that were typed, so the default has to be replaced here.
        if (sniff->get_option("--format")->count() == 0) o.format = "text";
        return CommandSniff(o);
    }
    if (read->parsed()) return CommandRead(o);
    if (write->parsed()) return CommandWrite(o);
    if (poll->parsed()) return CommandPoll(o);
    if (watch->parsed()) return CommandWatch(o);
    // The parser insists on exactly one command, so only info can be left.
    return CommandInfo(o);
}

}  // namespace

int main(int argc, char **argv) {
    // Installed before Run, so a signal during parsing or while the port is being opened is
    // noticed as well.
    base::SetFlagOnStopRequest(gStop);
    int code = kExitFailure;
    try {
        // A command that finishes returns its code; the handlers below choose one for each kind of
        // exception. std::exception has to stay last, or it would take the errors derived from it
        // that need a code of their own.
        code = Run(argc, argv);
    } catch (const Stopped &) {
        code = 128 + gStop;
    } catch (const UsageError &e) {
        std::fprintf(stderr, "cnetctl: %s\n", e.what());
        code = kExitUsage;
    } catch (const ToolError &e) {
        std::fprintf(stderr, "cnetctl: %s\n", e.what());
        code = e.exitCode();
    } catch (const host::DriverLoadError &e) {
        std::fprintf(stderr, "cnetctl: %s\n", e.what());
        code = kExitFailure;
    } catch (const host::HostError &e) {  // the serial port
        std::fprintf(stderr, "cnetctl: %s\n", e.what());
        code = kExitPortError;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cnetctl: %s\n", e.what());
        code = kExitFailure;
    }
    // A stop outranks any other result: sniff returns 0 after Ctrl-C, and an error may have come
    // up only because the signal cut something short.
    if (gStop != 0) code = 128 + gStop;
    // Reached after the handlers as well, so output printed before a failure is flushed and
    // checked too.
    return FinishOutput(code);
}

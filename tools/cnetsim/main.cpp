// cnetsim: a Cnet PLC on a pty or a serial line, for trying the driver and
// the tools without a PLC.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/frame_trace.h"
#include "host/pty.h"
#include "host/serial_port.h"
#include "sim/fault_syntax.h"
#include "sim/request_stream.h"
#include "sim/simulator.h"
#include "tools/cnetsim/state_file.h"
#include "tools/common/option_values.h"

namespace {

using namespace cnet;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t gStop = 0;
void OnStopSignal(int) { gStop = 1; }

constexpr char kUsage[] = R"(usage: cnetsim (--pty [LINK] | --port DEVICE) [options]

Plays one or more Cnet PLC stations on a serial line, answering the
driver's request frames from memory.

Line:
  --pty [LINK]        create a pty pair and serve its master side; print the
                      slave's path (give that to the client as its port); with
                      LINK, also make LINK a symlink to it
  --port DEVICE       serve a real serial device instead
  --baud N            line speed (default 9600); paces the answers on a pty
  --parity P          none, even or odd (default none)
  --data-bits N       7 or 8 (default 8)
  --stop-bits N       1 or 2 (default 1)

PLC:
  --station LIST      stations to answer, such as 1,2,5 (default 1); each has
                      its own memory
  --turnaround MS     wait before answering (default 5)
  --no-pace           answer at once, without character times or turnaround
  --state FILE        load the memory from FILE at start, save it on exit and
                      after writes (at most once a second)
  --fault RULE        inject faults, repeatable: KIND:every=N, KIND:from=N or
                      KIND:rate=P (0 to 1), optionally ,ms=N for delay and split;
                      KIND: no-answer, delay, nak, bad-bcc, bad-digit, garbage,
                      split, truncated, late
  --seed N            seed of the random fault rules (default 1)
  --trace             print every frame received and sent

  --help, --version

Runs until SIGINT or SIGTERM, then prints what it answered.
Exit codes: 0 stopped by a signal, 1 a failure (port, state file), 2 usage.
)";

struct Options {
    bool pty = false;
    std::string link;
    std::string port;
    host::LineSettings line;
    std::vector<uint8_t> stations{1};
    int turnaroundMs = 5;
    bool pace = true;
    std::string stateFile;
    std::vector<sim::FaultRule> faults;
    uint32_t seed = 1;
    bool trace = false;
};

Options ParseOptions(int argc, char **argv) {
    Options o;
    std::string parity = "none";
    tools::Arguments args(argc, argv);
    while (!args.Done()) {
        const std::string arg = args.Next();
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("cnetsim %s\n", CNET_VERSION);
            std::exit(0);
        } else if (arg == "--pty") {
            o.pty = true;
            args.OptionalValue(o.link);
        } else if (arg == "--port") {
            o.port = args.Value(arg);
        } else if (arg == "--baud") {
            o.line.baud = static_cast<int32_t>(tools::ParseInteger(args.Value(arg), 1, 4000000, arg));
        } else if (arg == "--parity") {
            parity = args.Value(arg);
        } else if (arg == "--data-bits") {
            o.line.dataBits = static_cast<int>(tools::ParseInteger(args.Value(arg), 7, 8, arg));
        } else if (arg == "--stop-bits") {
            o.line.stopBits = static_cast<int>(tools::ParseInteger(args.Value(arg), 1, 2, arg));
        } else if (arg == "--station") {
            o.stations = tools::ParseStations(args.Value(arg));
        } else if (arg == "--turnaround") {
            o.turnaroundMs = static_cast<int>(tools::ParseInteger(args.Value(arg), 0, 60000, arg));
        } else if (arg == "--no-pace") {
            o.pace = false;
        } else if (arg == "--state") {
            o.stateFile = args.Value(arg);
        } else if (arg == "--fault") {
            sim::FaultRule rule;
            std::string error;
            if (!sim::ParseFaultRule(args.Value(arg), rule, error))
                throw tools::UsageError("--fault: " + error);
            o.faults.push_back(rule);
        } else if (arg == "--seed") {
            o.seed = static_cast<uint32_t>(tools::ParseInteger(args.Value(arg), 0, UINT32_MAX, arg));
        } else if (arg == "--trace") {
            o.trace = true;
        } else {
            throw tools::UsageError("unknown argument '" + arg + "' (see cnetsim --help)");
        }
    }
    if (o.pty == !o.port.empty())
        throw tools::UsageError("give exactly one of --pty and --port (see cnetsim --help)");
    o.line = tools::ParseLineOptions(o.line.baud, parity, o.line.dataBits, o.line.stopBits);
    return o;
}

class Server {
public:
    Server(const Options &options, host::Line &line, sim::Simulator &simulator)
        : options_(options),
          line_(line),
          simulator_(simulator),
          trace_(stdout),
          characterTime_(std::chrono::microseconds(host::CharacterMicros(options.line))) {}

    // Serves until a stop signal; false when the line failed.
    bool Run() {
        sim::RequestStream stream;
        while (!gStop) {
            uint8_t byte;
            const int got = line_.ReadByte(byte, 200);
            if (got < 0) {
                std::fprintf(stderr, "cnetsim: %s failed or was disconnected\n", line_.Describe().c_str());
                return false;
            }
            if (got == 0) {
                SaveIfDue(false);
                continue;
            }
            if (auto frame = stream.Feed(byte)) Answer(*frame);
        }
        return true;
    }

    void SaveIfDue(bool now) {
        if (options_.stateFile.empty() || !dirty_) return;
        if (!now && Clock::now() - lastSave_ < std::chrono::seconds(1)) return;
        try {
            tools::SaveStateFile(options_.stateFile, simulator_);
            dirty_ = false;
            lastSave_ = Clock::now();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "cnetsim: %s\n", e.what());
        }
    }

private:
    void Answer(const std::vector<uint8_t> &frame) {
        if (options_.trace) {
            trace_.Add(host::Direction::kReceived, frame, std::chrono::system_clock::now());
            trace_.Flush();
        }
        const sim::Reply reply = simulator_.Respond(frame);
        if (frame.size() > 3 && frame[3] == 'w') dirty_ = true;
        if (reply.empty()) return;
        if (options_.pace) std::this_thread::sleep_for(std::chrono::milliseconds(options_.turnaroundMs));
        for (const sim::Segment &segment : reply.segments) {
            std::this_thread::sleep_for(std::chrono::milliseconds(segment.delayMs));
            if (options_.trace)
                trace_.Add(host::Direction::kSent, segment.bytes, std::chrono::system_clock::now());
            Send(segment.bytes);
        }
        if (options_.trace) trace_.Flush();
        SaveIfDue(false);
    }

    // A pty takes bytes as fast as they come: send them at the line's pace.
    void Send(const std::vector<uint8_t> &bytes) {
        if (!options_.pace) {
            line_.WriteAll(bytes);
            return;
        }
        auto next = Clock::now();
        for (uint8_t b : bytes) {
            std::this_thread::sleep_until(next);
            line_.WriteAll({&b, 1});
            next += characterTime_;
        }
    }

    const Options &options_;
    host::Line &line_;
    sim::Simulator &simulator_;
    host::FrameTrace trace_;
    Clock::duration characterTime_;
    bool dirty_ = false;
    Clock::time_point lastSave_{};
};

void PrintCounts(const sim::Simulator &simulator) {
    const sim::SimulatorStats &s = simulator.stats();
    std::printf("cnetsim: %llu frames: %llu answered, %llu refused (NAK), %llu not for us\n",
                static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.accepted),
                static_cast<unsigned long long>(s.refused), static_cast<unsigned long long>(s.ignored));
    for (size_t k = 0; k < sim::kFaultKinds; ++k) {
        const auto kind = static_cast<sim::FaultKind>(k);
        if (const uint64_t n = simulator.faults().Count(kind); n > 0) {
            std::printf("cnetsim: injected %-10s %llu\n", std::string(sim::FaultName(kind)).c_str(),
                        static_cast<unsigned long long>(n));
        }
    }
}

int Run(const Options &options) {
    sim::Simulator simulator(options.seed);
    for (uint8_t station : options.stations) simulator.AddStation(station);
    for (const sim::FaultRule &rule : options.faults) simulator.faults().Add(rule);
    if (!options.stateFile.empty()) tools::LoadStateFile(options.stateFile, simulator);

    std::unique_ptr<host::Line> line;
    std::string where;
    if (options.pty) {
        auto pty = host::PtyLine::Create(options.link);
        where = pty->slavePath() + (options.link.empty() ? "" : " (link " + options.link + ")");
        line = std::move(pty);
    } else {
        line = host::SerialPort::Open(options.port, options.line);
        where = options.port;
    }
    std::string stations;
    for (uint8_t s : options.stations) stations += (stations.empty() ? "" : ",") + std::to_string(s);
    std::printf("cnetsim: station %s on %s, %d baud\n", stations.c_str(), where.c_str(), options.line.baud);
    std::fflush(stdout);

    Server server(options, *line, simulator);
    const bool ok = server.Run();
    server.SaveIfDue(true);
    PrintCounts(simulator);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;  // no SA_RESTART: a wait returns at once
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const tools::UsageError &e) {
        std::fprintf(stderr, "cnetsim: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cnetsim: %s\n", e.what());
        return 1;
    }
}

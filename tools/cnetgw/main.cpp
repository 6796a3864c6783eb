// cnetgw: polls PLC tags through the driver on one or more serial lines and
// publishes them to an MQTT broker; takes writes through command topics.
#include <signal.h>
#include <sys/stat.h>

#include <systemd/sd-daemon.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/outputs/http/http_server.h"
#include "gateway/runtime/instance_lock.h"
#include "gateway/line/line_worker.h"
#include "gateway/outputs/http/metrics.h"
#include "gateway/runtime/process_memory.h"
#include "gateway/core/read_planner.h"
#include "gateway/runtime/runtime.h"
#include "gateway/outputs/json/json_output.h"
#include "gateway/outputs/sparkplug/sparkplug_node.h"
#include "gateway/outputs/sparkplug/sparkplug_output.h"
#include "gateway/outputs/http/status_api.h"
#include "base/option_values.h"
#include "tools/cnetgw/fleet_command.h"

namespace {

using namespace cnet;
using namespace cnet::gateway;

volatile std::sig_atomic_t gStop = 0;
volatile std::sig_atomic_t gReload = 0;
volatile std::sig_atomic_t gDump = 0;
void OnStopSignal(int signal) { gStop = signal; }
void OnReloadSignal(int) { gReload = 1; }
void OnDumpSignal(int) { gDump = 1; }

// SIGHUP and SIGUSR1 end a process by default, and a service manager or an
// operator may send them as soon as the program is started: both are held
// (blocked, so that they wait as pending) from the program's first own
// instruction, before the libraries' constructors and main, until main has
// put their handlers in place. The executable's preinit array runs first
// of all that is its own.
sigset_t HeldUntilHandled() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGHUP);
    sigaddset(&held, SIGUSR1);
    return held;
}
void HoldSignals(int, char **, char **) {
    const sigset_t held = HeldUntilHandled();
    sigprocmask(SIG_BLOCK, &held, nullptr);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const kHoldSignalsFirst)(int, char **, char **) = HoldSignals;

constexpr char kFooter[] = R"(
Topics: PREFIX/GATEWAY/status (retained: online, or the last will offline),
PREFIX/GATEWAY/LINE/status, PREFIX/GATEWAY/LINE/STATION/TAG (retained JSON
values), and PREFIX/GATEWAY/LINE/STATION/TAG/set for writes to writable
tags, answered on .../set/result or the MQTT 5 response topic.

SIGHUP reads FILE again: unchanged lines scan on, changed ones restart; a
file that does not pass --check is refused and the running one stays.
SIGUSR1 writes each line's flight recorder (its last frames) to a pcap
file in [recorder] dir; anomalies on a line freeze one into its anomalies
folder by themselves.
One cnetgw per configuration: a second one exits, naming the first.
cnetgw fleet --broker URI: every gateway under a prefix (cnetgw fleet --help).

Exit codes: 0 stopped by SIGINT or SIGTERM (or --check passed), 1 a failure
(another cnetgw runs this configuration), 2 a command line or configuration
that cannot be used.)";

void PrintPlan(const GatewayConfig &config) {
    std::string brokers;
    for (const BrokerAddress &b : config.broker.addresses) brokers += (brokers.empty() ? "" : ", then ") + b.uri;
    std::printf("gateway %s, broker %s, topics %s/%s/...\n", config.name.c_str(), brokers.c_str(),
                config.broker.prefix.c_str(), config.name.c_str());
    for (const LineConfig &line : config.lines) {
        const LineTiming timing = LineTiming::For(line);
        std::printf("line %s on %s, %d baud: character %.3f ms, turnaround %.0f ms, trailing wait %.0f ms\n",
                    line.name.c_str(), line.port.c_str(), line.line.baud, timing.characterMs, timing.turnaroundMs,
                    timing.trailingWaitMs);
        for (const StationConfig &station : line.stations) {
            std::map<int, std::vector<size_t>> byInterval;
            for (size_t t = 0; t < station.tags.size(); ++t) byInterval[station.tags[t].scanMs].push_back(t);
            for (const auto &[interval, tags] : byInterval) {
                const ReadPlan plan = PlanReads(station.tags, tags, timing);
                std::printf("  station %d, every %d ms: %zu %s in %zu %s, %.1f ms per scan (one per tag: %.1f ms)\n",
                            station.number, interval, tags.size(), tags.size() == 1 ? "tag" : "tags",
                            plan.blocks.size(), plan.blocks.size() == 1 ? "request" : "requests", plan.costMs,
                            OneReadPerTagCostMs(station.tags, tags, timing));
                for (const ReadBlock &block : plan.blocks) {
                    std::string names;
                    for (size_t t : block.tags) names += (names.empty() ? "" : " ") + station.tags[t].name;
                    if (block.contact) {
                        std::printf("    %cX%d: %s\n", block.letter, block.first, names.c_str());
                    } else {
                        std::printf("    %c%d, %d %s: %s\n", block.letter, block.first, block.words,
                                    block.words == 1 ? "word" : "words", names.c_str());
                    }
                }
            }
        }
    }
}

// The outputs, in the order they start and stop: each one line. A new
// output is a folder of its own under gateway/outputs/ and its line here.
// The session whose connection the metrics and the status API show: the
// JSON topics', or the Sparkplug node's when it runs alone.
MqttLink &WireOutputs(const GatewayConfig &config, GatewayRuntime &runtime) {
    MqttLink *shown = nullptr;
    if (config.jsonTopics) shown = &runtime.Add(std::make_unique<JsonOutput>(config, runtime.spool(), runtime.Entry())).link();
    if (config.sparkplug.enabled) {
        MqttLink &session = runtime.Add(std::make_unique<SparkplugOutput>(config, runtime.Entry())).link();
        if (shown == nullptr) shown = &session;
    }
    if (shown == nullptr) throw std::logic_error("a configuration without an output");
    return *shown;
}

// Until SIGINT or SIGTERM; SIGHUP reloads the file.
int Run(const std::string &file, const GatewayConfig &config, const RuntimeOptions &options) {
    LimitMallocArenas();
    // The spool, the command record and the recorder's files hold the
    // plant's values and commands: for the gateway's user alone, as under
    // the unit (UMask=0077), wherever it runs.
    ::umask(::umask(0) | 0077);
    // The configuration's state folder, when something of it goes there
    // (only the user may look in: commands and values).
    if (!config.stateDir.empty()) {
        for (const std::string &kept : {config.CommandsPath(), config.spool.path}) {
            if (kept.rfind(config.stateDir + "/", 0) != 0) continue;
            const std::filesystem::path folder = std::filesystem::path(kept).parent_path();
            std::error_code error;
            if (std::filesystem::create_directories(folder, error)) {
                std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
            }
            if (error) throw std::runtime_error("cannot make the state folder " + folder.string() + ": " + error.message());
        }
    }
    // Before anything touches the spool, the ledger or the broker: a
    // second gateway on this configuration, wherever it was started,
    // stops here.
    const InstanceLock lock(config.CommandsPath() + ".lock");
    GatewayRuntime runtime(config, options);
    MqttLink &broker = WireOutputs(config, runtime);
    // The metrics endpoint and the HTTP server first: an address that
    // cannot be had is an error before the gateway says it is online.
    std::unique_ptr<Metrics> metrics;
    const auto updateMetrics = [&metrics, &runtime, &broker] {
        const std::vector<std::shared_ptr<LineWorker>> workers = runtime.Lines();
        std::vector<LineWorker *> lines;
        for (const auto &worker : workers) lines.push_back(worker.get());
        metrics->Update(lines, broker, runtime.spool());
    };
    if (!config.metrics.empty() || !config.http.listen.empty()) {
        metrics = std::make_unique<Metrics>(config.metrics);
        // Every series there from the first scrape on (at zero), not an
        // empty text until the loop's first second has passed.
        updateMetrics();
        metrics->Serve();
    }
    // The status page, the JSON API and /metrics again, on one server.
    std::unique_ptr<StatusApi> api;
    std::unique_ptr<HttpServer> http;
    if (!config.http.listen.empty()) {
        ApiSources sources;
        sources.name = config.name;
        sources.version = CNET_VERSION;
        sources.lines = [&runtime] { return runtime.Lines(); };
        sources.brokerConnected = [&broker] { return broker.connected(); };
        sources.spoolDepth = [&runtime]() -> int64_t {
            return runtime.spool() != nullptr ? static_cast<int64_t>(runtime.spool()->depth()) : -1;
        };
        sources.write = [&runtime](const WriteRequest &request, AnswerHook answer) {
            return runtime.Write(request, std::move(answer));
        };
        sources.metricsText = [&metrics] { return metrics->Text(); };
        api = std::make_unique<StatusApi>(std::move(sources), config.http.token);
        http = std::make_unique<HttpServer>(config.http.listen, api->Handler());
        std::printf("cnetgw: status page on http://%s/\n", ParseListenAddress(config.http.listen)->Text().c_str());
    }
    runtime.Start();
    std::printf("cnetgw: %s publishing to %s as %s/...\n", config.name.c_str(), config.broker.uri.c_str(),
                runtime.base().c_str());
    std::fflush(stdout);
    // Under systemd (Type=notify): ready now, and alive as long as this
    // loop runs.
    sd_notify(0, "READY=1");
    uint64_t watchdogUs = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdogUs) > 0;
    auto lastPing = std::chrono::steady_clock::now(), lastMetrics = lastPing;
    while (gStop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (gReload != 0 && gStop == 0) {
            gReload = 0;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu",
                       static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                           static_cast<unsigned long long>(now.tv_nsec) / 1000ULL);
            runtime.Reload(file);
            sd_notify(0, "READY=1");
        }
        if (gDump != 0) {
            gDump = 0;
            runtime.DumpRecorders();
        }
        runtime.WriteFrozen();
        const auto now = std::chrono::steady_clock::now();
        if (watchdog && now - lastPing >= std::chrono::microseconds(watchdogUs / 2)) {
            sd_notify(0, "WATCHDOG=1");
            lastPing = now;
        }
        if (metrics && now - lastMetrics >= std::chrono::seconds(1)) {
            updateMetrics();
            lastMetrics = now;
        }
    }
    sd_notify(0, "STOPPING=1");
    // No write comes in over HTTP once the lines stop.
    if (api) api->Stop();
    http.reset();
    runtime.Stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // First of all: a SIGHUP (a reload) never ends the gateway, also while
    // it starts; one that comes before the loop runs is taken there. Held
    // already (above); held again here for a start without the preinit
    // array, and let through once the handlers are in place.
    const sigset_t held = HeldUntilHandled();
    sigprocmask(SIG_BLOCK, &held, nullptr);
    struct sigaction reload {};
    reload.sa_handler = OnReloadSignal;
    reload.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &reload, nullptr);
    // SIGUSR1 (the flight recorder to a file) is never fatal either; one
    // that comes before the loop is taken there.
    struct sigaction dump {};
    dump.sa_handler = OnDumpSignal;
    dump.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &dump, nullptr);
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A SIGHUP or SIGUSR1 that waited is taken now, by its handler.
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    // cnetgw fleet ...: the view of every gateway under a prefix.
    if (argc > 1 && std::string(argv[1]) == "fleet") return FleetCommand(argc - 1, argv + 1, &gStop);

    std::string file, driver;
    bool check = false;
    int verbose = 0;
    CLI::App app("cnetgw: polls PLC tags through the Cnet driver and publishes them to an MQTT broker", "cnetgw");
    app.set_version_flag("--version", "cnetgw " CNET_VERSION);
    app.footer(kFooter);
    app.add_option("FILE", file, "the gateway's TOML configuration")->required();
    app.add_flag("--check", check, "check FILE and print the read plan of every line, then exit");
    app.add_option("--driver", driver, "the driver library (default: the configuration's, or the installed one)")
        ->type_name("PATH");
    app.add_flag("-v,--verbose", verbose, "-v: each reception on stderr; -vv: also the driver's log");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "cnetgw: %s (see cnetgw --help)\n", e.what());
        return 2;
    }
    GatewayConfig config;
    try {
        config = ReadGatewayConfig(file, driver);
    } catch (const ConfigError &e) {
        std::fprintf(stderr, "cnetgw: %s\n", e.what());
        return 2;
    }
    for (const std::string &warning : config.warnings) std::fprintf(stderr, "cnetgw: warning: %s\n", warning.c_str());
    if (!config.http.tokenWarning.empty()) std::fprintf(stderr, "cnetgw: %s\n", config.http.tokenWarning.c_str());
    if (check) {
        PrintPlan(config);
        if (config.sparkplug.enabled) std::fputs(SparkplugNode::Describe(config).c_str(), stdout);
        return 0;
    }
    try {
        return Run(file, config, RuntimeOptions{driver, verbose, &gStop});
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cnetgw: %s\n", e.what());
        return 1;
    }
}

// The running gateway: the spool, the command ledger and desk, a worker
// thread per line and the outputs they report to (added by the program,
// see Add), started, reloaded and stopped as one.
//
// Each line has a flight recorder of its own (the last frames on the
// line); a kept line keeps its ring, a restarted one starts a new one.
//
// A reload reads the configuration again and changes only what changed:
// a line whose settings are all alike keeps its worker (it scans on with
// no gap, its queued writes stay), a changed line's worker is stopped and a
// new one started, a removed line stops and an added one starts. The
// spool, the ledger and the MQTT session (one client, no reconnect) are
// the same before and after. What the link, the spool and the ledger were
// made from (name, [mqtt], [spool], [commands], metrics, [http],
// [recorder]) cannot change
// while the gateway runs: a reload that changes one is refused.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/command_ledger.h"
#include "gateway/core/commands.h"
#include "gateway/core/config.h"
#include "gateway/core/sequence_keeper.h"
#include "gateway/line/flight_recorder.h"
#include "gateway/line/line_worker.h"
#include "gateway/line/output.h"
#include "gateway/outputs/mqtt/spool.h"

namespace cnet::gateway::inline runtime {

// Reads and checks a configuration file, as `cnetgw --check` does and as a
// reload does; `driver`, when not empty, stands for the file's driver (the
// --driver option). Throws ConfigError naming FILE:LINE:COL.
GatewayConfig ReadGatewayConfig(const std::string &path, const std::string &driver);

// The first setting of `running` that `next` changes and that cannot
// change while the gateway runs, as the file names it ("name", "[mqtt]",
// ...); nullopt when there is none.
std::optional<std::string> FixedSettingChanged(const GatewayConfig &running, const GatewayConfig &next);

struct RuntimeOptions {
    std::string driver;  // --driver: kept across reloads
    int verbose = 0;
    // Set by the signal handler: every line stops (and a request under way
    // ends) when it is set.
    const volatile std::sig_atomic_t *stop = nullptr;
};

class GatewayRuntime {
public:
    // Opens the spool and the command ledger and makes the line workers;
    // nothing connects or runs yet. Throws what they throw.
    GatewayRuntime(GatewayConfig config, RuntimeOptions options);
    // Stops, as Stop() does, when still running.
    ~GatewayRuntime();
    GatewayRuntime(const GatewayRuntime &) = delete;
    GatewayRuntime &operator=(const GatewayRuntime &) = delete;

    // An output, before Start: every line's worker reports to it (those
    // of a reload too), in the order the outputs were added, and it
    // starts and stops with the gateway. The output, kept while the
    // runtime lives.
    template <typename T>
    T &Add(std::unique_ptr<T> output) {
        T &added = *output;
        AddOutput(std::move(output));
        return added;
    }
    // What an output hands its writes to: Write.
    WriteEntry Entry();

    // Starts the outputs (in their order), then the lines.
    void Start();
    // Reads `path` again and applies it. A file that does not pass the
    // checks, or changes what cannot change while running, is refused with
    // one line on stderr ("cnetgw: reload refused: ...") and the running
    // configuration stays as it was. True when applied.
    bool Reload(const std::string &path);
    // The clean stop: the lines end (their status "stopped"), writes still
    // queued are refused, every tag's retained value goes out again as
    // "stale" (or is cleared: on_stop = "clear"), the flight recorder's
    // freezes still under way are written, and the outputs stop, each
    // delivering what it can first.
    void Stop();

    // SIGUSR1: every line's flight recorder into a capture file (one line
    // on stderr for each); the paths.
    std::vector<std::string> DumpRecorders();
    // From the main loop: the anomalies' freezes that are complete into
    // the anomaly folder.
    void WriteFrozen(bool all = false);

    // The line workers of the moment, in the configuration's order. A
    // worker may outlive a reload that stopped it: it then reports its
    // last figures and takes no more writes.
    std::vector<std::shared_ptr<LineWorker>> Lines() const;
    // A write, from any entry: the same checks, the same ledger, the same
    // line workers. `answer` is called once: now (outside the runtime's
    // lock) when the desk answers at once, or when the line is done.
    Dispatched Write(const WriteRequest &request, AnswerHook answer);

    // The configuration of the moment (a reload replaces it).
    std::shared_ptr<const GatewayConfig> config() const;
    Spool *spool() { return spool_.get(); }
    // PREFIX/GATEWAY
    const std::string &base() const { return base_; }

private:
    struct Line {
        std::shared_ptr<LineWorker> worker;
        std::thread thread;
        // The line's ring: kept while the worker is, new with a new one.
        std::shared_ptr<LineRecorder> recorder;
        // What each output hears the line with, in the outputs' order.
        std::vector<std::shared_ptr<LineListener>> listeners;
    };
    void AddOutput(std::unique_ptr<Output> output);
    Line MakeLine(const GatewayConfig &config, const LineConfig &line);
    static void Launch(Line &line);
    std::vector<std::shared_ptr<LineRecorder>> Recorders() const;
    // Joined lines: their queued writes refused with `why`, and their tags
    // retired: those `keeps` says the new configuration has made stale,
    // the others cleared.
    void Retire(std::vector<Line> &lines, const std::string &why,
                const std::function<bool(const LineConfig &, const StationConfig &, const TagConfig &)> &keeps,
                bool clearKept);

    RuntimeOptions options_;
    std::string base_;
    std::unique_ptr<Spool> spool_;
    CommandLedger ledger_;
    SequenceKeeper sequences_;  // the samples' seq, beside the command record
    FlightRecorder recorder_;  // the main thread's alone
    std::vector<std::unique_ptr<Output>> outputs_;

    // Guards what a command is dispatched with: the configuration, the
    // desk over its lines and the workers in the same order, which a reload
    // changes together.
    mutable std::mutex mutex_;
    std::shared_ptr<const GatewayConfig> config_;
    std::unique_ptr<CommandDesk> desk_;
    std::vector<Line> lines_;
    bool started_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
};

}  // namespace cnet::gateway::inline runtime

#include "gateway/runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "gateway/core/log.h"

namespace cnet::gateway::inline runtime {
namespace {

using Clock = std::chrono::steady_clock;

// How long a clean stop waits for the spool to deliver what the lines
// published last (their stale values among them) while the broker is there.
constexpr auto kStopDrain = std::chrono::seconds(5);

std::unique_ptr<Spool> OpenSpool(const GatewayConfig &config) {
    if (config.spool.path.empty()) return nullptr;
    return std::make_unique<Spool>(config.spool.path, SpoolLimits{config.spool.maxBytes, config.spool.maxAgeS * 1000});
}

// The gateway's settings a line worker reads besides its line's: when one
// changes, every line restarts to take it.
bool SameLineSettings(const GatewayConfig &a, const GatewayConfig &b) {
    return a.heartbeatMs == b.heartbeatMs && a.groupMessages == b.groupMessages &&
           a.silentAfterScans == b.silentAfterScans && a.silentIntervalMs == b.silentIntervalMs &&
           a.driverPath == b.driverPath;
}

std::string Names(const std::vector<std::string> &names) {
    if (names.empty()) return "none";
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

}  // namespace

GatewayConfig ReadGatewayConfig(const std::string &path, const std::string &driver) {
    GatewayConfig config = LoadConfig(path);
    if (!driver.empty()) config.driverPath = driver;
    return config;
}

std::optional<std::string> FixedSettingChanged(const GatewayConfig &running, const GatewayConfig &next) {
    if (running.name != next.name) return "name";
    if (!(running.broker == next.broker) || running.jsonTopics != next.jsonTopics) return "[mqtt]";
    if (!(running.sparkplug == next.sparkplug)) return running.sparkplug.enabled != next.sparkplug.enabled ? "[mqtt]" : "[sparkplug]";
    if (!(running.spool == next.spool)) return "[spool]";
    if (!(running.commands == next.commands)) return "[commands]";
    if (running.metrics != next.metrics) return "metrics";
    if (!(running.http == next.http)) return "[http]";
    if (!(running.recorder == next.recorder)) return "[recorder]";
    return std::nullopt;
}

GatewayRuntime::GatewayRuntime(GatewayConfig config, RuntimeOptions options)
    : options_(std::move(options)),
      base_(config.broker.prefix + "/" + config.name),
      spool_(OpenSpool(config)),
      // Before anything is subscribed: a command repeated after a restart
      // is told apart from a new one.
      ledger_(config.CommandsPath(), LedgerLimits{config.commands.maxEntries, config.commands.maxAgeS * 1000}),
      sequences_(config.CommandsPath() + ".seq"),
      mqtt_(config.broker, base_ + "/status"),
      recorder_(config.recorder, config.name) {
    if (config.sparkplug.enabled) {
        // Beside the JSON topics, the session is a client of its own (its
        // will, its client id, its brokers); alone, it is the link's.
        if (config.jsonTopics) sparkplugMqtt_ = std::make_unique<MqttLink>(config.SparkplugBroker(), base_ + "/status");
        // Sparkplug data is never replayed: a session's DATA belongs to its
        // birth, and the next birth carries the values of its moment.
        node_ = std::make_unique<SparkplugNode>(config, SparkplugLink(), [this](WriteRequest request) {
            // A DCMD write takes the desk's path: the same checks, the same
            // line queue; a failure is said, and the new value goes out as
            // DDATA.
            const std::string what =
                request.line + "/" + std::to_string(request.station) + "/" + request.tag;
            Write(request, [what](const CommandAnswer &answer) {
                if (!answer.ok) Logf("sparkplug: DCMD %s: %s (%s)", what.c_str(), answer.error.c_str(), answer.code.c_str());
            });
        });
    }
    if (config.jsonTopics) {
        mqtt_.UseSpool(spool_.get());
        json_ = std::make_unique<JsonTopics>(config, mqtt_, spool_.get());
    }
    config_ = std::make_shared<const GatewayConfig>(std::move(config));
    desk_ = std::make_unique<CommandDesk>(base_, config_->lines, &ledger_);
    for (const LineConfig &line : config_->lines) lines_.push_back(MakeLine(*config_, line));
}

GatewayRuntime::~GatewayRuntime() { Stop(); }

GatewayRuntime::Line GatewayRuntime::MakeLine(const GatewayConfig &config, const LineConfig &line) {
    Line made;
    made.recorder = recorder_.ForLine(line.name);
    client::ConnectionOptions options;
    options.port = line.port;
    options.line = line.line;
    options.retries = line.retries;
    options.timeoutMs = line.timeoutMs;
    options.charTimeoutMs = line.charTimeoutMs;
    options.sendDelayMs = static_cast<uint32_t>(line.sendDelayMs);
    options.recoveryMs = line.recoveryMs;
    options.rs485 = line.rs485;
    options.echo = line.echo;
    options.driverPath = config.driverPath;
    options.document = line.driverDocument;
    options.quiet = true;
    options.program = "cnetgw: line " + line.name;
    options.timeoutOption = "timeout_ms";  // the line's key in the configuration
    options.verbose = options_.verbose;
    options.stop = options_.stop;
    // Every connection the worker opens feeds the same ring: it outlives a reopened port.
    if (made.recorder) options.lineHook = [recorder = made.recorder](const host::LineEvent &event) {
        recorder->On(event);
    };
    std::vector<LineListener *> listeners;
    if (json_) {
        made.json = json_->ForLine(line);
        listeners.push_back(made.json.get());
    }
    if (node_) listeners.push_back(node_.get());
    made.worker = std::make_shared<LineWorker>(config, line, options_.stop, options, std::move(listeners),
                                               &sequences_);
    return made;
}

void GatewayRuntime::Launch(Line &line) {
    LineWorker *worker = line.worker.get();
    line.thread = std::thread([worker] { worker->Run(); });
}

void GatewayRuntime::Start() {
    if (node_) {
        // Writes come as DCMD, to the desk as every other write.
        node_->Attach();
        SparkplugLink().OnMessage([this](const IncomingMessage &message) { node_->Incoming(message); });
    }
    if (json_) {
        mqtt_.Subscribe(CommandFilter(base_));
        // Its own status too: a broker that lost the gateway's connection
        // late (a cluster node that was frozen while the gateway moved to
        // another) says the will, offline, while the gateway is online on
        // another node; the gateway says online again.
        mqtt_.Subscribe(base_ + "/status");
        mqtt_.OnMessage([this](const IncomingMessage &message) {
            if (message.topic == base_ + "/status") {
                if (message.payload != "offline") return;
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_) return;  // its own goodbye
                }
                // A retained offline comes with the subscription, from the
                // last run or an earlier session, and is answered quietly.
                if (!message.retained) {
                    Logf("the broker said %s offline while connected (a will from a lost connection): online again",
                         message.topic.c_str());
                }
                mqtt_.Publish(message.topic, "online", true);
                return;
            }
            std::optional<MqttCommand> command = ReadMqttCommand(message, base_);
            if (!command) return;
            if (command->refusal) {
                mqtt_.Respond(message, command->resultTopic, AnswerJson(*command->refusal));
                return;
            }
            Write(*command->request, [this, message, topic = command->resultTopic](const CommandAnswer &answer) {
                mqtt_.Respond(message, topic, AnswerJson(answer));
            });
        });
    }
    mqtt_.Start();
    if (sparkplugMqtt_) sparkplugMqtt_->Start();
    std::printf("cnetgw: %s publishing to %s as %s/...\n", config_->name.c_str(), config_->broker.uri.c_str(),
                base_.c_str());
    std::fflush(stdout);
    std::lock_guard lock(mutex_);
    started_ = true;
    for (Line &line : lines_) Launch(line);
}

std::vector<std::shared_ptr<LineWorker>> GatewayRuntime::Lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<LineWorker>> workers;
    workers.reserve(lines_.size());
    for (const Line &line : lines_) workers.push_back(line.worker);
    return workers;
}

std::shared_ptr<const GatewayConfig> GatewayRuntime::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

Dispatched GatewayRuntime::Write(const WriteRequest &request, AnswerHook answer) {
    Decision decision;
    {
        // The desk and the workers as one: a reload cannot come between the
        // check of a command and its line's queue.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            decision.answer = CommandAnswer::Refused(CommandName::Of(request.input),
                                                     "the gateway is stopping; nothing was written",
                                                     Refusal::kStopped, "stopped");
        } else {
            decision = desk_->Take(request, answer);
            if (decision.how == Dispatched::kQueued) {
                lines_.at(decision.line).worker->Enqueue(std::move(decision.write));
            }
        }
    }
    if (decision.how == Dispatched::kAnswered && decision.answer && answer) answer(*decision.answer);
    return decision.how;
}

void GatewayRuntime::Retire(
    std::vector<Line> &lines, const std::string &why,
    const std::function<bool(const LineConfig &, const StationConfig &, const TagConfig &)> &keeps, bool clearKept) {
    for (Line &line : lines) line.worker->Halt(why);
    for (Line &line : lines) {
        if (line.thread.joinable()) line.thread.join();
    }
    for (Line &line : lines) {
        LineWorker &worker = *line.worker;
        worker.RefuseQueued(why + " before this command was carried out; nothing was written");
        const LineConfig &config = worker.config();
        for (size_t s = 0; s < config.stations.size(); ++s) {
            for (size_t t = 0; t < config.stations[s].tags.size(); ++t) {
                const bool kept = keeps(config, config.stations[s], config.stations[s].tags[t]);
                worker.RetireTag(s, t, kept && !clearKept ? LineWorker::Retire::kStale : LineWorker::Retire::kClear);
            }
        }
    }
}

bool GatewayRuntime::Reload(const std::string &path) {
    std::shared_ptr<const GatewayConfig> running = config();
    GatewayConfig read;
    try {
        read = ReadGatewayConfig(path, options_.driver);
    } catch (const ConfigError &e) {
        Logf("reload refused: %s; the running configuration stays", e.what());
        return false;
    }
    if (const std::optional<std::string> key = FixedSettingChanged(*running, read)) {
        Logf("reload refused: %s: %s cannot change while cnetgw runs (restart it for that); the "
                     "running configuration stays",
                     path.c_str(), key->c_str());
        return false;
    }
    auto next = std::make_shared<const GatewayConfig>(std::move(read));
    const bool sameSettings = SameLineSettings(*running, *next);

    // Which old line each new one keeps (by name, all settings alike), and
    // the workers of those that do not, made before anything changes.
    std::map<std::string, size_t> oldIndex;
    std::vector<std::shared_ptr<LineWorker>> workers = Lines();
    for (size_t i = 0; i < workers.size(); ++i) oldIndex[workers[i]->config().name] = i;
    std::vector<std::optional<size_t>> keep(next->lines.size());
    std::vector<Line> fresh(next->lines.size());
    std::vector<std::string> kept, restarted, added, removed;
    try {
        for (size_t i = 0; i < next->lines.size(); ++i) {
            const LineConfig &line = next->lines[i];
            const auto old = oldIndex.find(line.name);
            if (old != oldIndex.end() && sameSettings && workers[old->second]->config() == line) {
                keep[i] = old->second;
                kept.push_back(line.name);
                continue;
            }
            fresh[i] = MakeLine(*next, line);
            (old != oldIndex.end() ? restarted : added).push_back(line.name);
        }
    } catch (const std::exception &e) {
        Logf("reload refused: %s: %s; the running configuration stays", path.c_str(),
                     e.what());
        return false;
    }

    // The desk, the workers and the configuration change together.
    std::vector<Line> stopping;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        std::vector<Line> lines(next->lines.size());
        std::vector<bool> taken(lines_.size(), false);
        for (size_t i = 0; i < next->lines.size(); ++i) {
            if (keep[i]) {
                lines[i] = std::move(lines_[*keep[i]]);
                taken[*keep[i]] = true;
            } else {
                lines[i] = std::move(fresh[i]);
            }
        }
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (taken[i]) continue;
            if (std::find(restarted.begin(), restarted.end(), lines_[i].worker->config().name) == restarted.end()) {
                removed.push_back(lines_[i].worker->config().name);
            }
            stopping.push_back(std::move(lines_[i]));
        }
        lines_ = std::move(lines);
        config_ = next;
        desk_ = std::make_unique<CommandDesk>(base_, config_->lines, &ledger_);
    }
    // The devices and metrics of the new configuration, born again.
    if (node_) node_->Define(*next);

    // The lines that go: their port is free before a new worker opens it.
    // Their tags that the new configuration still has go stale until the
    // new worker reads them; the others are cleared.
    std::map<std::string, std::set<std::pair<int, std::string>>> nextTags;
    for (const LineConfig &line : next->lines) {
        for (const StationConfig &station : line.stations) {
            for (const TagConfig &tag : station.tags) nextTags[line.name].insert({station.number, tag.name});
        }
    }
    std::vector<Line> changed, gone;
    for (Line &line : stopping) (nextTags.count(line.worker->config().name) ? changed : gone).push_back(std::move(line));
    const auto keeps = [&nextTags](const LineConfig &line, const StationConfig &station, const TagConfig &tag) {
        const auto found = nextTags.find(line.name);
        return found != nextTags.end() && found->second.count({station.number, tag.name}) != 0;
    };
    Retire(changed, "line restarted by a reload", keeps, false);
    Retire(gone, "line removed by a reload", keeps, false);
    // Their rings go with them: what they froze is written first.
    std::vector<std::shared_ptr<LineRecorder>> leaving;
    for (const std::vector<Line> *list : {&changed, &gone}) {
        for (const Line &line : *list) leaving.push_back(line.recorder);
    }
    recorder_.WriteFrozen(leaving, true);
    {
        std::lock_guard lock(mutex_);
        if (started_) {
            for (size_t i = 0; i < lines_.size(); ++i) {
                if (!keep[i]) Launch(lines_[i]);
            }
        }
    }
    Logf("reloaded %s: lines kept: %s; restarted: %s; added: %s; removed: %s", path.c_str(),
                 Names(kept).c_str(), Names(restarted).c_str(), Names(added).c_str(), Names(removed).c_str());
    return true;
}

std::vector<std::shared_ptr<LineRecorder>> GatewayRuntime::Recorders() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<LineRecorder>> recorders;
    for (const Line &line : lines_) recorders.push_back(line.recorder);
    return recorders;
}

std::vector<std::string> GatewayRuntime::DumpRecorders() {
    if (!recorder_.enabled()) {
        Logf("SIGUSR1: the flight recorder is off ([recorder] frames = 0)");
        return {};
    }
    return recorder_.Dump(Recorders());
}

void GatewayRuntime::WriteFrozen(bool all) { recorder_.WriteFrozen(Recorders(), all); }

void GatewayRuntime::Stop() {
    std::vector<Line> lines;
    bool clear = false, ran = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;  // commands from now on are refused
        clear = config_->clearOnStop;
        // Kept in lines_ (Lines() still shows them): only the threads move.
        ran = started_;
        for (Line &line : lines_) lines.push_back({line.worker, std::move(line.thread), line.recorder, line.json});
    }
    if (!ran) {  // nothing ran: nothing to retire or deliver
        mqtt_.Stop();
        if (sparkplugMqtt_) sparkplugMqtt_->Stop();
        return;
    }
    Retire(lines, "the gateway stopped", [](const LineConfig &, const StationConfig &, const TagConfig &) { return true; },
           clear);
    WriteFrozen(true);
    // What the lines published last goes out before "offline", while the
    // broker is there to take it; what cannot go in time stays spooled.
    if (spool_ != nullptr) {
        spool_->Commit();
        const auto end = Clock::now() + kStopDrain;
        while (spool_->depth() > 0 && mqtt_.connected() && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (const int64_t left = spool_->depth(); left > 0) {
            Logf("%lld samples wait in the spool: they are sent after the next start",
                         static_cast<long long>(left));
        }
    }
    // While the workers still exist: a command that arrives now must find them.
    mqtt_.Stop();
    if (sparkplugMqtt_) sparkplugMqtt_->Stop();
}

}  // namespace cnet::gateway::inline runtime

#include "gateway/runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "gateway/core/log.h"

namespace cnet::gateway::inline runtime {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<Spool> OpenSpool(const GatewayConfig &config) {
    if (config.spool.path.empty()) return nullptr;
    return std::make_unique<Spool>(config.spool.path, SpoolLimits{config.spool.maxBytes, config.spool.maxAgeS * 1000});
}

// The first of the gateway's settings a line worker reads besides its
// line's that `next` changes, as the file names it: when one changes,
// every line restarts to take it. Empty: none.
std::string LineSettingChanged(const GatewayConfig &a, const GatewayConfig &b) {
    if (a.heartbeatMs != b.heartbeatMs) return "heartbeat_ms";
    if (a.groupMessages != b.groupMessages) return "group_messages";
    if (a.silentAfterScans != b.silentAfterScans) return "silent_after_scans";
    if (a.silentIntervalMs != b.silentIntervalMs) return "silent_interval_ms";
    if (a.driverPath != b.driverPath) return "driver";
    return "";
}

// The first setting of a tag that changed, as the file names it.
std::string TagChange(const TagConfig &a, const TagConfig &b) {
    if (!(a.address == b.address)) return "address";
    if (a.type != b.type) return "type";
    if (a.wordOrder != b.wordOrder) return "word_order";
    if (a.length != b.length) return "length";
    if (a.scanMs != b.scanMs) return "scan_ms";
    if (a.scale != b.scale) return "scale";
    if (a.offset != b.offset) return "offset";
    if (a.deadband != b.deadband) return "deadband";
    if (a.writable != b.writable) return "writable";
    if (a.unit != b.unit) return "unit";
    return "its settings";
}

// What a reload changed of a line that it restarts, in the file's words:
// the first setting that differs ("port changed", "station 2: tag b2
// added"). Empty when all are alike.
std::string LineChange(const LineConfig &was, const LineConfig &now) {
    const auto changed = [](const char *key) { return std::string(key) + " changed"; };
    if (was.port != now.port) return changed("port");
    if (was.line.baud != now.line.baud) return changed("baud");
    if (!(was.line == now.line)) return changed("data_bits, parity or stop_bits");
    if (was.timeoutMs != now.timeoutMs) return changed("timeout_ms");
    if (was.charTimeoutMs != now.charTimeoutMs) return changed("char_timeout_ms");
    if (was.retries != now.retries) return changed("retries");
    if (was.sendDelayMs != now.sendDelayMs) return changed("send_delay_ms");
    if (was.recoveryMs != now.recoveryMs) return changed("recovery_ms");
    if (was.turnaroundMs != now.turnaroundMs) return changed("turnaround_ms");
    if (!(was.rs485 == now.rs485)) return changed("rs485");
    if (was.echo != now.echo) return changed("echo");
    if (was.driverDocument != now.driverDocument) return changed("driver_config");
    std::map<int, const StationConfig *> before;
    for (const StationConfig &station : was.stations) before[station.number] = &station;
    for (const StationConfig &station : now.stations) {
        const std::string which = "station " + std::to_string(station.number);
        const auto old = before.find(station.number);
        if (old == before.end()) return which + " added";
        const StationConfig &prior = *old->second;
        before.erase(old);
        if (prior == station) continue;
        if (prior.deviceId != station.deviceId) return which + ": device_id changed";
        std::map<std::string, const TagConfig *> tags;
        for (const TagConfig &tag : prior.tags) tags[tag.name] = &tag;
        for (const TagConfig &tag : station.tags) {
            const auto found = tags.find(tag.name);
            if (found == tags.end()) return which + ": tag " + tag.name + " added";
            if (!(*found->second == tag)) return which + ": tag " + tag.name + ": " + TagChange(*found->second, tag) + " changed";
            tags.erase(found);
        }
        if (!tags.empty()) return which + ": tag " + tags.begin()->first + " removed";
        return which + ": its tags' order changed";
    }
    if (!before.empty()) return "station " + std::to_string(before.begin()->first) + " removed";
    if (!(was == now)) return "the order of its stations changed";
    return "";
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
      recorder_(config.recorder, config.name) {
    config_ = std::make_shared<const GatewayConfig>(std::move(config));
    desk_ = std::make_unique<CommandDesk>(base_, config_->lines, &ledger_);
    for (const LineConfig &line : config_->lines) lines_.push_back(MakeLine(*config_, line));
}

void GatewayRuntime::AddOutput(std::unique_ptr<Output> output) {
    std::lock_guard lock(mutex_);
    for (Line &line : lines_) {
        line.listeners.push_back(output->ForLine(*config_, line.worker->config()));
        line.worker->Listen(line.listeners.back().get());
    }
    outputs_.push_back(std::move(output));
}

WriteEntry GatewayRuntime::Entry() {
    return [this](const WriteRequest &request, AnswerHook answer) { return Write(request, std::move(answer)); };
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
    for (const std::unique_ptr<Output> &output : outputs_) {
        made.listeners.push_back(output->ForLine(config, line));
        listeners.push_back(made.listeners.back().get());
    }
    made.worker = std::make_shared<LineWorker>(config, line, options_.stop, options, std::move(listeners),
                                               &sequences_);
    return made;
}

void GatewayRuntime::Launch(Line &line) {
    LineWorker *worker = line.worker.get();
    line.thread = std::thread([worker] { worker->Run(); });
}

void GatewayRuntime::Start() {
    for (const std::unique_ptr<Output> &output : outputs_) output->Start();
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
    const std::string everyLine = LineSettingChanged(*running, *next);

    // Which old line each new one keeps (by name, all settings alike), and
    // the workers of those that do not, made before anything changes.
    std::map<std::string, size_t> oldIndex;
    std::vector<std::shared_ptr<LineWorker>> workers = Lines();
    for (size_t i = 0; i < workers.size(); ++i) oldIndex[workers[i]->config().name] = i;
    std::vector<std::optional<size_t>> keep(next->lines.size());
    std::vector<Line> fresh(next->lines.size());
    std::vector<std::string> kept, restarted, added, removed;
    std::string why;  // what made the restarted lines restart
    try {
        for (size_t i = 0; i < next->lines.size(); ++i) {
            const LineConfig &line = next->lines[i];
            const auto old = oldIndex.find(line.name);
            const std::string change = old == oldIndex.end() ? std::string()
                                       : everyLine.empty() ? LineChange(workers[old->second]->config(), line)
                                                           : everyLine + " changed";
            if (old != oldIndex.end() && change.empty()) {
                keep[i] = old->second;
                kept.push_back(line.name);
                continue;
            }
            fresh[i] = MakeLine(*next, line);
            (old != oldIndex.end() ? restarted : added).push_back(line.name);
            // A setting of every line is said once, for all of them.
            if (old != oldIndex.end() && (everyLine.empty() || why.empty())) {
                why += (why.empty() ? "" : ", ") + (everyLine.empty() ? line.name + ": " + change : change + " (every line)");
            }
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
    for (const std::unique_ptr<Output> &output : outputs_) output->Reloaded(*next);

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
    Logf("reloaded %s: lines kept: %s; restarted: %s; added: %s; removed: %s%s%s", path.c_str(), Names(kept).c_str(),
         Names(restarted).c_str(), Names(added).c_str(), Names(removed).c_str(), why.empty() ? "" : "; why: ",
         why.c_str());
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
        for (Line &line : lines_) lines.push_back({line.worker, std::move(line.thread), line.recorder, line.listeners});
    }
    if (ran) {  // else nothing ran: nothing to retire or deliver
        Retire(lines, "the gateway stopped",
               [](const LineConfig &, const StationConfig &, const TagConfig &) { return true; }, clear);
        WriteFrozen(true);
    }
    // While the workers still exist: a command that arrives now must find them.
    for (const std::unique_ptr<Output> &output : outputs_) output->Stop();
}

}  // namespace cnet::gateway::inline runtime

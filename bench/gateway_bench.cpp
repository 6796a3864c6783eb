// The gateway's read planner and scan loop, measured:
//   - 500 word tags scattered over D0-D3000: the plan's cost under the line
//     model against one read per tag and against the optimum, found here by
//     a dynamic program of its own over the word addresses;
//   - that plan scanned over the virtual line at 115200 baud: the line time
//     against the planner's prediction;
//   - 16 lines on the embedded simulator publishing every value to a real
//     mosquitto broker on loopback: values per second and CPU time per value,
//     as JSON and as Sparkplug B DDATA (each reading taken as a change, the
//     embedded simulator's values never changing);
//   - 32 lines over loopback TCP to 32 cnetsim at 115200 baud: each line's
//     scan time against the same line's alone, and CPU per value;
//   - samples per second that one core takes into the spool and out to a
//     real mosquitto (QoS 1, every one acknowledged and received by a
//     subscriber), against the same without the spool, side by side; and
//     a spool filled while the broker was away (to a 1 MiB bound, and the
//     same samples under the default bound) drained to mosquitto at its
//     default 20 messages in flight, with 1,000 samples/s coming in;
//   - a soak: 32 lines of 50 tags each over loopback TCP to 32 cnetsim
//     (answering at once, values published on change and every second)
//     through the spool, 100,000 scans in all: the resident memory after
//     the first 1,000 scans and after the last. The
//     lines' driver_config is {"CommFunction":{"FrameEndDetect":1}}: a
//     reception ends with the last byte of a complete answer, which
//     cnetsim --no-pace sends at once, so the soak takes about a minute.
//
//   build/bin/cnet_gateway_bench [--seconds S] [--spool-samples N] [--soak-scans N]
//                                [--only planner|throughput|scale|cost|spool|spool-drain|soak]
//   (cost: throughput and scale in one run, their CPU per value side by side)
#include <fcntl.h>
#include <netinet/in.h>
#include <mosquitto.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cnet_driver.h>
#include "gateway/core/config.h"
#include "gateway/outputs/json/json_topics.h"
#include "gateway/line/line_worker.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "gateway/runtime/process_memory.h"
#include "gateway/core/read_planner.h"
#include "gateway/outputs/sparkplug/sparkplug_node.h"
#include "gateway/outputs/mqtt/spool.h"
#include "sim/simulator.h"
#include "sim/virtual_line_host.h"
#include "tests/support/free_port.h"

namespace {

using namespace cnet;
using namespace cnet::gateway;

std::vector<TagConfig> ScatteredTags(int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<TagConfig> tags;
    for (int i = 0; i < count; ++i) {
        TagConfig tag;
        tag.name = "t" + std::to_string(i);
        tag.address = client::ParseAddress("D" + std::to_string(random() % 3001));
        tags.push_back(tag);
    }
    return tags;
}

// The least cost of reading every word in `used` (sorted, distinct): a
// block ends at some used word and starts at another, and everything in
// between is read.
double OptimumMs(const std::vector<int> &used, const LineTiming &timing) {
    const size_t n = used.size();
    std::vector<double> best(n + 1, std::numeric_limits<double>::infinity());
    best[0] = 0;
    for (size_t end = 1; end <= n; ++end) {
        for (size_t start = 0; start < end; ++start) {
            best[end] = std::min(best[end], best[start] + ReadCostMs(timing, used[end - 1] - used[start] + 1));
        }
    }
    return best[n];
}

void Planner() {
    LineConfig line;
    line.line.baud = 115200;
    const LineTiming timing = LineTiming::For(line);
    const std::vector<TagConfig> tags = ScatteredTags(500, 2026);
    std::vector<size_t> all(tags.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    const auto start = std::chrono::steady_clock::now();
    const ReadPlan plan = PlanReads(tags, all, timing);
    const double planUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::vector<int> used;
    for (const TagConfig &t : tags) used.push_back(t.address.number);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    const double optimum = OptimumMs(used, timing);
    const double perTag = OneReadPerTagCostMs(tags, all, timing);
    std::printf("planner: 500 tags over D0-D3000 at 115200 baud: %zu requests, %.1f ms per scan\n",
                plan.blocks.size(), plan.costMs);
    std::printf("  against the optimum %.1f ms: %.4f; against one read per tag (%.1f ms): %.3f; planned in %.0f us\n",
                optimum, plan.costMs / optimum, perTag, plan.costMs / perTag, planUs);

    // The plan on the virtual line, through the driver.
    sim::Simulator simulator;
    simulator.AddStation(1);
    sim::VirtualLineHost host(simulator, {115200, 10, 5.0});
    CommDevice &device = host.device();
    device.configText = reinterpret_cast<const uint8_t *>("{}");
    device.configLength = 2;
    InitDevice(&device);
    const double before = host.nowMs();
    for (const ReadBlock &block : plan.blocks) {
        std::vector<uint8_t> data(2 * static_cast<size_t>(block.words));
        RegInfo r{1, block.regType, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()), block.first, 0, data.data(),
                  static_cast<int32_t>(data.size())};
        if (ReadDevice(&device, &r) != DRV_OK) std::printf("  a read failed\n");
    }
    const double measured = host.nowMs() - before;
    ExitDevice(&device);
    std::printf("  scanned over the virtual line: %.1f ms, %.4f of the prediction\n", measured, measured / plan.costMs);
}

using cnet::test::FreePort;

// mosquitto on 127.0.0.1:port with a configuration in `dir`, quiet.
// The subscribers' queues have no bound (the default, 1000, drops what a
// subscriber is behind on, and the count never completes), and a client
// may have 1,000 QoS 1 messages in flight, as the gateway's link offers.
// inFlight 0: the broker's default bound on a client's messages in flight.
pid_t StartBroker(const std::filesystem::path &dir, int port, int inFlight = 1000) {
    std::filesystem::create_directories(dir);
    const std::string conf = (dir / "mosquitto.conf").string();
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        << "max_queued_messages 0\n"
                        << (inFlight > 0 ? "max_inflight_messages " + std::to_string(inFlight) + "\n" : "");
    const pid_t broker = ::fork();
    if (broker == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
        ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
        std::_Exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return broker;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

volatile std::sig_atomic_t gStop = 0;

// Each worker on a thread of its own for `seconds`, then stopped.
void RunFor(std::vector<std::unique_ptr<LineWorker>> &workers, double seconds) {
    gStop = 0;
    std::vector<std::thread> threads;
    for (auto &w : workers) threads.emplace_back([&w] { w->Run(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    gStop = 1;
    for (auto &w : workers) w->Wake();
    for (auto &t : threads) t.join();
}

// A gateway named `name` that publishes to the broker on loopback `port`
// with `qos`; with a heartbeat of 0 every value read is published.
GatewayConfig BenchGateway(const std::string &name, int port, int qos, int heartbeatMs) {
    GatewayConfig config;
    config.name = name;
    config.heartbeatMs = heartbeatMs;
    config.broker.UseFirst(*ParseBrokerUri("mqtt://127.0.0.1:" + std::to_string(port)));
    config.broker.clientId = "cnetgw-" + name;
    config.broker.qos = qos;
    return config;
}

// Every reading to the edge node as a change: Sparkplug reports by
// exception, the node sends only what differs from what the hosts hold,
// and the embedded simulator's values stay as they are, so each reading
// gets a value of its own.
class EveryReading : public cnet::gateway::LineListener {
public:
    explicit EveryReading(cnet::gateway::LineListener &node) : node_(node) {}
    void OnReading(const cnet::gateway::Reading &reading) override {
        thread_local uint32_t count = 0;
        cnet::gateway::Reading changed = reading;
        changed.repeat = false;
        cnet::gateway::TagValue value;
        if (reading.value != nullptr && reading.value->numeric()) {
            value = *reading.value;
            value.number = static_cast<double>(++count % 65536);
            changed.value = &value;
        }
        node_.OnReading(changed);
    }
    void OnReadingsDone(const LineConfig &line) override { node_.OnReadingsDone(line); }
    void OnStationLost(const LineConfig &line, size_t station) override { node_.OnStationLost(line, station); }
    void OnScan(const cnet::gateway::StationScan &scan) override { node_.OnScan(scan); }
    void OnStatus(const cnet::gateway::LineStatus &status) override { node_.OnStatus(status); }

private:
    cnet::gateway::LineListener &node_;
};

// CPU per value published, in us: JSON, Sparkplug B, or both at once (each
// its own MQTT session), every value to each.
enum class Outputs { kJson, kSparkplug, kBoth };
double Throughput(double seconds, Outputs outputs = Outputs::kJson) {
    const bool sparkplug = outputs != Outputs::kJson;
    const bool jsonTopics = outputs != Outputs::kSparkplug;
    const int port = FreePort();
    const auto dir = std::filesystem::temp_directory_path() / ("cnet-gw-bench-" + std::to_string(::getpid()));
    const pid_t broker = StartBroker(dir, port);

    GatewayConfig config = BenchGateway("bench", port, 0, 0);  // every value read is published
    for (int l = 0; l < 16; ++l) {
        LineConfig line;
        line.name = "line" + std::to_string(l);
        line.port = "embedded";
        StationConfig station;
        station.number = 1;
        for (int t = 0; t < 10; ++t) {
            TagConfig tag;
            tag.name = "d" + std::to_string(t);
            tag.address = client::ParseAddress("D" + std::to_string(t));
            tag.scanMs = 10;
            station.tags.push_back(tag);
        }
        line.stations.push_back(station);
        config.lines.push_back(line);
    }
    std::filesystem::create_directories(dir);
    if (sparkplug) {
        config.sparkplug.enabled = true;
        config.sparkplug.groupId = "bench";
        config.sparkplug.edgeNodeId = "bench";
        config.sparkplug.clientId = config.broker.clientId + "-sparkplug";
        config.commands.path = (dir / "commands.db").string();  // bdSeq goes next to it
    }
    MqttLink mqtt(config.broker, "cnet/bench/status");
    // Beside the JSON topics the Sparkplug session has a client of its own.
    std::unique_ptr<MqttLink> own;
    if (sparkplug && jsonTopics) own = std::make_unique<MqttLink>(config.SparkplugBroker(), "cnet/bench/status");
    MqttLink &session = own ? *own : mqtt;
    std::unique_ptr<cnet::gateway::SparkplugNode> node;
    std::unique_ptr<EveryReading> sink;
    if (sparkplug) {
        node = std::make_unique<cnet::gateway::SparkplugNode>(config, session, [](cnet::gateway::WriteRequest, cnet::gateway::AnswerHook) {});
        node->Attach();
        session.OnMessage([&node](const cnet::gateway::IncomingMessage &message) { node->Incoming(message); });
        sink = std::make_unique<EveryReading>(*node);
    }
    mqtt.Start();
    if (own) own->Start();
    if (sparkplug) {
        // The births first: what is read before them is not sent.
        for (int i = 0; i < 200 && !session.connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::unique_ptr<LineWorker>> workers;
    cnet::gateway::JsonTopics json(config, mqtt, nullptr);
    std::vector<std::unique_ptr<cnet::gateway::LineListener>> topics;
    for (const LineConfig &line : config.lines) {
        client::ConnectionOptions options;  // no port: the embedded simulator, no waits
        options.quiet = true;
        options.stop = &gStop;
        std::vector<cnet::gateway::LineListener *> listeners;
        if (jsonTopics) {
            topics.push_back(json.ForLine(config, line));
            listeners.push_back(topics.back().get());
        }
        if (sink) listeners.push_back(sink.get());
        workers.push_back(std::make_unique<LineWorker>(config, line, &gStop, options, listeners));
    }
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    RunFor(workers, seconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    uint64_t values = 0, requests = 0;
    for (auto &w : workers) {
        const LineStats s = w->Stats();
        values += s.published;
        requests += s.requests;
    }
    mqtt.Stop();  // before the node it calls goes
    if (own) own->Stop();
    std::printf("throughput%s: 16 lines, 10 tags each, every 10 ms, to mosquitto on loopback (QoS 0):\n",
                outputs == Outputs::kBoth ? " (JSON and Sparkplug B DDATA at once)"
                : sparkplug              ? " (Sparkplug B DDATA)"
                                         : " (JSON)");
    std::printf("  %.0f values per second, %.1f us of CPU per value (%.2f s CPU in %.2f s, %.1f values per request)\n",
                values / wall, 1e6 * cpu / std::max<double>(1, static_cast<double>(values)), cpu, wall,
                static_cast<double>(values) / std::max<double>(1, static_cast<double>(requests)));
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 1e6 * cpu / std::max<double>(1, static_cast<double>(values));
}

// cnetsim --tcp on a free port, paced at 115200 baud; its port.
int StartTcpSimulator(std::vector<pid_t> &children) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::execl(CNETSIM_PATH, "cnetsim", "--tcp", "127.0.0.1:0", "--baud", "115200", "--turnaround", "2",
                static_cast<char *>(nullptr));
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    children.push_back(pid);
    std::string banner;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') banner += c;
    ::close(pipeFds[0]);
    const size_t at = banner.find("127.0.0.1:");
    return at == std::string::npos ? 0 : std::atoi(banner.c_str() + at + 10);
}

// The mean scan time of each line, with `count` lines running at once.
struct ScaleResult {
    double meanScanMs = 0;
    double cpuUsPerValue = 0;
    uint64_t values = 0;
    uint64_t requests = 0;
};

// Line `index` of the TCP runs: one station at `port` with 50 tags, one
// word every 7, each read every 10 ms.
LineConfig TcpLine(int index, int port, const std::string &driverDocument = "{}") {
    LineConfig line;
    line.name = "line" + std::to_string(index);
    line.port = "tcp://127.0.0.1:" + std::to_string(port);
    line.line.baud = 115200;
    line.driverDocument = driverDocument;
    StationConfig station;
    station.number = 1;
    for (int t = 0; t < 50; ++t) {
        TagConfig tag;
        tag.name = "d" + std::to_string(t);
        tag.address = client::ParseAddress("D" + std::to_string(t * 7));
        tag.scanMs = 10;
        station.tags.push_back(tag);
    }
    line.stations.push_back(station);
    return line;
}

ScaleResult RunLines(int count, const std::vector<int> &ports, const BrokerConfig &broker, double seconds) {
    GatewayConfig config;
    config.name = "scale";
    config.heartbeatMs = 0;
    config.broker = broker;
    config.broker.clientId = "cnetgw-scale-" + std::to_string(count);
    config.broker.qos = 0;
    for (int l = 0; l < count; ++l) config.lines.push_back(TcpLine(l, ports[static_cast<size_t>(l)]));
    MqttLink mqtt(config.broker, "cnet/scale/status");
    mqtt.Start();
    cnet::gateway::JsonTopics json(config, mqtt, nullptr);
    std::vector<std::unique_ptr<cnet::gateway::LineListener>> topics;
    std::vector<std::unique_ptr<LineWorker>> workers;
    for (const LineConfig &line : config.lines) {
        client::ConnectionOptions options;
        options.port = line.port;
        options.line.baud = 115200;
        options.quiet = true;
        options.stop = &gStop;
        topics.push_back(json.ForLine(config, line));
        workers.push_back(std::make_unique<LineWorker>(config, line, &gStop, options,
                                                       std::vector<cnet::gateway::LineListener *>{topics.back().get()}));
    }
    const double cpuBefore = CpuSeconds();
    RunFor(workers, seconds);
    ScaleResult r;
    double scans = 0, total = 0;
    for (auto &w : workers) {
        const LineStats s = w->Stats();
        scans += static_cast<double>(s.scans);
        total += s.totalScanMs;
        r.values += s.published;
        r.requests += s.requests;
    }
    r.meanScanMs = scans > 0 ? total / scans : 0;
    r.cpuUsPerValue = 1e6 * (CpuSeconds() - cpuBefore) / std::max<double>(1, static_cast<double>(r.values));
    return r;
}

// CPU per value published with all 32 lines running, in us.
double Scale(double seconds) {
    std::vector<pid_t> children;
    std::vector<int> ports;
    for (int i = 0; i < 32; ++i) ports.push_back(StartTcpSimulator(children));
    const int brokerPort = FreePort();
    const auto dir = std::filesystem::temp_directory_path() / ("cnet-gw-scale-" + std::to_string(::getpid()));
    const pid_t broker = StartBroker(dir, brokerPort);
    BrokerConfig b;
    b.UseFirst(*ParseBrokerUri("mqtt://127.0.0.1:" + std::to_string(brokerPort)));
    const ScaleResult alone = RunLines(1, ports, b, seconds);
    const ScaleResult all = RunLines(32, ports, b, seconds);
    std::printf("scale: 32 lines over loopback TCP to 32 cnetsim (50 tags each, paced at 115200 baud):\n");
    std::printf("  scan %.1f ms per line with all 32 running, %.1f ms alone: %.3f; %.1f us of CPU per value "
                "(%llu values in %.0f s, %.1f values per request)\n",
                all.meanScanMs, alone.meanScanMs, all.meanScanMs / alone.meanScanMs, all.cpuUsPerValue,
                static_cast<unsigned long long>(all.values), seconds,
                static_cast<double>(all.values) / std::max<double>(1, static_cast<double>(all.requests)));
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    for (pid_t child : children) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
    return all.cpuUsPerValue;
}

// A subscriber in a process of its own (not on the gateway's core): it
// writes 'r' to the pipe once subscribed, and 'd' once `target` messages
// under `filter` arrived.
struct Counter {
    pid_t pid = -1;
    int fd = -1;
};

struct CounterState {
    std::string filter;
    uint64_t target = 0;
    uint64_t seen = 0;
    int fd = -1;
};

Counter StartCounter(int port, const std::string &filter, uint64_t target) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        mosquitto_lib_init();
        CounterState state{filter, target, 0, fds[1]};
        struct mosquitto *client = mosquitto_new(nullptr, true, &state);
        mosquitto_connect_callback_set(client, [](struct mosquitto *m, void *self, int) {
            mosquitto_subscribe(m, nullptr, static_cast<CounterState *>(self)->filter.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(client, [](struct mosquitto *, void *self, int, int, const int *) {
            (void)!::write(static_cast<CounterState *>(self)->fd, "r", 1);
        });
        mosquitto_message_callback_set(client, [](struct mosquitto *, void *self, const struct mosquitto_message *) {
            auto &s = *static_cast<CounterState *>(self);
            if (++s.seen == s.target) (void)!::write(s.fd, "d", 1);
        });
        if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) std::_Exit(1);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (state.seen < state.target && std::chrono::steady_clock::now() < end &&
               mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS) {
        }
        std::_Exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Waits for `what` from the counter; false when it ended first.
bool AwaitCounter(const Counter &counter, char what) {
    char c = 0;
    while (::read(counter.fd, &c, 1) == 1) {
        if (c == what) return true;
    }
    return false;
}

void StopCounter(Counter &counter) {
    ::kill(counter.pid, SIGTERM);
    ::waitpid(counter.pid, nullptr, 0);
    ::close(counter.fd);
}

struct SpoolRun {
    double perSecond = 0;
    double cpuUsPerSample = 0;
    bool complete = false;
};

// `samples` samples of 50 tags, as a line publishes them, from one
// producer thread, with every thread of the gateway on one core; timed
// until the subscriber has them all (and, through the spool, the broker
// acknowledged them all and the spool is empty).
SpoolRun SpoolCase(bool withSpool, uint64_t samples, int port, const std::filesystem::path &dir, int cpu) {
    const std::string prefix = std::string("bench/") + (withSpool ? "spooled" : "direct");
    Counter counter = StartCounter(port, prefix + "/#", samples);
    SpoolRun run;
    if (!AwaitCounter(counter, 'r')) {
        StopCounter(counter);
        return run;
    }
    cpu_set_t before, one;
    sched_getaffinity(0, sizeof before, &before);
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);  // this thread, and every thread it starts
    {
        BrokerConfig broker;
        broker.UseFirst(*ParseBrokerUri("mqtt://127.0.0.1:" + std::to_string(port)));
        broker.clientId = "cnetgw-spool-bench-" + std::string(withSpool ? "spooled" : "direct");
        broker.qos = 1;
        std::unique_ptr<Spool> spool;
        const std::string path = (dir / (prefix.substr(6) + ".db")).string();
        if (withSpool) spool = std::make_unique<Spool>(path, SpoolLimits{});
        MqttLink mqtt(broker, prefix + "/status");
        mqtt.UseSpool(spool.get());
        mqtt.Start();
        while (!mqtt.connected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<std::string> topics;
        for (int t = 0; t < 50; ++t) topics.push_back(prefix + "/line0/1/d" + std::to_string(t));
        const double cpuBefore = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < samples; ++i) {
            const std::string payload = "{\"value\":" + std::to_string(i % 65536) +
                                        ",\"ts\":\"2026-01-01T00:00:00.000Z\",\"quality\":\"good\",\"error\":null,"
                                        "\"seq\":" + std::to_string(i / 50 + 1) + "}";
            mqtt.PublishSample(topics[i % 50], payload, true);
        }
        run.complete = AwaitCounter(counter, 'd');
        while (withSpool && run.complete && (mqtt.delivered() < samples || spool->depth() != 0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.perSecond = static_cast<double>(samples) / wall;
        run.cpuUsPerSample = 1e6 * (CpuSeconds() - cpuBefore) / static_cast<double>(samples);
    }
    sched_setaffinity(0, sizeof before, &before);
    StopCounter(counter);
    std::filesystem::remove(dir / (prefix.substr(6) + ".db"));
    std::filesystem::remove(dir / (prefix.substr(6) + ".db-wal"));
    std::filesystem::remove(dir / (prefix.substr(6) + ".db-shm"));
    return run;
}

void SpoolThroughput(uint64_t samples) {
    const int port = FreePort();
    const auto dir = std::filesystem::temp_directory_path() / ("cnet-gw-spool-" + std::to_string(::getpid()));
    const pid_t broker = StartBroker(dir, port);
    // The gateway's core: the last this process may use; the broker and
    // the subscriber run elsewhere.
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) cpu = c;
    }
    const SpoolRun direct = SpoolCase(false, samples, port, dir, cpu);
    const SpoolRun spooled = SpoolCase(true, samples, port, dir, cpu);
    std::printf("spool: %llu samples (50 tags) from one thread, the gateway on one core, to mosquitto on loopback "
                "(QoS 1, acknowledged):\n",
                static_cast<unsigned long long>(samples));
    std::printf("  without the spool %.0f samples/s (%.1f us of CPU each)%s\n", direct.perSecond,
                direct.cpuUsPerSample, direct.complete ? "" : " INCOMPLETE");
    std::printf("  through the spool %.0f samples/s (%.1f us of CPU each)%s: %.2f of the figure without\n",
                spooled.perSecond, spooled.cpuUsPerSample, spooled.complete ? "" : " INCOMPLETE",
                spooled.perSecond / std::max(1.0, direct.perSecond));
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    std::filesystem::remove_all(dir);
}

// A spool filled while the broker was away, drained to mosquitto at its
// default bound of 20 messages in flight while a line goes on publishing
// 40 tags every 40 ms (1,000 samples/s): with the bound on disk at 1 MiB
// (the spool full, the oldest dropped) and, for comparison, the same
// samples in a spool of the default bound. The figure is the samples
// acknowledged per second until the spool is (nearly) empty, or for at
// most 10 s.
struct DrainRun {
    int64_t filled = 0;
    double perSecond = 0;
    double seconds = 0;
    bool emptied = false;
};

DrainRun DrainCase(int64_t maxBytes, int64_t rows, int port, const std::filesystem::path &dir) {
    DrainRun run;
    const std::string path = (dir / "drain.db").string();
    {
        Spool spool(path, SpoolLimits{maxBytes, SpoolLimits{}.maxAgeMs, SpoolLimits{}.commitWindowMs});
        auto payload = [](uint64_t i) {
            return "{\"value\":" + std::to_string(i % 65536) +
                   ",\"ts\":\"2026-01-01T00:00:00.000Z\",\"quality\":\"good\",\"error\":null,\"seq\":" +
                   std::to_string(i / 40 + 1) + "}";
        };
        std::vector<std::string> topics;
        for (int t = 0; t < 40; ++t) topics.push_back("bench/drain/line0/1/t" + std::to_string(t));
        // Filled: to its bound (rows < 0), or with as many as given.
        uint64_t i = 0;
        for (; rows < 0 ? spool.drops() == 0 : spool.depth() < rows; ++i) {
            for (int t = 0; t < 40; ++t, ++i) spool.Append(topics[t], payload(i), true);
            spool.Commit();
        }
        run.filled = spool.depth();
        BrokerConfig broker;
        broker.UseFirst(*ParseBrokerUri("mqtt://127.0.0.1:" + std::to_string(port)));
        broker.clientId = "cnetgw-spool-drain-bench";
        broker.qos = 1;
        MqttLink mqtt(broker, "bench/drain/status");
        mqtt.UseSpool(&spool);
        mqtt.Start();
        for (int w = 0; w < 2000 && !mqtt.connected(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        const uint64_t deliveredBefore = mqtt.delivered();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            for (int t = 0; t < 40; ++t, ++i) mqtt.PublishSample(topics[t], payload(i), true);
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
            if (spool.depth() < 100) {
                run.emptied = true;
                break;
            }
        }
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.perSecond = static_cast<double>(mqtt.delivered() - deliveredBefore) / run.seconds;
    }
    for (const char *end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
    return run;
}

void SpoolDrain() {
    const int port = FreePort();
    const auto dir = std::filesystem::temp_directory_path() / ("cnet-gw-drain-" + std::to_string(::getpid()));
    const pid_t broker = StartBroker(dir, port, 0);
    const DrainRun full = DrainCase(int64_t{1} << 20, -1, port, dir);
    const DrainRun large = DrainCase(SpoolLimits{}.maxBytes, full.filled, port, dir);
    std::printf("spool drain: a spool filled while the broker was away, to mosquitto at its default 20 in flight, "
                "with 1,000 samples/s coming in:\n");
    for (const auto &[name, r] : {std::pair<const char *, const DrainRun &>{"max_mb = 1 (full)", full},
                                  std::pair<const char *, const DrainRun &>{"max_mb = 64", large}}) {
        std::printf("  %-18s %lld samples: %.0f samples/s acknowledged, %s after %.1f s\n", name,
                    static_cast<long long>(r.filled), r.perSecond, r.emptied ? "empty" : "NOT EMPTY", r.seconds);
    }
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    std::filesystem::remove_all(dir);
}

// This process's resident memory, from /proc/self/status, in KiB.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// cnetsim --tcp answering at once; its port.
int StartFastTcpSimulator(std::vector<pid_t> &children) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 2);
        ::execl(CNETSIM_PATH, "cnetsim", "--tcp", "127.0.0.1:0", "--no-pace", static_cast<char *>(nullptr));
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    children.push_back(pid);
    std::string banner;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') banner += c;
    ::close(pipeFds[0]);
    const size_t at = banner.find("127.0.0.1:");
    return at == std::string::npos ? 0 : std::atoi(banner.c_str() + at + 10);
}

// The soak's lines end each reception at the end of a complete answer,
// which cnetsim --no-pace sends at once, instead of waiting out the
// character gap after it: a scan is a few round trips over loopback, so
// 100,000 scans take well under a minute rather than most of an hour.
constexpr char kAnswerEndsAtOnce[] = R"({"CommFunction":{"FrameEndDetect":1}})";

void MemorySoak(uint64_t scans) {
    std::vector<pid_t> children;
    std::vector<int> ports;
    for (int i = 0; i < 32; ++i) ports.push_back(StartFastTcpSimulator(children));
    const int brokerPort = FreePort();
    const auto dir = std::filesystem::temp_directory_path() / ("cnet-gw-soak-" + std::to_string(::getpid()));
    const pid_t broker = StartBroker(dir, brokerPort);

    // Values published on change and every second: the broker keeps up.
    GatewayConfig config = BenchGateway("soak", brokerPort, 1, 1000);
    for (int l = 0; l < 32; ++l) config.lines.push_back(TcpLine(l, ports[static_cast<size_t>(l)], kAnswerEndsAtOnce));
    uint64_t delivered = 0, published = 0, overruns = 0;
    int64_t depth = 0;
    uint64_t dropped = 0;
    long first = -1, last = -1;
    double seconds = 0;
    {
        Spool spool((dir / "spool.db").string(), SpoolLimits{});
        MqttLink mqtt(config.broker, "cnet/soak/status");
        mqtt.UseSpool(&spool);
        mqtt.Start();
        cnet::gateway::JsonTopics json(config, mqtt, &spool);
        std::vector<std::unique_ptr<cnet::gateway::LineListener>> topics;
        std::vector<std::unique_ptr<LineWorker>> workers;
        for (const LineConfig &line : config.lines) {
            client::ConnectionOptions options;
            options.port = line.port;
            options.line.baud = 115200;
            options.document = line.driverDocument;
            options.quiet = true;
            options.stop = &gStop;
            topics.push_back(json.ForLine(config, line));
            workers.push_back(std::make_unique<LineWorker>(
                config, line, &gStop, options, std::vector<cnet::gateway::LineListener *>{topics.back().get()}));
        }
        gStop = 0;
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (auto &w : workers) threads.emplace_back([&w] { w->Run(); });
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            uint64_t done = 0;
            for (auto &w : workers) done += w->Stats().scans;
            if (first < 0 && done >= 1000) first = ResidentKiB();
            if (done >= scans) {
                last = ResidentKiB();
                break;
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::minutes(30)) break;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        gStop = 1;
        for (auto &w : workers) w->Wake();
        for (auto &t : threads) t.join();
        for (auto &w : workers) {
            const LineStats s = w->Stats();
            published += s.published;
            overruns += s.overruns;
        }
        delivered = mqtt.delivered();
        depth = spool.depth();
        dropped = spool.drops();
    }
    std::printf("soak: 32 lines of 50 tags over loopback TCP to 32 cnetsim (answering at once), through the spool "
                "(QoS 1), %llu scans in %.0f s:\n",
                static_cast<unsigned long long>(scans), seconds);
    std::printf("  resident memory %ld KiB after the first 1,000 scans, %ld KiB after the last: %+ld KiB\n", first,
                last, last - first);
    std::printf("  %llu samples published, %llu acknowledged, %lld left in the spool, %llu dropped, %llu overruns\n",
                static_cast<unsigned long long>(published), static_cast<unsigned long long>(delivered),
                static_cast<long long>(depth), static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(overruns));
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    for (pid_t child : children) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char **argv) {
    // As cnetgw does, with its many line threads.
    cnet::gateway::LimitMallocArenas();
    double seconds = 3;
    uint64_t spoolSamples = 200000, soakScans = 100000;
    std::string only;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--spool-samples") == 0) spoolSamples = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--soak-scans") == 0) soakScans = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    // The subscribers and simulators are forked before any thread starts.
    if (only.empty() || only == "spool") SpoolThroughput(spoolSamples);
    if (only.empty() || only == "spool" || only == "spool-drain") SpoolDrain();
    if (only.empty() || only == "planner") Planner();
    const bool both = only.empty() || only == "cost";
    const double embedded = both || only == "throughput" ? Throughput(seconds) : 0;
    const double sparkplug = both || only == "throughput" ? Throughput(seconds, Outputs::kSparkplug) : 0;
    const double together = both || only == "throughput" ? Throughput(seconds, Outputs::kBoth) : 0;
    const double tcp = both || only == "scale" ? Scale(seconds) : 0;
    if (both) {
        // The same run, side by side: what the TCP lines cost on top of the
        // values themselves.
        std::printf("cost: %.1f us of CPU per value on 32 paced TCP lines, %.1f us on the embedded simulator: %.2f\n",
                    tcp, embedded, tcp / std::max(embedded, 1e-9));
        std::printf("cost: %.1f us of CPU per value as Sparkplug B DDATA, %.1f us as JSON: %.2f\n", sparkplug, embedded,
                    sparkplug / std::max(embedded, 1e-9));
        std::printf("cost: %.1f us of CPU per value to JSON and Sparkplug B at once: %.2f of the dearer alone\n",
                    together, together / std::max(std::max(embedded, sparkplug), 1e-9));
    }
    if (only.empty() || only == "soak") MemorySoak(soakScans);
    return 0;
}

// The gateway's read planner and scan loop, measured:
//   - 500 word tags scattered over D0-D3000: the plan's cost under the line
//     model against one read per tag and against the optimum, found here by
//     a dynamic program of its own over the word addresses;
//   - that plan scanned over the virtual line at 115200 baud: the line time
//     against the planner's prediction;
//   - 16 lines on the embedded simulator publishing every value to a real
//     mosquitto broker on loopback: values per second and CPU time per value;
//   - 32 lines over loopback TCP to 32 cnetsim at 115200 baud: each line's
//     scan time against the same line's alone, and CPU per value.
//
//   build/bin/cnet_gateway_bench [--seconds S]
#include <fcntl.h>
#include <netinet/in.h>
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
#include <thread>
#include <vector>

#include <cnet_driver.h>
#include "gateway/config.h"
#include "gateway/line_worker.h"
#include "gateway/mqtt_link.h"
#include "gateway/read_planner.h"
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
pid_t StartBroker(const std::filesystem::path &dir, int port) {
    std::filesystem::create_directories(dir);
    const std::string conf = (dir / "mosquitto.conf").string();
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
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

void Throughput(double seconds) {
    const int port = FreePort();
    const auto dir = std::filesystem::temp_directory_path() / ("cnet-gw-bench-" + std::to_string(::getpid()));
    const pid_t broker = StartBroker(dir, port);

    GatewayConfig config;
    config.name = "bench";
    config.heartbeatMs = 0;  // every value read is published
    ParseBrokerUri("mqtt://127.0.0.1:" + std::to_string(port), config.broker);
    config.broker.clientId = "cnetgw-bench";
    config.broker.qos = 0;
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
    MqttLink mqtt(config.broker, "cnet/bench/status");
    mqtt.Start();
    std::vector<std::unique_ptr<LineWorker>> workers;
    for (const LineConfig &line : config.lines) {
        client::ConnectionOptions options;  // no port: the embedded simulator, no waits
        options.quiet = true;
        options.stop = &gStop;
        workers.push_back(std::make_unique<LineWorker>(config, line, mqtt, &gStop, options));
    }
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    RunFor(workers, seconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    uint64_t values = 0;
    for (auto &w : workers) values += w->Stats().published;
    std::printf("throughput: 16 lines, 10 tags each, every 10 ms, to mosquitto on loopback (QoS 0):\n");
    std::printf("  %.0f values per second, %.1f us of CPU per value (%.2f s CPU in %.2f s)\n", values / wall,
                1e6 * cpu / std::max<double>(1, static_cast<double>(values)), cpu, wall);
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    std::filesystem::remove_all(dir);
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
};

ScaleResult RunLines(int count, const std::vector<int> &ports, const BrokerConfig &broker, double seconds) {
    GatewayConfig config;
    config.name = "scale";
    config.heartbeatMs = 0;
    config.broker = broker;
    config.broker.clientId = "cnetgw-scale-" + std::to_string(count);
    config.broker.qos = 0;
    for (int l = 0; l < count; ++l) {
        LineConfig line;
        line.name = "line" + std::to_string(l);
        line.port = "tcp://127.0.0.1:" + std::to_string(ports[static_cast<size_t>(l)]);
        line.line.baud = 115200;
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
        config.lines.push_back(line);
    }
    MqttLink mqtt(config.broker, "cnet/scale/status");
    mqtt.Start();
    std::vector<std::unique_ptr<LineWorker>> workers;
    for (const LineConfig &line : config.lines) {
        client::ConnectionOptions options;
        options.port = line.port;
        options.line.baud = 115200;
        options.quiet = true;
        options.stop = &gStop;
        workers.push_back(std::make_unique<LineWorker>(config, line, mqtt, &gStop, options));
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
    }
    r.meanScanMs = scans > 0 ? total / scans : 0;
    r.cpuUsPerValue = 1e6 * (CpuSeconds() - cpuBefore) / std::max<double>(1, static_cast<double>(r.values));
    return r;
}

void Scale(double seconds) {
    std::vector<pid_t> children;
    std::vector<int> ports;
    for (int i = 0; i < 32; ++i) ports.push_back(StartTcpSimulator(children));
    const int brokerPort = FreePort();
    const auto dir = std::filesystem::temp_directory_path() / ("cnet-gw-scale-" + std::to_string(::getpid()));
    const pid_t broker = StartBroker(dir, brokerPort);
    BrokerConfig b;
    ParseBrokerUri("mqtt://127.0.0.1:" + std::to_string(brokerPort), b);
    const ScaleResult alone = RunLines(1, ports, b, seconds);
    const ScaleResult all = RunLines(32, ports, b, seconds);
    std::printf("scale: 32 lines over loopback TCP to 32 cnetsim (50 tags each, paced at 115200 baud):\n");
    std::printf("  scan %.1f ms per line with all 32 running, %.1f ms alone: %.3f; %.1f us of CPU per value "
                "(%llu values in %.0f s)\n",
                all.meanScanMs, alone.meanScanMs, all.meanScanMs / alone.meanScanMs, all.cpuUsPerValue,
                static_cast<unsigned long long>(all.values), seconds);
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
    double seconds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    Planner();
    Throughput(seconds);
    Scale(seconds);
    return 0;
}

// A fleet of gateways on a clustered broker, with the real pieces: three
// Debian nats-server nodes clustered on loopback, with JetStream and their
// MQTT interface; four cnetgw, each with a spool, a list of the three
// nodes in an order of its own and four lines of cnetsim; and an MQTT
// subscriber on every node that keeps every sample. Nodes are killed,
// restarted one after another and frozen; the samples read meanwhile all
// arrive, repeats are only repeats, and every gateway is online again.
// Commands go through one node to a gateway on another; a gateway's will
// and the retained topics reach every node; a Sparkplug session is
// refused (nats-server 2.9 takes no '.' in MQTT topics) and harms nothing.
// Each case prints its figures; FLEET_LOGS=1 also prints every gateway's
// output (a failure prints it, and the nodes' last log lines, anyway).
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/frame_decode.h"
#include "host/capture_file.h"
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/gateway_sample.h"
#include "tests/support/slowdown.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using cnet::test::ChildProcess;
using cnet::test::CnetsimProcess;
using cnet::test::FreePort;
using cnet::test::HttpGet;
using cnet::test::MetricsText;
using cnet::test::Slow;

constexpr int kNodes = 3;
constexpr int kGateways = 4;
constexpr int kLines = 4;
// Short, yet longer than the cluster takes to move its JetStream leaders
// away from a lost node (about 8 s here): a gateway moves within two.
constexpr int kKeepaliveS = 8;
// The order in which each gateway's uri list names the nodes.
constexpr std::array<std::array<int, kNodes>, kGateways> kOrder{{{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}}};

// Until `done` holds, at most `wait`; checked every 100 ms.
bool Eventually(const std::function<bool()> &done, std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One nats-server of the cluster: JetStream in its own folder, its MQTT
// interface, its monitoring port (for /healthz) and routes to the others.
// It logs to a file: a pipe that nobody reads would stop it.
class NatsNode {
public:
    NatsNode(const fs::path &dir, std::string name) : dir_(dir), name_(std::move(name)) {
        fs::create_directories(dir_);
        client_ = FreePort();
        cluster_ = FreePort();
        mqtt_ = FreePort();
        http_ = FreePort();
    }
    void Configure(const std::vector<int> &routes) {
        std::ofstream out(dir_ / "node.conf");
        out << "server_name: " << name_ << "\nlisten: 127.0.0.1:" << client_ << "\nhttp: 127.0.0.1:" << http_
            << "\nlog_file: \"" << (dir_ / "node.log").string() << "\"\n"
            << "jetstream { store_dir: \"" << (dir_ / "js").string() << "\" }\n"
            << "cluster {\n  name: plant\n  listen: 127.0.0.1:" << cluster_ << "\n  routes: [";
        for (size_t i = 0; i < routes.size(); ++i) {
            out << (i ? ", " : "") << "nats-route://127.0.0.1:" << routes[i];
        }
        out << "]\n}\nmqtt { listen: 127.0.0.1:" << mqtt_ << " }\n";
    }
    void Start() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{NATS_SERVER_PATH, "-c", (dir_ / "node.conf").string()});
    }
    // Its JetStream is up and caught up with the cluster's.
    bool Healthy() const { return HttpGet(http_, "/healthz").find("\"ok\"") != std::string::npos; }
    void Kill() { End(SIGKILL); }
    void Stop() { End(SIGTERM); }
    void Pause() { process_->Signal(SIGSTOP); }
    void Resume() { process_->Signal(SIGCONT); }
    bool running() const { return process_ != nullptr; }
    int clusterPort() const { return cluster_; }
    int mqttPort() const { return mqtt_; }
    std::string uri() const { return "mqtt://127.0.0.1:" + std::to_string(mqtt_); }
    const std::string &name() const { return name_; }
    std::string Log() const {
        std::ifstream in(dir_ / "node.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    void End(int signal) {
        if (!process_) return;
        process_->Signal(SIGCONT);
        process_->Signal(signal);
        process_->Wait();
        process_.reset();
    }
    fs::path dir_;
    std::string name_;
    int client_, cluster_, mqtt_, http_;
    std::unique_ptr<ChildProcess> process_;
};

// An MQTT 3.1.1 subscriber on one node (the nodes speak no MQTT 5), QoS 1
// (or `qos`), a clean session, connecting again whenever its node is back.
// It keeps every message in the order it came.
class Tally {
public:
    struct Message {
        std::string topic, payload;
        bool retained;
        Clock::time_point at;
    };
    Tally(int port, std::string filter, int qos = 1) : filter_(std::move(filter)), qos_(qos) {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_message_callback_set(client_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto &t = *static_cast<Tally *>(self);
            std::lock_guard lock(t.mutex_);
            t.messages_.push_back({m->topic, std::string(static_cast<const char *>(m->payload),
                                                         static_cast<size_t>(m->payloadlen)),
                                   m->retain, Clock::now()});
        });
        mosquitto_connect_callback_set(client_, [](mosquitto *c, void *self, int rc) {
            auto &t = *static_cast<Tally *>(self);
            if (rc == 0) mosquitto_subscribe(c, nullptr, t.filter_.c_str(), t.qos_);
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Tally *>(self)->subscribed_ = true;
        });
        mosquitto_reconnect_delay_set(client_, 1, 2, false);
        mosquitto_connect_async(client_, "127.0.0.1", port, 10);
        mosquitto_loop_start(client_);
    }
    ~Tally() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }
    bool subscribed() const { return subscribed_; }
    void Publish(const std::string &topic, const std::string &payload, bool retained = false) {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          retained);
    }
    std::vector<Message> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    // The last payload on `topic`, empty when none came.
    std::string Last(const std::string &topic) {
        std::lock_guard lock(mutex_);
        for (auto m = messages_.rbegin(); m != messages_.rend(); ++m) {
            if (m->topic == topic) return m->payload;
        }
        return "";
    }
    std::vector<std::string> All(const std::string &topic) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> payloads;
        for (const Message &m : messages_) {
            if (m.topic == topic) payloads.push_back(m.payload);
        }
        return payloads;
    }

private:
    mosquitto *client_;
    std::string filter_;
    int qos_;
    std::atomic<bool> subscribed_{false};
    std::mutex mutex_;
    std::vector<Message> messages_;
};

using cnet::test::ParseSample;
using cnet::test::Sample;

// What the subscribers saw of the samples, counted by (gateway, topic, seq).
struct Figures {
    uint64_t produced = 0;    // the highest seq of every tag, summed
    uint64_t delivered = 0;   // (topic, seq) that reached a subscriber at least once
    uint64_t repeated = 0;    // deliveries of a (topic, seq) a subscriber had already
    uint64_t lost = 0;        // produced and on no subscriber
    uint64_t changed = 0;     // a repeat whose payload differs from the first
    uint64_t ended = 0;       // tags whose clean stop's last word came
    uint64_t late = 0;        // a seq below one the subscriber had, delivered elsewhere before
    uint64_t outOfOrder = 0;  // a seq below one the subscriber had, and new to the fleet
    std::vector<std::string> faults;  // the first few, said
};

// The word writes the PLC received, from cnetsim's capture: the values
// written to `address`, in order.
std::vector<long> WritesTo(const std::string &capture, int address) {
    std::vector<long> writes;
    for (const auto &record : cnet::host::ReadCaptureFile(capture)) {
        if (record.direction != cnet::host::CaptureDirection::kToPlc ||
            record.kind != cnet::host::CaptureKind::kFrame) {
            continue;
        }
        const cnet::client::DecodedFrame frame = cnet::client::DecodeFrame(record.bytes);
        if (frame.role != cnet::client::FrameRole::kRequest || frame.operation != "word write") continue;
        if (frame.addresses.empty() || frame.addresses[0] != address || frame.data.empty()) continue;
        writes.push_back(std::stol(frame.data[0], nullptr, 16));
    }
    return writes;
}

class Fleet : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(NATS_SERVER_PATH).empty()) GTEST_SKIP() << "no nats-server (scripts/setup.sh installs it)";
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = fs::temp_directory_path() / ("cnet-gw-fleet-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (int n = 0; n < kNodes; ++n) {
            nodes_.push_back(std::make_unique<NatsNode>(dir_ / ("n" + std::to_string(n + 1)), "n" + std::to_string(n + 1)));
        }
        std::vector<int> routes;
        for (const auto &node : nodes_) routes.push_back(node->clusterPort());
        for (const auto &node : nodes_) {
            node->Configure(routes);
            node->Start();
        }
        ASSERT_TRUE(Eventually([&] { return AllHealthy(); }, Slow(30s))) << "the cluster did not form";
        for (const auto &node : nodes_) tallies_.push_back(std::make_unique<Tally>(node->mqttPort(), "#"));
        ASSERT_TRUE(Eventually(
            [&] {
                return std::all_of(tallies_.begin(), tallies_.end(), [](const auto &t) { return t->subscribed(); });
            },
            Slow(30s)))
            << "the subscribers did not subscribe";
        // A subscription on one node takes a moment to be known on the
        // others: a message from every node reaches every subscriber
        // before a gateway starts (whose status is said once).
        ASSERT_TRUE(Eventually(
            [&] {
                bool all = true;
                for (int n = 0; n < kNodes; ++n) {
                    const std::string probe = "probe/n" + std::to_string(n + 1);
                    for (const auto &t : tallies_) {
                        if (!t->Last(probe).empty()) continue;
                        all = false;
                        tallies_[n]->Publish(probe, "1");
                    }
                }
                return all;
            },
            Slow(30s)))
            << "messages do not cross the cluster";
    }

    // The PLCs and the gateways; `sparkplug`: the first gateway also is a
    // Sparkplug edge node.
    void StartFleet(bool sparkplug = false) {
        const std::string state = R"({"stations":{"1":{"DW":{"100":1000}}}})";
        for (int g = 0; g < kGateways; ++g) {
            const fs::path folder = dir_ / ("cab" + std::to_string(g + 1));
            fs::create_directories(folder);
            std::ofstream config(folder / "gw.toml");
            config << "name = \"cab" << g + 1 << "\"\nheartbeat_ms = 0\nmetrics = \"127.0.0.1:" << (metrics_[g] = FreePort())
                   << "\"\n[spool]\npath = \"" << (folder / "spool.db").string() << "\"\n[mqtt]\nuri = [";
            for (int i = 0; i < kNodes; ++i) config << (i ? ", " : "") << '"' << nodes_[kOrder[g][i]]->uri() << '"';
            config << "]\nclient_id = \"fleet-cab" << g + 1 << "\"\nprefix = \"plant\"\nkeepalive_s = " << kKeepaliveS
                   << "\n";
            if (sparkplug && g == 0) {
                config << "payload = [\"json\", \"sparkplug\"]\n[sparkplug]\ngroup_id = \"plant\"\n";
            }
            for (int l = 0; l < kLines; ++l) {
                const std::string plc = (folder / ("plc" + std::to_string(l + 1) + ".json")).string();
                std::ofstream(plc) << state;
                std::vector<std::string> options{"--station", "1", "--baud", "115200", "--turnaround", "1", "--state", plc};
                if (g == 0 && l == 0) {
                    capture_ = (folder / "line1.pcap").string();
                    options.insert(options.end(), {"--capture", capture_});
                }
                sims_.push_back(std::make_unique<CnetsimProcess>(CNETSIM_PATH, options));
                ASSERT_FALSE(sims_.back()->path().empty()) << "cnetsim did not start";
                config << "[[line]]\nname = \"line" << l + 1 << "\"\nport = \"" << sims_.back()->path()
                       << "\"\nbaud = 115200\ntimeout_ms = " << cnet::test::PlcTimeoutMs(1000)
                       << "\n[[line.station]]\nnumber = 1\nscan_ms = 250\n"
                       << "[[line.station.tag]]\nname = \"level\"\naddress = \"D100\"\nwritable = true\n";
            }
            config.close();
            gateways_[g] = std::make_unique<ChildProcess>(
                std::vector<std::string>{CNETGW_PATH, (folder / "gw.toml").string(), "--driver", CNET_DRIVER_PATH},
                folder.string());
        }
        ASSERT_TRUE(Eventually([&] { return AllOnline(); }, Slow(60s))) << Online();
    }

    void TearDown() override {
        for (int g = 0; g < kGateways; ++g) {
            if (!gateways_[g]) continue;
            gateways_[g]->Signal(SIGKILL);
            if (HasFailure() || std::getenv("FLEET_LOGS")) {
                std::fprintf(stderr, "--- cab%d ---\n%s--- end ---\n", g + 1, gateways_[g]->RestOfOutput().c_str());
            }
            gateways_[g].reset();
        }
        if (HasFailure()) {
            for (const auto &node : nodes_) {
                const std::string log = node->Log();
                std::fprintf(stderr, "--- %s, its last lines ---\n%s--- end ---\n", node->name().c_str(),
                             log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
            }
        }
        tallies_.clear();
        sims_.clear();
        nodes_.clear();
        fs::remove_all(dir_);
    }

    bool AllHealthy() {
        return std::all_of(nodes_.begin(), nodes_.end(), [](const auto &n) { return !n->running() || n->Healthy(); });
    }

    // The broker gateway `g` uses now while connected to it; "" otherwise.
    std::string BrokerOf(int g) {
        const std::string text = MetricsText(metrics_[g]);
        if (text.find("\ncnetgw_broker_connected 1") == std::string::npos) return "";
        const std::string key = "cnetgw_broker_current{uri=\"";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            const size_t end = text.find('"', at + key.size());
            if (text.compare(end, 4, "\"} 1") == 0) return text.substr(at + key.size(), end - at - key.size());
        }
        return "";
    }

    // The last status every running node's subscriber has of every gateway
    // says online, and every gateway is connected.
    bool AllOnline() { return AllOnlineBut(-1); }
    // What a subscriber that comes now to each running node is given: every
    // gateway's retained status online; and every gateway connected.
    bool RetainedOnline() {
        for (int g = 0; g < kGateways; ++g) {
            if (BrokerOf(g).empty()) return false;
        }
        for (int n = 0; n < kNodes; ++n) {
            if (!nodes_[n]->running()) continue;
            // QoS 0: the retained messages as the node holds them, without
            // a JetStream consumer of its own to be made first.
            Tally now(nodes_[n]->mqttPort(), "plant/+/status", 0);
            if (!Eventually([&] { return now.subscribed(); }, Slow(10s))) return false;
            const bool all = Eventually(
                [&] {
                    for (int g = 0; g < kGateways; ++g) {
                        if (now.Last("plant/cab" + std::to_string(g + 1) + "/status") != "online") return false;
                    }
                    return true;
                },
                2s);
            if (!all) return false;
        }
        return true;
    }
    // The same for every gateway but `gone`.
    bool AllOnlineBut(int gone) {
        for (int g = 0; g < kGateways; ++g) {
            if (g == gone) continue;
            if (BrokerOf(g).empty()) return false;
            for (int n = 0; n < kNodes; ++n) {
                if (!nodes_[n]->running()) continue;
                if (tallies_[n]->Last("plant/cab" + std::to_string(g + 1) + "/status") != "online") return false;
            }
        }
        return true;
    }
    std::string Online() {
        std::string said;
        for (int g = 0; g < kGateways; ++g) {
            said += "cab" + std::to_string(g + 1) + " on '" + BrokerOf(g) + "', status";
            for (int n = 0; n < kNodes; ++n) said += " " + tallies_[n]->Last("plant/cab" + std::to_string(g + 1) + "/status");
            said += "\n";
        }
        return said;
    }

    int NodeOf(int g) {
        const std::string uri = BrokerOf(g);
        for (int n = 0; n < kNodes; ++n) {
            if (nodes_[n]->uri() == uri) return n;
        }
        return -1;
    }

    // Samples go on: every tag's seq, as the subscribers have it, at least
    // `more` past where it is now.
    void SamplesGoOn(uint64_t more) {
        std::map<std::string, uint64_t> now = Highest();
        EXPECT_TRUE(Eventually(
            [&] {
                const std::map<std::string, uint64_t> later = Highest();
                if (later.size() < static_cast<size_t>(kGateways * kLines)) return false;
                for (const auto &[topic, seq] : later) {
                    if (seq < now[topic] + more && !OfKilled(topic)) return false;
                }
                return true;
            },
            Slow(60s)))
            << "samples stopped";
    }
    std::map<std::string, uint64_t> Highest() {
        std::map<std::string, uint64_t> highest;
        for (const auto &t : tallies_) {
            for (const Tally::Message &m : t->Messages()) {
                if (!IsSample(m.topic)) continue;
                uint64_t &h = highest[m.topic];
                h = std::max(h, ParseSample(m.payload).seq);
            }
        }
        return highest;
    }
    // A sample of a gateway that was not killed, as delivered (a retained
    // message a subscribe brings is the broker's state, not a delivery).
    bool Counted(const Tally::Message &m) const {
        return IsSample(m.topic) && !m.retained && !OfKilled(m.topic);
    }
    bool OfKilled(const std::string &topic) const {
        for (const int g : killed_) {
            if (topic.rfind("plant/cab" + std::to_string(g + 1) + "/", 0) == 0) return true;
        }
        return false;
    }
    static bool IsSample(const std::string &topic) {
        const std::string tail = "/1/level";
        return topic.rfind("plant/cab", 0) == 0 && topic.size() > tail.size() &&
               topic.compare(topic.size() - tail.size(), tail.size(), tail) == 0;
    }

    // The gateways stopped cleanly (the spool handed over, the last word
    // said), then everything counted.
    Figures StopAndCount() {
        for (auto &g : gateways_) {
            if (g) g->Signal(SIGTERM);
        }
        for (int g = 0; g < kGateways; ++g) {
            if (gateways_[g]) {
                EXPECT_EQ(gateways_[g]->Wait(), 0) << "cab" << g + 1;
            }
        }
        // Until nothing more comes for a second.
        size_t before = 0;
        Eventually(
            [&] {
                size_t count = 0;
                for (const auto &t : tallies_) count += t->Count();
                const bool still = count == before;
                before = count;
                return still;
            },
            Slow(20s));
        Figures f;
        // Where each (topic, seq) came first, anywhere.
        std::map<std::string, std::map<uint64_t, Clock::time_point>> first;
        for (const auto &t : tallies_) {
            for (const Tally::Message &m : t->Messages()) {
                if (!Counted(m)) continue;
                const auto kept = first[m.topic].emplace(ParseSample(m.payload).seq, m.at);
                if (!kept.second) kept.first->second = std::min(kept.first->second, m.at);
            }
        }
        std::map<std::string, std::map<uint64_t, std::string>> union_;
        std::map<std::string, std::string> last;  // the highest seq's quality
        for (const auto &t : tallies_) {
            std::map<std::string, std::map<uint64_t, std::string>> had;
            std::map<std::string, uint64_t> highest;
            for (const Tally::Message &m : t->Messages()) {
                if (!Counted(m)) continue;
                const Sample s = ParseSample(m.payload);
                if (s.seq == 0) {
                    f.faults.push_back("no sample on " + m.topic + ": " + m.payload);
                    continue;
                }
                auto &seen = had[m.topic];
                const auto found = seen.find(s.seq);
                if (found != seen.end()) {
                    ++f.repeated;
                    if (found->second != m.payload) {
                        ++f.changed;
                        f.faults.push_back("repeat of " + m.topic + " seq " + std::to_string(s.seq) + " changed: " +
                                           found->second + " then " + m.payload);
                    }
                    continue;
                }
                if (s.seq < highest[m.topic] && first[m.topic][s.seq] < m.at) {
                    // Held by a node that was away, and handed on once it
                    // was back: the fleet had it already.
                    ++f.late;
                    ++f.repeated;
                } else if (s.seq < highest[m.topic]) {
                    ++f.outOfOrder;
                    f.faults.push_back(m.topic + " seq " + std::to_string(s.seq) + " came after " +
                                       std::to_string(highest[m.topic]));
                }
                highest[m.topic] = std::max(highest[m.topic], s.seq);
                seen[s.seq] = m.payload;
                const auto kept = union_[m.topic].emplace(s.seq, m.payload);
                if (!kept.second && kept.first->second != m.payload) {
                    ++f.changed;
                    f.faults.push_back(m.topic + " seq " + std::to_string(s.seq) + " differs between nodes");
                }
            }
        }
        EXPECT_EQ(union_.size(), static_cast<size_t>((kGateways - killed_.size()) * kLines))
            << "tags that published nothing";
        for (const auto &[topic, seqs] : union_) {
            const uint64_t top = seqs.rbegin()->first;
            f.produced += top;
            f.delivered += seqs.size();
            for (uint64_t seq = 1; seq <= top; ++seq) {
                if (seqs.count(seq)) continue;
                ++f.lost;
                if (f.faults.size() < 20) f.faults.push_back(topic + " seq " + std::to_string(seq) + " lost");
            }
            // The clean stop's last word on the tag: it came unless the
            // broker took longer than the stop waits for (5 s), and then
            // it and what was not yet taken wait in the spool.
            if (ParseSample(seqs.rbegin()->second).quality == "stale") ++f.ended;
        }
        if (std::getenv("FLEET_LOGS")) {
            for (int g = 0; g < kGateways; ++g) {
                if (!gateways_[g]) continue;
                std::fprintf(stderr, "--- cab%d ---\n%s--- end ---\n", g + 1, gateways_[g]->RestOfOutput().c_str());
            }
        }
        for (auto &g : gateways_) g.reset();
        return f;
    }

    void ExpectNothingLost(const Figures &f, const std::string &what) {
        std::printf("[ figures  ] %s: samples produced %llu, delivered %llu, repeated %llu (late %llu), lost "
                    "%llu, out of order %llu, changed on a repeat %llu; tags ended %llu\n",
                    what.c_str(), static_cast<unsigned long long>(f.produced),
                    static_cast<unsigned long long>(f.delivered), static_cast<unsigned long long>(f.repeated),
                    static_cast<unsigned long long>(f.late), static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.outOfOrder),
                    static_cast<unsigned long long>(f.changed), static_cast<unsigned long long>(f.ended));
        std::string faults;
        for (size_t i = 0; i < f.faults.size() && i < 20; ++i) faults += f.faults[i] + "\n";
        EXPECT_GT(f.produced, 0u);
        EXPECT_EQ(f.lost, 0u) << faults;
        EXPECT_EQ(f.delivered, f.produced) << faults;
        EXPECT_EQ(f.outOfOrder, 0u) << faults;
        EXPECT_EQ(f.changed, 0u) << faults;
    }

    fs::path dir_;
    std::vector<std::unique_ptr<NatsNode>> nodes_;
    std::vector<std::unique_ptr<Tally>> tallies_;
    std::vector<std::unique_ptr<CnetsimProcess>> sims_;
    std::array<std::unique_ptr<ChildProcess>, kGateways> gateways_;
    std::array<int, kGateways> metrics_{};
    std::string capture_;  // the first gateway's first line, as its PLC saw it
    std::set<int> killed_;  // gateways killed on purpose: their samples not counted
};

// The node of the first gateway killed: each gateway on it is on another
// node within two keepalives, and every sample read meanwhile arrives.
TEST_F(Fleet, ANodeKilledLosesNoSample) {
    StartFleet();
    if (HasFatalFailure()) return;
    SamplesGoOn(8);
    const int victim = NodeOf(0);
    ASSERT_GE(victim, 0);
    std::vector<int> moving;
    for (int g = 0; g < kGateways; ++g) {
        if (NodeOf(g) == victim) moving.push_back(g);
    }
    const auto killed = Clock::now();
    nodes_[victim]->Kill();
    for (const int g : moving) {
        ASSERT_TRUE(Eventually(
            [&] {
                const int now = NodeOf(g);
                return now >= 0 && now != victim;
            },
            Slow(std::chrono::seconds(4 * kKeepaliveS))))
            << "cab" << g + 1 << " did not move\n" << Online();
        const double moved = SecondsSince(killed);
        std::printf("[ figures  ] cab%d moved from %s to %s in %.1f s (keepalive %d s)\n", g + 1,
                    nodes_[victim]->name().c_str(), nodes_[NodeOf(g)]->name().c_str(), moved, kKeepaliveS);
        EXPECT_LE(moved, 2.0 * kKeepaliveS * cnet::test::Slowdown()) << "cab" << g + 1;
    }
    ASSERT_TRUE(Eventually([&] { return AllOnline(); }, Slow(30s))) << Online();
    SamplesGoOn(8);
    ExpectNothingLost(StopAndCount(), "a node killed");
}

// All three nodes restarted, one after another, each once the cluster has
// it back: nothing lost, and every gateway online at the end.
TEST_F(Fleet, ARollingRestartLosesNoSample) {
    StartFleet();
    if (HasFatalFailure()) return;
    SamplesGoOn(4);
    for (int n = 0; n < kNodes; ++n) {
        const auto stopped = Clock::now();
        nodes_[n]->Stop();
        nodes_[n]->Start();
        ASSERT_TRUE(Eventually([&] { return AllHealthy(); }, Slow(60s))) << nodes_[n]->name() << " did not come back";
        ASSERT_TRUE(Eventually([&] { return AllOnline(); }, Slow(60s))) << Online();
        std::printf("[ figures  ] %s restarted, the fleet online again in %.1f s\n", nodes_[n]->name().c_str(),
                    SecondsSince(stopped));
        SamplesGoOn(4);
    }
    ExpectNothingLost(StopAndCount(), "a rolling restart");
}

// A node frozen (its process stopped, its sockets open: as a machine cut
// off) and back: the gateways on it move, nothing is lost, and all are
// online once it is back.
TEST_F(Fleet, ANodeFrozenAndBackLosesNoSample) {
    StartFleet();
    if (HasFatalFailure()) return;
    SamplesGoOn(4);
    const int victim = NodeOf(1);
    ASSERT_GE(victim, 0);
    std::vector<int> moving;
    for (int g = 0; g < kGateways; ++g) {
        if (NodeOf(g) == victim) moving.push_back(g);
    }
    const auto frozen = Clock::now();
    nodes_[victim]->Pause();
    for (const int g : moving) {
        // A broker that stops answering is given up on after one and a
        // half keepalives (see cnetgw.toml(5), keepalive_s) and the next
        // one is tried: the gateway is on another node within two.
        ASSERT_TRUE(Eventually(
            [&] {
                const int now = NodeOf(g);
                return now >= 0 && now != victim;
            },
            Slow(std::chrono::seconds(2 * kKeepaliveS + 4))))
            << "cab" << g + 1 << " did not move\n" << Online();
        std::printf("[ figures  ] cab%d moved from frozen %s to %s in %.1f s (keepalive %d s)\n", g + 1,
                    nodes_[victim]->name().c_str(), nodes_[NodeOf(g)]->name().c_str(), SecondsSince(frozen),
                    kKeepaliveS);
    }
    nodes_[victim]->Resume();
    ASSERT_TRUE(Eventually([&] { return AllHealthy(); }, Slow(60s))) << nodes_[victim]->name() << " did not come back";
    // The node back says the wills of the connections it lost meanwhile;
    // each gateway answers its own: online again, on every node.
    ASSERT_TRUE(Eventually([&] { return RetainedOnline(); }, Slow(60s))) << Online();
    SamplesGoOn(8);
    ExpectNothingLost(StopAndCount(), "a node frozen and back");
}

// Commands sent through one node reach the PLC of a gateway connected to
// another, each once, and each answered once.
TEST_F(Fleet, CommandsThroughAnotherNodeAreWrittenOnce) {
    StartFleet();
    if (HasFatalFailure()) return;
    const int home = NodeOf(0);
    ASSERT_GE(home, 0);
    const int sender = (home + 1) % kNodes;
    const std::string topic = "plant/cab1/line1/1/level/set", result = topic + "/result";
    std::vector<long> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(2000 + i);
        tallies_[sender]->Publish(topic, R"({"value":)" + std::to_string(sent.back()) + R"(,"id":"fleet-)" +
                                             std::to_string(i) + "\"}");
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(Eventually([&] { return tallies_[(home + 2) % kNodes]->All(result).size() >= sent.size(); }, Slow(30s)))
        << "answers: " << tallies_[(home + 2) % kNodes]->All(result).size();
    SamplesGoOn(4);
    const Figures f = StopAndCount();
    sims_.clear();  // cnetsim's capture complete
    for (const auto &t : tallies_) {
        const std::vector<std::string> answers = t->All(result);
        EXPECT_EQ(answers.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            const std::string id = "\"id\":\"fleet-" + std::to_string(i) + "\"";
            EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                                    [&](const std::string &a) {
                                        return a.find(id) != std::string::npos && a.find("\"ok\":true") != std::string::npos;
                                    }),
                      1)
                << id;
        }
    }
    const std::vector<long> written = WritesTo(capture_, 100);
    std::printf("[ figures  ] %zu commands sent through %s to cab1 on %s: %zu written to its PLC\n", sent.size(),
                nodes_[sender]->name().c_str(), nodes_[home]->name().c_str(), written.size());
    EXPECT_EQ(written, sent);
    ExpectNothingLost(f, "commands");
}

// What the cluster does with a session's will and retained messages, and
// with Sparkplug B: nats-server 2.9 takes no '.' in an MQTT topic, so it
// refuses every spBv1.0/... subscription and closes a connection that
// publishes there. The gateway's Sparkplug session gets nowhere; its JSON
// topics go on, nothing lost. A gateway killed: its node says its will
// (offline, retained) on every node; the retained topics live through the
// loss of a node (JetStream keeps them on three).
TEST_F(Fleet, WillsAndRetainedThroughTheClusterAndSparkplugRefused) {
    StartFleet(true);
    if (HasFatalFailure()) return;
    SamplesGoOn(8);
    for (const auto &t : tallies_) {
        for (const Tally::Message &m : t->Messages()) EXPECT_NE(m.topic.rfind("spBv1.0/", 0), 0u) << m.topic;
    }

    // The will: cab2 killed, offline everywhere, retained.
    const int home = NodeOf(1);
    ASSERT_GE(home, 0);
    const auto killed = Clock::now();
    gateways_[1]->Signal(SIGKILL);
    gateways_[1]->Wait();
    gateways_[1].reset();
    killed_.insert(1);
    for (const auto &t : tallies_) {
        EXPECT_TRUE(Eventually([&] { return t->Last("plant/cab2/status") == "offline"; },
                               Slow(std::chrono::seconds(4 * kKeepaliveS))))
            << "no will";
    }
    std::printf("[ figures  ] cab2 killed on %s: its will on every node after %.1f s\n", nodes_[home]->name().c_str(),
                SecondsSince(killed));

    // The node that said it killed too: a late subscriber on another one
    // has every gateway's retained status and values.
    nodes_[home]->Kill();
    ASSERT_TRUE(Eventually([&] { return AllOnlineBut(1); }, Slow(60s))) << Online();
    const int other = (home + 1) % kNodes;
    Tally late(nodes_[other]->mqttPort(), "plant/#", 0);
    ASSERT_TRUE(Eventually([&] { return late.subscribed(); }, Slow(30s))) << "a late subscriber on " << nodes_[other]->name();
    EXPECT_TRUE(Eventually([&] { return late.Last("plant/cab2/status") == "offline"; }, Slow(20s)))
        << late.Count() << " messages on " << nodes_[other]->name() << ", the last status '" << late.Last("plant/cab2/status") << "'";
    for (const int g : {0, 2, 3}) {
        const std::string name = "plant/cab" + std::to_string(g + 1);
        EXPECT_TRUE(Eventually([&] { return late.Last(name + "/status") == "online"; }, Slow(20s))) << name;
        EXPECT_TRUE(Eventually([&] { return ParseSample(late.Last(name + "/line1/1/level")).seq > 0; }, Slow(20s)))
            << name;
    }
    EXPECT_GT(ParseSample(late.Last("plant/cab2/line1/1/level")).seq, 0u) << "cab2's last value was not retained";

    SamplesGoOn(4);
    ExpectNothingLost(StopAndCount(), "wills and retained");
}

}  // namespace

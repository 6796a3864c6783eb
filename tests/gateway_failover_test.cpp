// Broker failover with the real pieces: two mosquitto brokers on free
// loopback ports, cnetsim on a pty, and cnetgw with a spool, given both
// brokers. The first is stopped, or frozen; the gateway moves to the
// second, says so once, publishes its birth and retained state there, and
// the spool delivers what was published meanwhile: no sample is lost. And
// a Sparkplug session's bdSeq across attempts that a broker refused.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/slowdown.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using cnet::test::Accepts;
using cnet::test::Broker;
using cnet::test::FreePort;
using cnet::test::GatewayFixture;
using cnet::test::Subscriber;

constexpr char kLevel[] = "plant/gw/line1/1/level";

// A sample as published: its seq and value, or seq 0 when it is no sample.
struct Sample {
    uint64_t seq = 0;
    long value = -1;
    bool good = false;
    bool stale = false;  // the clean stop's last word on the tag
};

Sample ParseSample(const std::string &payload) {
    rapidjson::Document d;
    d.Parse(payload.c_str(), payload.size());
    Sample s;
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("seq") || !d["seq"].IsUint64()) return s;
    s.seq = d["seq"].GetUint64();
    const std::string quality = d.HasMember("quality") && d["quality"].IsString() ? d["quality"].GetString() : "";
    s.good = quality == "good";
    s.stale = quality == "stale";
    if (d.HasMember("value") && d["value"].IsInt64()) s.value = static_cast<long>(d["value"].GetInt64());
    return s;
}

// Every seq from the first to the last, on one broker or the other, each
// with the PLC's value; a repeat (a sample in flight when the first broker
// went) is no loss.
void ExpectEverySample(const std::vector<std::string> &onFirst, const std::vector<std::string> &onSecond,
                       uint64_t lastOnFirst) {
    std::map<uint64_t, Sample> seen;
    for (const std::vector<std::string> *payloads : {&onFirst, &onSecond}) {
        for (const std::string &payload : *payloads) {
            const Sample s = ParseSample(payload);
            seen[s.seq] = s;
        }
    }
    ASSERT_FALSE(seen.empty());
    ASSERT_FALSE(seen.count(0)) << "a message that is no sample";
    const uint64_t last = seen.rbegin()->first;
    EXPECT_GT(last, lastOnFirst + 29);
    for (uint64_t seq = 1; seq <= last; ++seq) {
        const auto found = seen.find(seq);
        if (found == seen.end()) {
            ADD_FAILURE() << "sample " << seq << " of " << last << " was lost (" << lastOnFirst
                          << " was the last seen on the first broker)";
            continue;
        }
        // The clean stop republishes the last value as stale, under the next seq.
        EXPECT_TRUE(found->second.good || (found->second.stale && seq == last)) << "sample " << seq;
        EXPECT_EQ(found->second.value, 4711) << "sample " << seq;
    }
}

// How often `text` occurs in `log`.
size_t Occurrences(const std::string &log, const std::string &text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

class Failover : public GatewayFixture {
protected:
    void SetUp() override {
        MakeDirectoryAndBroker("cnet-gw-failover-");
        if (HasFatalFailure()) return;
        // The second broker, in a directory of its own (its configuration
        // file has the same name).
        const fs::path second = dir_ / "second";
        fs::create_directories(second);
        fs::permissions(second, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        second_ = std::make_unique<Broker>(second, FreePort());
        ASSERT_TRUE(Accepts(second_->port())) << "the second mosquitto did not start";
        const std::string state = (dir_ / "plc.json").string();
        std::ofstream(state) << R"({"stations":{"1":{"DW":{"100":4711}}}})";
        sim_ = std::make_unique<cnet::test::CnetsimProcess>(
            CNETSIM_PATH,
            std::vector<std::string>{"--station", "1", "--baud", "115200", "--turnaround", "1", "--state", state});
        ASSERT_FALSE(sim_->path().empty());
        config_ = (dir_ / "gw.toml").string();
        // Every scan publishes (heartbeat_ms = 0): each sample has the
        // next seq, so a gap in the seqs is a lost sample.
        std::ofstream(config_) << "name = \"gw\"\nheartbeat_ms = 0\n[spool]\npath = \"" << (dir_ / "spool.db").string()
                               << "\"\n[mqtt]\nuri = [\"mqtt://127.0.0.1:" << broker_->port()
                               << "\", \"mqtt://127.0.0.1:" << second_->port()
                               << "\"]\nprefix = \"plant\"\nkeepalive_s = 5\n[[line]]\nname = \"line1\"\nport = \""
                               << sim_->path() << "\"\nbaud = 115200\ntimeout_ms = " << cnet::test::PlcTimeoutMs(1000) << "\n"
                               << "[[line.station]]\nnumber = 1\nscan_ms = 100\n"
                               << "[[line.station.tag]]\nname = \"level\"\naddress = \"D100\"\n";
    }
    void TearDown() override {
        second_.reset();
        GatewayFixture::TearDown();
    }

    std::unique_ptr<Broker> second_;
};

TEST_F(Failover, TheSecondBrokerTakesOverAndNoSampleIsLost) {
    const std::string first = "mqtt://127.0.0.1:" + std::to_string(broker_->port());
    const std::string second = "mqtt://127.0.0.1:" + std::to_string(second_->port());
    auto onFirst = std::make_unique<Subscriber>(broker_->port(), "plant/#");
    Subscriber onSecond(second_->port(), "plant/#");
    StartGateway();
    ASSERT_NE(onFirst->WaitFor("plant/gw/status", "online"), "");
    ASSERT_NE(onFirst->WaitFor(kLevel, "\"seq\":20}"), "") << "no samples on the first broker";
    EXPECT_TRUE(onSecond.All(kLevel).empty()) << "the second broker was used while the first was up";

    broker_->Stop();
    // Lost, tried again, given up on, and the next one taken: within the
    // backoff's first steps (0.5 s, then 1 s), with room to spare.
    EXPECT_NE(onSecond.WaitFor("plant/gw/status", "online", 10000ms), "");
    EXPECT_NE(onSecond.WaitFor("plant/gw/line1/status", "\"state\":\"running\"", 10000ms), "")
        << "the retained line status was not published again";
    const std::vector<std::string> before = onFirst->All(kLevel);
    ASSERT_FALSE(before.empty());
    const uint64_t lastOnFirst = ParseSample(before.back()).seq;
    // Samples go on, on the second broker, well past the switch.
    ASSERT_NE(onSecond.WaitFor(kLevel, "\"seq\":" + std::to_string(lastOnFirst + 30) + "}"), "");
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    const std::string log = gateway_->RestOfOutput();
    gateway_.reset();

    ExpectEverySample(before, onSecond.All(kLevel), lastOnFirst);

    // The switch said once, with the cause; the second broker's connection too.
    const std::string switched = "broker " + first + " unreachable (";
    const size_t at = log.find(switched);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(switched, at + 1), std::string::npos) << log;
    EXPECT_NE(log.find("; trying " + second, at), std::string::npos) << log;
    EXPECT_NE(log.find("connected to " + second), std::string::npos) << log;
}

// A frozen broker (SIGSTOP: its TCP connections stay open, it answers
// nothing) is given up within one and a half keepalives of its last word,
// and the next broker of the list is taken at once, not the frozen one
// again; the spool carries every sample across. The first broker going on
// again finds the gateway gone (its will says "offline" there) and
// changes nothing for the gateway, which stays with the second.
TEST_F(Failover, AFrozenBrokerGivesWayToTheNextWithinOneAndAHalfKeepalives) {
    const std::string first = "mqtt://127.0.0.1:" + std::to_string(broker_->port());
    const std::string second = "mqtt://127.0.0.1:" + std::to_string(second_->port());
    auto onFirst = std::make_unique<Subscriber>(broker_->port(), "plant/#");
    Subscriber onSecond(second_->port(), "plant/#");
    StartGateway();
    ASSERT_NE(onFirst->WaitFor("plant/gw/status", "online"), "");
    ASSERT_NE(onFirst->WaitFor(kLevel, "\"seq\":20}"), "") << "no samples on the first broker";

    const auto frozen = std::chrono::steady_clock::now();
    broker_->Pause();
    // keepalive_s = 5: 7.5 s after the broker's last word at most, and the
    // second broker's connection right after; the margin is the machine's.
    EXPECT_NE(onSecond.WaitFor("plant/gw/status", "online", 7500ms + cnet::test::Slow(5000ms)), "")
        << "not on the second broker "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen).count()
        << " ms after the first froze";
    EXPECT_NE(onSecond.WaitFor("plant/gw/line1/status", "\"state\":\"running\"", 10000ms), "")
        << "the retained line status was not published again";
    const std::vector<std::string> before = onFirst->All(kLevel);
    ASSERT_FALSE(before.empty());
    const uint64_t lastOnFirst = ParseSample(before.back()).seq;
    ASSERT_NE(onSecond.WaitFor(kLevel, "\"seq\":" + std::to_string(lastOnFirst + 30) + "}"), "");

    broker_->Resume();
    EXPECT_NE(onFirst->WaitFor("plant/gw/status", "offline", 15000ms), "")
        << "the first broker, going on, did not send the gateway's will";
    // Samples go on with the second broker for a while after that.
    ASSERT_NE(onSecond.WaitFor(kLevel, "\"seq\":" + std::to_string(lastOnFirst + 80) + "}"), "");
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    const std::string log = gateway_->RestOfOutput();
    gateway_.reset();
    ExpectEverySample(before, onSecond.All(kLevel), lastOnFirst);

    // The freeze said once, with the next broker; connected to each once:
    // the frozen one was not tried again, nor was the second one left.
    EXPECT_EQ(Occurrences(log, "broker " + first + " stopped answering (nothing heard from the broker in 7.5 s); "
                               "trying " + second),
              1u)
        << log;
    EXPECT_EQ(Occurrences(log, "connected to " + first), 1u) << log;
    EXPECT_EQ(Occurrences(log, "connected to " + second), 1u) << log;
    EXPECT_EQ(Occurrences(log, "lost the connection"), 0u) << log;
}

// Both brokers away: each given up on once, however many rounds the
// backoff makes, and the first one that comes back is taken.
TEST_F(Failover, BrokersThatStayAwayAreSaidOnce) {
    broker_->Stop();
    second_->Stop();
    StartGateway();
    std::this_thread::sleep_for(6s);  // rounds of 0.5, 1, 2 s: both tried twice or more
    second_->Start();
    Subscriber onSecond(second_->port(), "plant/#");
    // The backoff's next rounds come at about 7.5, 15.5 and 31.5 s: a
    // broker not yet listening at the first is taken at a later one.
    EXPECT_NE(onSecond.WaitFor("plant/gw/status", "online", 40000ms), "");
    EXPECT_NE(onSecond.WaitFor(kLevel, "\"quality\":\"good\""), "");
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    const std::string log = gateway_->RestOfOutput();
    gateway_.reset();
    for (const int port : {broker_->port(), second_->port()}) {
        const std::string said = "broker mqtt://127.0.0.1:" + std::to_string(port) + " unreachable (";
        const size_t at = log.find(said);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(said, at + 1), std::string::npos) << log;
    }
}

// The link starts with the first broker of the list and names them all,
// in order, for the status and the metrics.
TEST(FailoverLink, StartsWithTheFirstBroker) {
    const auto config = cnet::gateway::ParseConfig(
        "[mqtt]\nuri = [\"mqtt://127.0.0.1:1\", \"mqtt://127.0.0.1:2\"]\n[[line]]\nname = \"l\"\nport = \"p\"\n"
        "[[line.station]]\nnumber = 1\n",
        "gw.toml");
    cnet::gateway::MqttLink link(config.broker, "p/gw/status");
    EXPECT_EQ(link.currentUri(), "mqtt://127.0.0.1:1");
    EXPECT_EQ(link.uris(), (std::vector<std::string>{"mqtt://127.0.0.1:1", "mqtt://127.0.0.1:2"}));
    EXPECT_FALSE(link.connected());
}

}  // namespace

namespace {

// The bdSeq metric of a Sparkplug B payload (NBIRTH, NDEATH), read from
// the protobuf wire format here, apart from the gateway's generated code:
// -1 when there is none or the bytes are no payload.
long long BdSeqOf(const std::string &bytes) {
    struct Reader {
        std::string_view rest;
        bool Varint(uint64_t &value) {
            value = 0;
            for (int shift = 0; shift < 64 && !rest.empty(); shift += 7) {
                const auto byte = static_cast<uint8_t>(rest.front());
                rest.remove_prefix(1);
                value |= uint64_t{byte & 0x7Fu} << shift;
                if ((byte & 0x80) == 0) return true;
            }
            return false;
        }
        // The next field: its number, and its bytes (wire type 2) or value.
        bool Field(uint32_t &number, std::string_view &bytes, uint64_t &value) {
            uint64_t key = 0;
            if (!Varint(key)) return false;
            number = static_cast<uint32_t>(key >> 3);
            switch (key & 7) {
                case 0:
                    return Varint(value);
                case 1:
                case 5: {
                    const size_t size = (key & 7) == 1 ? 8 : 4;
                    if (rest.size() < size) return false;
                    rest.remove_prefix(size);
                    return true;
                }
                case 2: {
                    uint64_t size = 0;
                    if (!Varint(size) || size > rest.size()) return false;
                    bytes = rest.substr(0, size);
                    rest.remove_prefix(size);
                    return true;
                }
                default:
                    return false;
            }
        }
    };
    // Payload: metrics = 2. Metric: name = 1, long_value = 11.
    Reader payload{bytes};
    while (!payload.rest.empty()) {
        uint32_t number = 0;
        std::string_view metricBytes;
        uint64_t unused = 0;
        if (!payload.Field(number, metricBytes, unused)) return -1;
        if (number != 2) continue;
        Reader metric{metricBytes};
        std::string_view name;
        long long value = -1;
        while (!metric.rest.empty()) {
            std::string_view text;
            uint64_t number64 = 0;
            uint32_t field = 0;
            if (!metric.Field(field, text, number64)) return -1;
            if (field == 1) name = text;
            if (field == 11) value = static_cast<long long>(number64);
        }
        if (name == "bdSeq") return value;
    }
    return -1;
}

// A Sparkplug session's bdSeq goes up by one per CONNECT sent: attempts
// that the broker's closed port refused use no number. The broker is
// persistent and queues QoS 0 for the test's host application, so that
// the births published before it is back in are kept for it.
TEST_F(Failover, BdSeqGoesUpOncePerConnectSentNotPerRefusedAttempt) {
    const fs::path spDir = dir_ / "sparkplug";
    fs::create_directories(spDir);
    fs::permissions(spDir, fs::perms::others_all, fs::perm_options::add);
    Broker broker(spDir, FreePort(), true, "queue_qos0_messages true\n");
    ASSERT_TRUE(Accepts(broker.port()));
    constexpr char kBirth[] = "spBv1.0/plant/NBIRTH/gw";
    constexpr char kDeath[] = "spBv1.0/plant/NDEATH/gw";
    auto host = std::make_unique<Subscriber>(broker.port(), "spBv1.0/#", "bdseq-host");
    // Its subscription is in place once its own message comes back.
    bool subscribed = false;
    for (int i = 0; i < 50 && !subscribed; ++i) {
        host->Publish("spBv1.0/test/subscribed", "yes");
        subscribed = !host->WaitFor("spBv1.0/test/subscribed", "yes", 300ms).empty();
    }
    ASSERT_TRUE(subscribed) << "the host's session was not made";
    std::ofstream(config_) << "name = \"gw\"\n[commands]\npath = \"" << (dir_ / "commands.db").string()
                           << "\"\n[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker.port()
                           << "\"\nkeepalive_s = 5\npayload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"plant\"\n"
                           << "[[line]]\nname = \"line1\"\nport = \"" << sim_->path()
                           << "\"\nbaud = 115200\ntimeout_ms = " << cnet::test::PlcTimeoutMs(1000) << "\n"
                           << "[[line.station]]\nnumber = 1\nscan_ms = 100\n"
                           << "[[line.station.tag]]\nname = \"level\"\naddress = \"D100\"\n";
    const std::string kept = (dir_ / "commands.db.sparkplug").string();
    const auto keptBdSeq = [&] {
        std::ifstream in(kept);
        std::string text;
        in >> text;
        return text;
    };

    // Away at the start, then back: tried at 0, 0.5, 1.5 and 3.5 s, all
    // refused, and the first CONNECT sent has bdSeq 0.
    broker.Stop();
    StartGateway();
    EXPECT_NE(gateway_->ReadUntil("cannot connect to", cnet::test::Slow(10000ms)).find("Connection refused"),
              std::string::npos);
    std::this_thread::sleep_for(4s);
    broker.Start();
    ASSERT_NE(host->WaitFor(kBirth, [](const std::string &p) { return BdSeqOf(p) >= 0; }, 40000ms), "")
        << "no NBIRTH after the broker came back";
    EXPECT_EQ(BdSeqOf(host->All(kBirth).front()), 0);
    EXPECT_EQ(keptBdSeq(), "0");

    // Away again while the session is up, for several refused attempts:
    // the next session's CONNECT is the second one sent, bdSeq 1, in its
    // will and its NBIRTH alike.
    broker.Stop();
    std::this_thread::sleep_for(4s);
    broker.Start();
    ASSERT_NE(host->WaitFor(kBirth, [](const std::string &p) { return BdSeqOf(p) == 1; }, 40000ms), "")
        << "the second session's NBIRTH is not bdSeq 1";
    gateway_->Signal(SIGKILL);
    gateway_->Wait();
    // The will of the second session (the broker that went down may have
    // sent the first's as well).
    EXPECT_NE(host->WaitFor(kDeath, [](const std::string &p) { return BdSeqOf(p) == 1; }, 20000ms), "")
        << "no NDEATH (the will) with bdSeq 1 after the kill";
    for (const char *topic : {kBirth, kDeath}) {
        for (const std::string &message : host->All(topic)) {
            const long long bdSeq = BdSeqOf(message);
            EXPECT_TRUE(bdSeq == 0 || bdSeq == 1) << topic << " with bdSeq " << bdSeq;
        }
    }
    EXPECT_EQ(keptBdSeq(), "1");
    gateway_.reset();
}

}  // namespace

namespace {

// A broker that speaks MQTT 3.1.1 alone: mosquitto behind a proxy on a
// port of its own that answers an MQTT 5 CONNECT as such a broker does
// (CONNACK 1, "unacceptable protocol version", then the end) and passes
// any other connection through to mosquitto both ways.
class Mqtt311Only {
public:
    explicit Mqtt311Only(int upstream) : upstream_(upstream) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(listener_, 8) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &length) == 0) {
            port_ = ntohs(addr.sin_port);
        }
        accepter_ = std::thread([this] { Accept(); });
    }
    ~Mqtt311Only() {
        stop_ = true;
        accepter_.join();
        for (std::thread &t : connections_) t.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    int refused() const { return refused_.load(); }

private:
    void Accept() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client >= 0) connections_.emplace_back([this, client] { Serve(client); });
        }
    }
    // Where the CONNECT's protocol level is: after the packet type, the
    // remaining length (1 to 4 bytes) and the protocol name; 0 when the
    // bytes so far do not tell.
    static size_t LevelAt(const std::string &bytes) {
        size_t at = 1;
        while (at < bytes.size() && at < 5 && (static_cast<uint8_t>(bytes[at]) & 0x80) != 0) ++at;
        at += 1 + 6;
        return at < bytes.size() ? at : 0;
    }
    // Reads until the CONNECT's protocol level is in, within a bound.
    void Serve(int client) {
        std::string first;
        char buffer[4096];
        for (int i = 0; i < 50 && LevelAt(first) == 0 && !stop_; ++i) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            first.append(buffer, static_cast<size_t>(n));
        }
        const size_t level = LevelAt(first);
        const bool connect = level != 0 && static_cast<uint8_t>(first[0]) == 0x10 &&
                             first.compare(level - 6, 6, std::string("\0\4MQTT", 6)) == 0;
        if (connect && first[level] == 5) {
            ++refused_;
            const char connack[] = {0x20, 0x02, 0x00, 0x01};
            (void)!::write(client, connack, sizeof connack);
            ::close(client);
            return;
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(upstream_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!connect || ::connect(upstream, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::write(upstream, first.data(), first.size()) != static_cast<ssize_t>(first.size())) {
            ::close(upstream);
            ::close(client);
            return;
        }
        // Both ways until either side ends, or the proxy does.
        for (bool open = true; open && !stop_;) {
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            for (int side = 0; side < 2 && open; ++side) {
                if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(p[side].fd, buffer, sizeof buffer);
                open = n > 0 && ::write(p[1 - side].fd, buffer, static_cast<size_t>(n)) == n;
            }
        }
        ::close(upstream);
        ::close(client);
    }

    int upstream_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::thread accepter_;
    std::vector<std::thread> connections_;  // the accepter's alone until it is joined
};

// A broker that does not speak MQTT 5 is spoken to in 3.1.1 at once, and
// stays so: one MQTT 5 CONNECT refused, then the values, and the will
// (set again for 3.1.1) after a kill.
TEST_F(Failover, ABrokerOfMqtt311AloneIsSpokenToIn311) {
    Mqtt311Only only311(broker_->port());
    ASSERT_NE(only311.port(), 0);
    std::ofstream(config_) << "name = \"gw\"\nheartbeat_ms = 0\n[mqtt]\nuri = \"mqtt://127.0.0.1:" << only311.port()
                           << "\"\nprefix = \"plant\"\nkeepalive_s = 5\n[[line]]\nname = \"line1\"\nport = \""
                           << sim_->path() << "\"\nbaud = 115200\ntimeout_ms = " << cnet::test::PlcTimeoutMs(1000)
                           << "\n[[line.station]]\nnumber = 1\nscan_ms = 100\n"
                           << "[[line.station.tag]]\nname = \"level\"\naddress = \"D100\"\n";
    Subscriber observer(broker_->port(), "plant/#");
    StartGateway();
    const std::string said = gateway_->ReadUntil("connected to", cnet::test::Slow(10000ms));
    EXPECT_NE(said.find("the broker does not speak MQTT 5: using 3.1.1"), std::string::npos) << said;
    EXPECT_NE(said.find("connected to mqtt://127.0.0.1:" + std::to_string(only311.port()) + " (MQTT 3.1.1)"),
              std::string::npos)
        << said;
    EXPECT_NE(observer.WaitFor("plant/gw/status", "online"), "");
    EXPECT_NE(observer.WaitFor(kLevel, "\"value\":4711"), "");
    gateway_->Signal(SIGKILL);
    gateway_->Wait();
    EXPECT_NE(observer.WaitFor("plant/gw/status", "offline"), "") << "no will after the kill";
    EXPECT_EQ(only311.refused(), 1);
    gateway_.reset();
}

}  // namespace

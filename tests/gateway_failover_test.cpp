// Broker failover with the real pieces: two mosquitto brokers on free
// loopback ports, cnetsim on a pty, and cnetgw with a spool, given both
// brokers. The first is stopped; the gateway moves to the second, says so
// once, publishes its birth and retained state there, and the spool
// delivers what was published meanwhile: no sample is lost.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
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

    // Every seq from the first to the last, on one broker or the other,
    // each with the PLC's value; a repeat (a sample in flight when the
    // first broker went) is no loss.
    std::map<uint64_t, Sample> seen;
    for (const std::string &payload : before) {
        const Sample s = ParseSample(payload);
        seen[s.seq] = s;
    }
    const std::vector<std::string> after = onSecond.All(kLevel);
    for (const std::string &payload : after) {
        const Sample s = ParseSample(payload);
        seen[s.seq] = s;
    }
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

    // The switch said once, with the cause; the second broker's connection too.
    const std::string switched = "broker " + first + " unreachable (";
    const size_t at = log.find(switched);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(switched, at + 1), std::string::npos) << log;
    EXPECT_NE(log.find("; trying " + second, at), std::string::npos) << log;
    EXPECT_NE(log.find("connected to " + second), std::string::npos) << log;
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

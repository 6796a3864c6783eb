// cnetgw's life as a service manager sees it: a reload on SIGHUP that
// keeps unchanged lines scanning, a refused reload that changes nothing,
// SIGHUP that never kills, one instance per configuration, a clean stop
// that leaves no value looking live, and port loss said once. The real
// pieces: mosquitto on a free loopback port, cnetsim on ptys, cnetgw as a
// child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_fixture.h"
#include "gateway/outputs/mqtt/spool.h"
#include "tests/support/slowdown.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using cnet::test::ChildProcess;
using cnet::test::CnetsimProcess;
using cnet::test::GatewayFixture;
using cnet::test::MemoryWord;
using cnet::test::Subscriber;

constexpr int kScanMs = 250;

long Seq(const std::string &payload) {
    const size_t at = payload.find("\"seq\":");
    return at == std::string::npos ? -1 : std::stol(payload.substr(at + 6));
}

// A sample's "ts" in ms since the epoch; -1 without one.
int64_t TsMs(const std::string &payload) {
    const size_t at = payload.find("\"ts\":\"");
    if (at == std::string::npos) return -1;
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(payload.c_str() + at + 6, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// Whether the process has its SIGHUP handler in place (SigCgt in
// /proc/PID/status): from then on a SIGHUP must not end it.
bool CatchesSighup(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGHUP - 1))) != 0;
    }
    return false;
}

// Whether cnetgw's own code runs already (the process is cnetgw, not the
// test's fork before its exec) and holds or catches SIGHUP.
bool HoldsOrCatchesSighup(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool gateway = false, held = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:", 0) == 0) gateway = line.find("cnetgw") != std::string::npos;
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
            held = held || (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGHUP - 1))) != 0;
        }
    }
    return gateway && held;
}

// Whether an empty retained message (the topic cleared) came on `topic`.
bool Cleared(Subscriber &sub, const std::string &topic) {
    bool cleared = false;
    sub.WaitFor(topic, [&](const std::string &p) { return cleared = p.empty(); }, 10000ms);
    return cleared;
}

size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Two lines, each on a cnetsim of its own: A (station 1, tag a = D100)
// and B (station 1, tags from the test).
class Operations : public GatewayFixture {
protected:
    void SetUp() override {
        MakeDirectoryAndBroker("cnet-gwo-");
        if (HasFatalFailure()) return;
        stateA_ = (dir_ / "a.json").string();
        stateB_ = (dir_ / "b.json").string();
        std::ofstream(stateA_) << R"({"stations":{"1":{"DW":{"100":1234}}}})";
        std::ofstream(stateB_) << R"({"stations":{"1":{"DW":{"100":11,"101":22}}}})";
        linkA_ = (dir_ / "plc-a").string();
        StartSimulatorA();
        simB_ = std::make_unique<CnetsimProcess>(
            CNETSIM_PATH, std::vector<std::string>{"--baud", "115200", "--turnaround", "1", "--state", stateB_});
        ASSERT_FALSE(sim_->path().empty());
        ASSERT_FALSE(simB_->path().empty());
        config_ = (dir_ / "gw.toml").string();
        WriteConfig({"b"});
    }
    void TearDown() override {
        GatewayFixture::TearDown();
        simB_.reset();
    }
    void StartSimulatorA() {
        sim_ = std::make_unique<CnetsimProcess>(CNETSIM_PATH, std::vector<std::string>{"--pty", linkA_, "--baud", "115200",
                                                                                   "--turnaround", "1", "--state", stateA_});
    }
    std::string LineA() const {
        if (!withA_) return "";
        return "[[line]]\nname = \"A\"\nport = \"" + linkA_ +
               "\"\nbaud = 115200\ntimeout_ms = " + std::to_string(cnet::test::PlcTimeoutMs(1000)) + "\nretries = 1\nrecovery_ms = 0\n"
               "  [[line.station]]\n  number = 1\n  scan_ms = " + std::to_string(scanA_) +
               "\n    [[line.station.tag]]\n    name = \"a\"\n    address = \"D100\"\n    writable = true\n";
    }
    // Line B with the tags named (b = D100, b2 = D101); none: no line B.
    std::string LineB(const std::vector<std::string> &tags) const {
        if (tags.empty()) return "";
        std::string text = "[[line]]\nname = \"B\"\nport = \"" + simB_->path() +
                           "\"\nbaud = 115200\ntimeout_ms = " + std::to_string(cnet::test::PlcTimeoutMs(1000)) + "\nretries = 1\n"
                           "  [[line.station]]\n  number = 1\n  scan_ms = " + std::to_string(kScanMs) + "\n";
        for (const std::string &tag : tags) {
            text += "    [[line.station.tag]]\n    name = \"" + tag + "\"\n    address = \"" +
                    (tag == "b" ? "D100" : "D101") + "\"\n";
        }
        if (stationTwo_) {
            text += "  [[line.station]]\n  number = 2\n  scan_ms = " + std::to_string(kScanMs) +
                    "\n    [[line.station.tag]]\n    name = \"c\"\n    address = \"D100\"\n";
        }
        return text;
    }
    // The gateway's file: line A and line B (in that order, or B first),
    // `mqtt` added to [mqtt], `top` to the top-level keys.
    void WriteConfig(const std::vector<std::string> &tagsOfB, bool bFirst = false, const std::string &mqtt = "",
                     const std::string &top = "", bool spool = true) {
        std::ofstream out(config_);
        out << "name = \"gw\"\nheartbeat_ms = " << heartbeatMs_ << "\n" << top
            << (spool ? "[spool]\npath = \"" + (dir_ / "spool.db").string()
                      : "[commands]\npath = \"" + (dir_ / "commands.db").string())
            << "\"\n[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port() << "\"\nprefix = \"p\"\nkeepalive_s = 5\n"
            << mqtt << (bFirst ? LineB(tagsOfB) + LineA() : LineA() + LineB(tagsOfB));
    }
    // SIGHUP, and the gateway's line about it ("reloaded" or "reload refused").
    std::string Reload() {
        gateway_->Signal(SIGHUP);
        return gateway_->ReadUntil("reload", 10000ms);
    }
    // Every sample of A's tag so far came in order from one worker (seq
    // one up each time) with no gap between reads longer than two scan
    // intervals; `from` skips those before the gateway ran steadily.
    void ExpectAScannedWithoutAGap(Subscriber &sub, size_t from) {
        const std::vector<std::string> samples = sub.All("p/gw/A/1/a", true);
        ASSERT_GT(samples.size(), from + 2);
        for (size_t i = from + 1; i < samples.size(); ++i) {
            EXPECT_EQ(Seq(samples[i]), Seq(samples[i - 1]) + 1) << samples[i - 1] << "\n" << samples[i];
            const int64_t gap = TsMs(samples[i]) - TsMs(samples[i - 1]);
            EXPECT_LE(gap, 2 * kScanMs) << samples[i - 1] << "\n" << samples[i];
            EXPECT_NE(samples[i].find("\"quality\":\"good\""), std::string::npos) << samples[i];
        }
    }
    std::string stateA_, stateB_, linkA_;
    std::unique_ptr<CnetsimProcess> simB_;
    int heartbeatMs_ = 0;
    int scanA_ = kScanMs;
    bool withA_ = true;  // line A in the file
    bool stationTwo_ = false;  // line B has a station 2 (tag c = D100)
};

// A reload with one tag added to line B and the lines' order changed:
// line A (unchanged) scans on with no gap from the same worker, B restarts
// with its new tag, and a write to A still reaches A's PLC. Files that
// cannot be used are refused with the place of the problem and change
// nothing; tags and lines removed by a reload leave no retained topic.
TEST_F(Operations, ReloadKeepsUnchangedLinesScanningAndAppliesTheRest) {
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/B/1/b", "\"value\":11,"), "");
    ASSERT_NE(sub.WaitFor("p/gw/A/1/a", "\"value\":1234,"), "");
    const size_t from = sub.All("p/gw/A/1/a", true).size();
    std::this_thread::sleep_for(1000ms);

    // Writes to A sent just before the reload are all carried out.
    WriteConfig({"b", "b2"}, true);
    for (int i = 1; i <= 5; ++i) {
        sub.Publish("p/gw/A/1/a/set", "{\"value\": " + std::to_string(4000 + i) + ", \"id\": \"w" + std::to_string(i) + "\"}");
    }
    const std::string said = Reload();
    EXPECT_NE(said.find("reloaded " + config_ + ": lines kept: A; restarted: B; added: none; removed: none"),
              std::string::npos)
        << said;
    EXPECT_NE(sub.WaitFor("p/gw/B/1/b2", "\"value\":22,"), "");
    EXPECT_NE(sub.WaitFor("p/gw/B/status", "\"state\":\"stopped\",\"cause\":\"line restarted by a reload\""), "");
    EXPECT_NE(sub.WaitFor("p/gw/B/status", "\"state\":\"running\""), "");
    for (int i = 1; i <= 5; ++i) {
        EXPECT_NE(sub.WaitFor("p/gw/A/1/a/set/result", "\"ok\":true,\"id\":\"w" + std::to_string(i) + "\""), "") << i;
    }
    EXPECT_NE(sub.WaitFor("p/gw/A/1/a", "\"value\":4005,"), "");
    // A is now the second line: the desk and the workers moved together.
    sub.Publish("p/gw/A/1/a/set", R"({"value": 4321, "id": "after-reload"})");
    EXPECT_NE(sub.WaitFor("p/gw/A/1/a/set/result", "\"ok\":true"), "");
    EXPECT_NE(sub.WaitFor("p/gw/A/1/a", "\"value\":4321,"), "");
    std::this_thread::sleep_for(1000ms);
    ExpectAScannedWithoutAGap(sub, from);

    // Refused, each with where the problem is, and nothing changes.
    struct Bad {
        std::string what;
        std::function<void()> write;
        std::string said;
    };
    const std::vector<Bad> bad{
        {"a TOML error", [&] { std::ofstream(config_, std::ios::app) << "[[line]\n"; },
         "reload refused: " + config_ + ":"},
        {"an unknown option", [&] { WriteConfig({"b", "b2"}, true, "", "colour = 3\n"); },
         "reload refused: " + config_ + ":3:10: unknown option colour"},
        {"a broker setting", [&] { WriteConfig({"b", "b2"}, true, "qos = 0\n"); },
         "reload refused: " + config_ + ": [mqtt] cannot change while cnetgw runs"},
        {"no file", [&] { fs::remove(config_); }, "reload refused: "},
    };
    for (const Bad &c : bad) {
        c.write();
        const std::string refused = Reload();
        EXPECT_NE(refused.find(c.said), std::string::npos) << c.what << ": " << refused;
        EXPECT_NE(refused.find("the running configuration stays"), std::string::npos) << c.what << ": " << refused;
    }
    const size_t b2Seen = sub.All("p/gw/B/1/b2", true).size();
    EXPECT_NE(sub.WaitForAfter("p/gw/B/1/b2", b2Seen, "\"value\":22,"), "");
    ExpectAScannedWithoutAGap(sub, from);

    // A tag removed from B: its retained topic is cleared, B's other tag
    // goes on; then B removed: its tags cleared, its status says so, and a
    // write to it is refused.
    WriteConfig({"b2"});
    EXPECT_NE(Reload().find("restarted: B;"), std::string::npos);
    EXPECT_TRUE(Cleared(sub, "p/gw/B/1/b"));
    const size_t b2Now = sub.All("p/gw/B/1/b2", true).size();
    EXPECT_NE(sub.WaitForAfter("p/gw/B/1/b2", b2Now, "\"value\":22,"), "");
    WriteConfig({});
    EXPECT_NE(Reload().find("lines kept: A; restarted: none; added: none; removed: B"), std::string::npos);
    EXPECT_NE(sub.WaitFor("p/gw/B/status", "\"state\":\"stopped\",\"cause\":\"line removed by a reload\""), "");
    EXPECT_TRUE(Cleared(sub, "p/gw/B/1/b2"));
    sub.Publish("p/gw/B/1/b2/set", "5");
    EXPECT_NE(sub.WaitFor("p/gw/B/1/b2/set/result", "\"ok\":false"), "");
    EXPECT_NE(sub.All("p/gw/B/1/b2/set/result").at(0).find("no tag B/1/b2"), std::string::npos);
    {
        Subscriber fresh(broker_->port(), "p/gw/#");
        ASSERT_NE(fresh.WaitFor("p/gw/B/status", "removed by a reload", 5000ms), "");
        ASSERT_NE(fresh.WaitFor("p/gw/A/1/a", "\"value\":4321,", 5000ms), "");
        EXPECT_TRUE(fresh.All("p/gw/B/1/b").empty());
        EXPECT_TRUE(fresh.All("p/gw/B/1/b2").empty());
    }
    std::this_thread::sleep_for(600ms);
    ExpectAScannedWithoutAGap(sub, from);
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    // The PLC of line A holds what was written to it, the one of B nothing new.
    sim_->Stop();
    simB_->Stop();
    std::ifstream a(stateA_), b(stateB_);
    const std::string memoryA((std::istreambuf_iterator<char>(a)), {}), memoryB((std::istreambuf_iterator<char>(b)), {});
    EXPECT_EQ(MemoryWord(memoryA, 100), 4321) << memoryA;
    EXPECT_EQ(MemoryWord(memoryB, 100), 11) << memoryB;
    EXPECT_EQ(MemoryWord(memoryB, 101), 22) << memoryB;
}

// A reload says why each line it restarts restarts (the first setting that
// changed), and the metrics of a station or a line it removed go with them
// while the others stay.
TEST_F(Operations, ReloadSaysWhyLinesRestartAndDropsTheSeriesOfWhatWent) {
    const int metricsPort = cnet::test::FreePort();
    const std::string top = "metrics = \"127.0.0.1:" + std::to_string(metricsPort) + "\"\n";
    simB_ = std::make_unique<CnetsimProcess>(CNETSIM_PATH, std::vector<std::string>{"--baud", "115200", "--turnaround", "1",
                                                                                  "--state", stateB_, "--station", "1-2"});
    ASSERT_FALSE(simB_->path().empty());
    stationTwo_ = true;
    WriteConfig({"b"}, false, "", top);
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/B/2/c", "\"quality\":\"good\""), "");
    // Until the metrics hold what they should, or give up after a while.
    const auto metricsUntil = [metricsPort](const std::function<bool(const std::string &)> &holds) {
        const auto end = std::chrono::steady_clock::now() + cnet::test::Slow(10000ms);
        std::string text = cnet::test::MetricsText(metricsPort);
        while (!holds(text) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(200ms);
            text = cnet::test::MetricsText(metricsPort);
        }
        return text;
    };
    const std::string stationTwo = "{line=\"B\",station=\"2\"}";
    std::string text = metricsUntil([&](const std::string &t) { return t.find(stationTwo) != std::string::npos; });
    ASSERT_NE(text.find("cnetgw_answer_latency_seconds_count" + stationTwo), std::string::npos) << text;

    // Each change, and what the reload says of it.
    const struct {
        const char *what;
        std::function<void()> change;
        std::string why;
    } changes[] = {
        {"a station removed", [&] { stationTwo_ = false; WriteConfig({"b"}, false, "", top); },
         "restarted: B; added: none; removed: none; why: B: station 2 removed"},
        {"a tag added", [&] { WriteConfig({"b", "b2"}, false, "", top); },
         "restarted: B; added: none; removed: none; why: B: station 1: tag b2 added"},
        {"a tag's scan", [&] { scanA_ = 2 * kScanMs; WriteConfig({"b", "b2"}, false, "", top); },
         "lines kept: B; restarted: A; added: none; removed: none; why: A: station 1: tag a: scan_ms changed"},
        {"a setting of every line", [&] { heartbeatMs_ = 30000; WriteConfig({"b", "b2"}, false, "", top); },
         "restarted: A B; added: none; removed: none; why: heartbeat_ms changed (every line)"},
        {"nothing", [&] { WriteConfig({"b", "b2"}, false, "", top); },
         "lines kept: A B; restarted: none; added: none; removed: none"},
    };
    for (const auto &c : changes) {
        c.change();
        const std::string said = Reload();
        EXPECT_NE(said.find(c.why), std::string::npos) << c.what << ": " << said;
        EXPECT_EQ(said.find("why:") == std::string::npos, c.why.find("why:") == std::string::npos) << c.what << ": " << said;
        if (c.why.find("station 2 removed") == std::string::npos) continue;
        text = metricsUntil([&](const std::string &t) { return t.find(stationTwo) == std::string::npos; });
        EXPECT_EQ(text.find(stationTwo), std::string::npos) << text;
        EXPECT_NE(text.find("cnetgw_answer_latency_seconds_count{line=\"B\",station=\"1\"}"), std::string::npos) << text;
    }
    // Line B removed: none of its series stays; A's do.
    WriteConfig({}, false, "", top);
    EXPECT_NE(Reload().find("removed: B"), std::string::npos);
    text = metricsUntil([](const std::string &t) { return t.find("line=\"B\"") == std::string::npos; });
    EXPECT_EQ(text.find("line=\"B\""), std::string::npos) << text;
    EXPECT_NE(text.find("cnetgw_requests_total{line=\"A\"}"), std::string::npos) << text;
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
}

// SIGHUP right after the handler is in place (while the gateway starts)
// and several in a row once it runs: it runs on, and stops cleanly after.
TEST_F(Operations, SighupNeverKills) {
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    for (int i = 0; i < 500 && !CatchesSighup(gateway_->pid()); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(CatchesSighup(gateway_->pid()));
    for (int i = 0; i < 3; ++i) gateway_->Signal(SIGHUP);
    ASSERT_NE(sub.WaitFor("p/gw/status", "online"), "");
    ASSERT_NE(sub.WaitFor("p/gw/A/1/a", "\"value\":1234,"), "");
    for (int i = 0; i < 5; ++i) {
        gateway_->Signal(SIGHUP);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(gateway_->ReadUntil("reloaded", 10000ms).find("lines kept: A B;"), std::string::npos);
    const size_t seen = sub.All("p/gw/A/1/a").size();
    EXPECT_NE(sub.WaitForAfter("p/gw/A/1/a", seen, "\"value\":1234,"), "");
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    // No retained status that says the lines run.
    Subscriber fresh(broker_->port(), "p/gw/#");
    EXPECT_NE(fresh.WaitFor("p/gw/status", "offline", 5000ms), "");
    for (const std::string line : {"A", "B"}) {
        EXPECT_NE(fresh.WaitFor("p/gw/" + line + "/status", "\"state\":\"stopped\"", 5000ms), "") << line;
    }
}

// A storm of SIGHUPs from the gateway's first own instruction on (before
// main, while the libraries start): 50 in 10 ms, and it runs on, reloads
// and stops cleanly.
TEST_F(Operations, ASighupStormAtStartNeverKills) {
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    const auto bound = std::chrono::steady_clock::now() + 5s;
    while (!HoldsOrCatchesSighup(gateway_->pid()) && std::chrono::steady_clock::now() < bound) {
    }
    ASSERT_TRUE(HoldsOrCatchesSighup(gateway_->pid()));
    for (int i = 0; i < 50; ++i) {
        gateway_->Signal(SIGHUP);
        std::this_thread::sleep_for(200us);
    }
    ASSERT_NE(sub.WaitFor("p/gw/status", "online"), "") << gateway_->ReadUntil("never", 100ms);
    ASSERT_NE(sub.WaitFor("p/gw/A/1/a", "\"value\":1234,"), "");
    EXPECT_NE(gateway_->ReadUntil("reloaded", 10000ms).find("lines kept: A B;"), std::string::npos);
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
}

// The instance lock and the command record belong to the configuration,
// not to where cnetgw is started: from two folders (the file named by
// another path) a second cnetgw exits 1 naming the first; the record goes
// beside the configuration, or under systemd to its STATE_DIRECTORY.
TEST_F(Operations, ASecondInstanceFromAnotherFolderExitsNamingTheFirst) {
    const fs::path one = dir_ / "one", two = dir_ / "two", state = dir_ / "state";
    fs::create_directories(one);
    fs::create_directories(two);
    std::ofstream(config_) << "name = \"gw\"\n[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port()
                           << "\"\nprefix = \"p\"\n" << LineA();
    for (const bool systemd : {false, true}) {
        SCOPED_TRACE(systemd ? "under systemd" : "beside the configuration");
        if (systemd) ::setenv("STATE_DIRECTORY", state.c_str(), 1);
        const fs::path record = (systemd ? state : dir_ / "cnetgw-gw.state") / "cnetgw-gw.commands.db";
        Subscriber sub(broker_->port(), "p/gw/#");
        gateway_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{CNETGW_PATH, config_, "--driver", CNET_DRIVER_PATH}, one.string());
        ASSERT_NE(sub.WaitFor("p/gw/A/1/a", "\"quality\":\"good\""), "");
        ChildProcess second({CNETGW_PATH, "../gw.toml", "--driver", CNET_DRIVER_PATH}, two.string());
        EXPECT_EQ(second.Wait(), 1);
        const std::string said = second.RestOfOutput();
        EXPECT_NE(said.find("cnetgw: another cnetgw (PID " + std::to_string(gateway_->pid()) +
                            ") runs this configuration (lock " + record.string() + ".lock)"),
                  std::string::npos)
            << said;
        EXPECT_TRUE(fs::exists(record));
        // For the gateway's user alone, as under the unit.
        EXPECT_EQ(fs::status(record).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
        EXPECT_TRUE(fs::is_empty(one));
        EXPECT_TRUE(fs::is_empty(two));
        gateway_->Signal(SIGTERM);
        EXPECT_EQ(gateway_->Wait(), 0);
        ::unsetenv("STATE_DIRECTORY");
    }
}

// A second cnetgw on the same configuration exits at once, naming the
// first, before it connects: the first keeps its session and its values.
// --check takes no lock.
TEST_F(Operations, ASecondInstanceExitsAndTheFirstKeepsItsSession) {
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/status", "online"), "");
    ASSERT_NE(sub.WaitFor("p/gw/A/1/a", "\"value\":1234,"), "");
    std::string output;
    EXPECT_EQ(cnet::test::RunProgram({CNETGW_PATH, config_, "--driver", CNET_DRIVER_PATH}, output), 1);
    EXPECT_NE(output.find("cnetgw: another cnetgw (PID " + std::to_string(gateway_->pid()) +
                          ") runs this configuration (lock " + (dir_ / "spool.db.lock").string() + ")"),
              std::string::npos)
        << output;
    EXPECT_EQ(cnet::test::RunProgram({CNETGW_PATH, config_, "--check", "--driver", CNET_DRIVER_PATH}, output), 0)
        << output;
    const size_t seen = sub.All("p/gw/A/1/a").size();
    EXPECT_NE(sub.WaitForAfter("p/gw/A/1/a", seen + 3, "\"value\":1234,"), "");
    for (const std::string &status : sub.All("p/gw/status")) EXPECT_EQ(status, "online");
    const std::string log = broker_->LogUntil("cnetgw-gw", 500ms) + broker_->LogUntil("already connected", 500ms);
    EXPECT_EQ(log.find("already connected"), std::string::npos) << log;
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
}

// A clean stop: every tag's retained value is its last one, marked stale
// (value and ts kept), or with on_stop = "clear" no tag is retained; the
// lines say "stopped", the gateway "offline". With the spool and without.
TEST_F(Operations, ACleanStopLeavesNoValueLookingLive) {
    const std::vector<std::pair<std::string, bool>> cases{{"stale", true}, {"clear", true}, {"stale", false}};
    for (const auto &[mode, spool] : cases) {
        SCOPED_TRACE(mode + (spool ? " with a spool" : " without a spool"));
        WriteConfig({"b", "b2"}, false, "on_stop = \"" + mode + "\"\n", "", spool);
        Subscriber sub(broker_->port(), "p/gw/#");
        StartGateway();
        const std::vector<std::pair<std::string, int>> tags{{"p/gw/A/1/a", 1234}, {"p/gw/B/1/b", 11}, {"p/gw/B/1/b2", 22}};
        for (const auto &[topic, value] : tags) {
            const std::string part = "\"value\":" + std::to_string(value) + ",";
            ASSERT_NE(sub.WaitFor(topic, [&](const std::string &p) {
                          return p.find(part) != std::string::npos && p.find("\"quality\":\"good\"") != std::string::npos;
                      }),
                      "")
                << topic;
        }
        gateway_->Signal(SIGTERM);
        ASSERT_EQ(gateway_->Wait(), 0);
        Subscriber fresh(broker_->port(), "p/gw/#");
        ASSERT_NE(fresh.WaitFor("p/gw/status", "offline", 5000ms), "");
        EXPECT_NE(fresh.WaitFor("p/gw/A/status", "\"state\":\"stopped\"", 5000ms), "");
        std::this_thread::sleep_for(300ms);
        for (const auto &[topic, value] : tags) {
            const std::vector<std::string> retained = fresh.All(topic);
            if (mode == "clear") {
                EXPECT_TRUE(retained.empty()) << topic << ": " << retained.at(0);
                continue;
            }
            ASSERT_EQ(retained.size(), 1u) << topic;
            // The last value read, as the PLC holds it, and when it was read.
            std::string last;
            for (const std::string &p : sub.All(topic, true)) {
                if (p.find("\"quality\":\"good\"") != std::string::npos) last = p;
            }
            EXPECT_NE(retained[0].find("\"value\":" + std::to_string(value) + ","), std::string::npos) << retained[0];
            EXPECT_NE(retained[0].find("\"quality\":\"stale\""), std::string::npos) << retained[0];
            EXPECT_EQ(TsMs(retained[0]), TsMs(last)) << retained[0] << "\n" << last;
            EXPECT_EQ(Seq(retained[0]), Seq(last) + 1) << retained[0] << "\n" << last;
        }
    }
}

// The port of line A goes and comes back: each change is said once on
// stderr, however many scans and reconnection attempts pass meanwhile.
TEST_F(Operations, PortLossAndRecoveryAreSaidOnce) {
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/A/1/a", "\"value\":1234,"), "");
    gateway_->ReadUntil("publishing to", 30000ms);
    sim_->Stop();
    ASSERT_NE(sub.WaitFor("p/gw/A/status", "\"state\":\"port error\"", 5000ms), "");
    // Many reconnection attempts (the backoff is at most a scan interval).
    std::this_thread::sleep_for(std::chrono::milliseconds(12 * kScanMs));
    StartSimulatorA();
    const std::string said = gateway_->ReadUntil(linkA_ + " is open again", 10000ms);
    EXPECT_EQ(Count(said, "cnetgw: line A: the port failed"), 1u) << said;
    EXPECT_LE(Count(said, "cnetgw: line A: "), 3u) << said;  // the loss, the first failed open, the return
    EXPECT_EQ(Count(said, "is open again"), 1u) << said;
    EXPECT_EQ(Count(said, "cnetgw: line B: "), 0u) << said;
    const size_t seen = sub.All("p/gw/A/1/a").size();
    EXPECT_NE(sub.WaitForAfter("p/gw/A/1/a", seen, "\"quality\":\"good\""), "");
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    EXPECT_EQ(Count(gateway_->RestOfOutput(), "is open again"), 0u);
}

// A line without its port, in the three ways it comes to be: every tag of
// the line goes out bad with "port error" and the cause, at once and again
// at every heartbeat while the port stays away; the API shows the same.
TEST_F(Operations, ALineWithoutItsPortSaysSoAtEveryHeartbeat) {
    const int http = cnet::test::FreePort();
    const std::string api = "[http]\nlisten = \"127.0.0.1:" + std::to_string(http) + "\"\n";
    heartbeatMs_ = 1000;
    // In this order, each leaves A's port away for the next.
    for (const std::string how : {"lost while running", "missing at the start", "added by a reload"}) {
        SCOPED_TRACE(how);
        withA_ = how != "added by a reload";
        WriteConfig({"b"}, false, api);
        Subscriber sub(broker_->port(), "p/gw/#");
        StartGateway();
        if (how == "lost while running") {
            ASSERT_NE(sub.WaitFor("p/gw/A/1/a", "\"value\":1234,"), "");
            sim_->Stop();
        } else if (how == "added by a reload") {
            ASSERT_NE(sub.WaitFor("p/gw/B/1/b", "\"value\":11,"), "");
            withA_ = true;
            WriteConfig({"b"}, false, api);
            EXPECT_NE(Reload().find("reloaded"), std::string::npos);
        }
        // The first and two heartbeats after it, published while subscribed.
        std::vector<std::string> down;
        const auto bound = std::chrono::steady_clock::now() + cnet::test::Slow(10000ms);
        while (down.size() < 3 && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(20ms);
            down.clear();
            for (const std::string &p : sub.All("p/gw/A/1/a", true)) {
                if (p.find("\"code\":\"port error\"") != std::string::npos) down.push_back(p);
            }
        }
        ASSERT_GE(down.size(), 3u);
        for (size_t i = 0; i < down.size(); ++i) {
            EXPECT_NE(down[i].find("\"quality\":\"bad\""), std::string::npos) << down[i];
            EXPECT_NE(down[i].find("\"message\":\"line A: "), std::string::npos) << down[i];
            if (i == 0) continue;
            EXPECT_GT(Seq(down[i]), Seq(down[i - 1])) << down[i];
            // A heartbeat, not a message per reconnection attempt.
            EXPECT_GE(TsMs(down[i]) - TsMs(down[i - 1]), heartbeatMs_ - kScanMs) << down[i];
        }
        const std::string tags = cnet::test::HttpGet(http, "/api/v1/tags?line=A");
        EXPECT_NE(tags.find("\"quality\":\"bad\""), std::string::npos) << tags;
        EXPECT_NE(tags.find("\"code\":\"port error\",\"message\":\"line A: "), std::string::npos) << tags;
        gateway_->Signal(SIGTERM);
        EXPECT_EQ(gateway_->Wait(), 0);
    }
}

// seq on a topic only goes up: across a reload that restarts the line, a
// clean restart, and a SIGKILL with samples still in the spool. A number
// that comes again is a repeat of that very sample (QoS 1), never a new one.
TEST_F(Operations, SeqNeverGoesBackAcrossReloadsRestartsAndKills) {
    const std::string topic = "p/gw/A/1/a";
    Subscriber sub(broker_->port(), topic, "cnet-test-seq");  // a session that keeps what comes while away
    const auto goodAfter = [&](size_t seen) {
        return sub.WaitForAfter(topic, seen, "\"quality\":\"good\"", 20000ms) != "";
    };
    StartGateway();
    ASSERT_TRUE(goodAfter(2));
    // A reload that restarts line A.
    scanA_ = kScanMs - 50;
    WriteConfig({"b"});
    EXPECT_NE(Reload().find("restarted: A;"), std::string::npos);
    ASSERT_TRUE(goodAfter(sub.All(topic, true).size()));
    // A clean restart.
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    StartGateway();
    ASSERT_TRUE(goodAfter(sub.All(topic, true).size() + 1));
    // Killed while the broker acknowledges nothing: the samples of the last
    // moments wait in the spool, for the next run to send.
    broker_->Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * kScanMs));
    gateway_->Signal(SIGKILL);
    gateway_->Wait();
    broker_->Resume();
    {
        cnet::gateway::Spool spool((dir_ / "spool.db").string(), {});
        EXPECT_GT(spool.depth(), 0);
    }
    const size_t beforeKill = sub.All(topic, true).size();
    StartGateway();
    ASSERT_TRUE(goodAfter(beforeKill + 8));

    std::map<long, std::string> seen;
    long last = 0, repeats = 0;
    for (const std::string &p : sub.All(topic, true)) {
        const long seq = Seq(p);
        ASSERT_GT(seq, 0) << p;
        if (seq <= last) {
            ++repeats;
            ASSERT_EQ(seen.count(seq), 1u) << "seq went back: " << p;
            EXPECT_EQ(seen[seq], p);
            continue;
        }
        seen[seq] = p;
        last = seq;
    }
    std::printf("%zu samples in order, %ld repeated\n", seen.size(), repeats);
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
}

}  // namespace

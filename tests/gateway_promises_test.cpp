// What cnetgw.toml(5) promises, held to: configuration errors that name the
// file, line, key and line name; --check failing on what the run would
// fail on; a heartbeat never later than heartbeat_ms; a spool within
// max_mb on disk, its WAL included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/outputs/mqtt/spool.h"
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/gateway_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using cnet::test::GatewayFixture;
using cnet::test::Subscriber;

constexpr char kLineHead[] = "[[line]]\nname = \"l1\"\nport = \"/dev/x\"\n";
constexpr char kStation[] = "[[line.station]]\nnumber = 1\n";
const std::string kLine = std::string(kLineHead) + kStation;

// A directory of the test's own, removed at the end.
class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() / ("cnet-gw-promises-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string File(const std::string &name, const std::string &text, fs::perms mode = fs::perms(0600)) const {
        const std::string file = (path_ / name).string();
        std::ofstream(file) << text;
        fs::permissions(file, mode);
        return file;
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

TEST(GatewayConfigWords, ErrorsNameTheFileTheKeyAndTheLine) {
    TempDir dir;
    const std::string password = dir.File("password", "secret\n");
    const std::string missing = (dir.path() / "no-such-file").string();
    const struct {
        const char *name;
        std::string text;
        std::string starts;  // the message's beginning: file, line and column
        std::string says;    // and what it says
    } cases[] = {
        {"a baud rate no serial port has", kLineHead + std::string("baud = 12345\n") + kStation, "gw.toml:4:8: ",
         "line l1: baud 12345 is no standard rate"},
        {"a parity there is not", kLineHead + std::string("parity = \"mark\"\n") + kStation, "gw.toml:4:10: ",
         "line l1: parity must be none, even or odd, not 'mark'"},
        {"no line at all", "name = \"x\"\n", "gw.toml: ",
         "no [[line]] table: the gateway needs at least one line"},
        {"a misspelt [[line]]", "name = \"x\"\n[[lines]]\nname = \"l1\"\n", "gw.toml:2:", "unknown option lines"},
        {"an unknown option and no line", "name = \"x\"\nscan_msec = 100\n", "gw.toml:2:13: ",
         "unknown option scan_msec"},
        {"a password file that is not there",
         "[mqtt]\nusername = \"u\"\npassword_file = \"" + missing + "\"\n" + kLine, "gw.toml:3:17: ",
         "mqtt.password_file: cannot read the MQTT password file " + missing + ": No such file or directory"},
        {"a password file without a user", "[mqtt]\npassword_file = \"" + password + "\"\n" + kLine, "gw.toml:2:17: ",
         "mqtt.password_file needs a username"},
        {"a CA file that is not there", "[mqtt]\nuri = \"mqtts://h\"\nca_file = \"" + missing + "\"\n" + kLine,
         "gw.toml:3:11: ", "mqtt.ca_file: cannot read the CA file " + missing},
        {"a broker list with one bad uri", std::string("[mqtt]\nuri = [\"mqtt://a\", \"http://b\"]\n") + kLine,
         "gw.toml:2:20: ", "uri must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not 'http://b'"},
        {"a broker list of TLS and not", std::string("[mqtt]\nuri = [\"mqtt://a\", \"mqtts://b\"]\n") + kLine,
         "gw.toml:2:20: ", "the brokers must all be mqtt:// or all mqtts://"},
        {"a broker twice", std::string("[mqtt]\nuri = [\"mqtt://a\", \"mqtt://a\"]\n") + kLine, "gw.toml:2:20: ",
         "mqtt.uri names mqtt://a twice"},
        {"an empty broker list", std::string("[mqtt]\nuri = []\n") + kLine, "gw.toml:2:7: ",
         "mqtt.uri must name at least one broker"},
        {"a broker list of numbers", std::string("[mqtt]\nuri = [1883]\n") + kLine, "gw.toml:2:8: ",
         "mqtt.uri must be a string or an array of strings"},
        {"a station beyond 255", kLineHead + std::string("[[line.station]]\nnumber = 300\n"), "gw.toml:5:10: ",
         "must be from 0 to 255"},
    };
    for (const auto &c : cases) {
        try {
            cnet::gateway::ParseConfig(c.text, "gw.toml");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const cnet::gateway::ConfigError &e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(c.starts, 0), 0u) << c.name << ": " << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
            EXPECT_EQ(what.find("--"), std::string::npos) << c.name << ": names a command-line option: " << what;
        }
    }
}

TEST(GatewayConfigWords, ABrokerListIsTriedInItsOrder) {
    const auto config = cnet::gateway::ParseConfig(
        std::string("[mqtt]\nuri = [\"mqtt://a:1884\", \"mqtt://[::1]\", \"mqtt://c\"]\n") + kLine, "gw.toml");
    const auto &b = config.broker;
    ASSERT_EQ(b.addresses.size(), 3u);
    EXPECT_EQ(b.addresses[0].uri, "mqtt://a:1884");
    EXPECT_EQ(b.addresses[0].host, "a");
    EXPECT_EQ(b.addresses[0].port, 1884);
    EXPECT_EQ(b.addresses[1].host, "::1");
    EXPECT_EQ(b.addresses[1].port, 1883);
    EXPECT_EQ(b.addresses[2].host, "c");
    EXPECT_EQ(b.uri, "mqtt://a:1884");  // the first, for what names one broker
    EXPECT_EQ(b.host, "a");
    const auto single = cnet::gateway::ParseConfig(std::string("[mqtt]\nuri = \"mqtts://h\"\n") + kLine, "gw.toml");
    ASSERT_EQ(single.broker.addresses.size(), 1u);
    EXPECT_TRUE(single.broker.addresses[0].tls);
    EXPECT_EQ(single.broker.addresses[0].port, 8883);
}

// --check fails as the run would on a password file that is not there, and
// takes one that others can read with a warning.
TEST(GatewayConfigWords, CheckFailsOnWhatTheRunNeeds) {
    TempDir dir;
    const std::string missing = (dir.path() / "password").string();
    const std::string config =
        dir.File("gw.toml", "[mqtt]\nusername = \"u\"\npassword_file = \"" + missing + "\"\n" + kLine);
    std::string out;
    EXPECT_EQ(cnet::test::RunProgram({CNETGW_PATH, "--check", config}, out), 2) << out;
    EXPECT_NE(out.find(config + ":3:17: mqtt.password_file: cannot read the MQTT password file " + missing), std::string::npos)
        << out;

    dir.File("password", "secret\n", fs::perms(0644));
    EXPECT_EQ(cnet::test::RunProgram({CNETGW_PATH, "--check", config}, out), 0) << out;
    EXPECT_NE(out.find("cnetgw: warning: the MQTT password file " + missing + " is open to others (mode 0644)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("chmod 600"), std::string::npos) << out;
    dir.File("password", "secret\n", fs::perms(0640));
    EXPECT_EQ(cnet::test::RunProgram({CNETGW_PATH, "--check", config}, out), 0) << out;
    EXPECT_NE(out.find("is open to its group (mode 0640)"), std::string::npos) << out;
    dir.File("password", "secret\n", fs::perms(0600));
    EXPECT_EQ(cnet::test::RunProgram({CNETGW_PATH, "--check", config}, out), 0) << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
}

// "2026-12-30T17:38:22.123Z" in ms since the epoch.
int64_t TimestampMs(const std::string &ts) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

class Heartbeat : public GatewayFixture {};

// A value that does not change is published at the last scan before the
// heartbeat is due: the gaps between the published timestamps stay within
// heartbeat_ms (and a margin for the read itself), and more than a scan
// shorter would mean a publish at every scan.
TEST_F(Heartbeat, NoGapLongerThanHeartbeatMs) {
    MakeDirectoryAndBroker("cnet-gw-heartbeat-");
    ASSERT_FALSE(HasFatalFailure());
    sim_ = std::make_unique<cnet::test::CnetsimProcess>(
        CNETSIM_PATH, std::vector<std::string>{"--station", "1", "--baud", "115200", "--turnaround", "1"});
    ASSERT_FALSE(sim_->path().empty());
    config_ = (dir_ / "gw.toml").string();
    constexpr int kHeartbeatMs = 1000, kScanMs = 300;
    std::ofstream(config_) << "name = \"gw\"\nheartbeat_ms = " << kHeartbeatMs << "\n[mqtt]\nuri = \"mqtt://127.0.0.1:"
                           << broker_->port() << "\"\nprefix = \"p\"\n[[line]]\nname = \"l\"\nport = \"" << sim_->path()
                           << "\"\nbaud = 115200\n[[line.station]]\nnumber = 1\nscan_ms = " << kScanMs
                           << "\n[[line.station.tag]]\nname = \"t\"\naddress = \"D7\"\n";
    Subscriber sub(broker_->port(), "p/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/l/1/t", "\"seq\":8}"), "");
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    std::vector<int64_t> times;
    for (const std::string &payload : sub.All("p/gw/l/1/t")) {
        // The clean stop's republish as stale keeps the last reading's ts.
        if (payload.find("\"quality\":\"stale\"") != std::string::npos) continue;
        const size_t at = payload.find("\"ts\":\"");
        ASSERT_NE(at, std::string::npos) << payload;
        times.push_back(TimestampMs(payload.substr(at + 6, 24)));
        ASSERT_GE(times.back(), 0) << payload;
    }
    ASSERT_GE(times.size(), 8u);
    constexpr int kMarginMs = 100;  // a read's own time and the scheduler's
    for (size_t i = 1; i < times.size(); ++i) {
        const int64_t gap = times[i] - times[i - 1];
        EXPECT_LE(gap, kHeartbeatMs + kMarginMs) << "publish " << i;
        EXPECT_GE(gap, kHeartbeatMs - kScanMs - kMarginMs) << "publish " << i;
    }
}

int64_t DiskBytes(const std::string &path) {
    int64_t total = 0;
    for (const std::string &file : {path, path + "-wal"}) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) total += st.st_size;
    }
    return total;
}

// max_mb bounds the file and its WAL on disk: many more samples than fit,
// the disk stays within the bound all along, the oldest go (counted), and
// what is kept is the newest, in order.
TEST(SpoolOnDisk, TheFileAndItsWalStayWithinMaxBytes) {
    TempDir dir;
    const std::string path = (dir.path() / "spool.db").string();
    constexpr int64_t kMax = int64_t{1} << 20;  // max_mb = 1
    constexpr int kSamples = 30000;
    const std::string payload(160, 'v');
    int64_t most = 0;
    {
        cnet::gateway::Spool spool(path, {kMax, 3600 * 1000});
        for (int i = 0; i < kSamples; ++i) {
            spool.Append("plant/gw/line1/1/tag" + std::to_string(i % 50), payload + std::to_string(i), true);
            if (i % 500 == 499) {
                spool.Commit();
                most = std::max(most, DiskBytes(path));
            }
        }
        spool.Commit();
        most = std::max(most, DiskBytes(path));
        EXPECT_LE(most, kMax);
        const int64_t kept = spool.depth();
        EXPECT_GT(kept, 1000);  // the bound is used, not thrown away
        EXPECT_EQ(kept + static_cast<int64_t>(spool.drops()), kSamples);
        const auto samples = spool.After(0, static_cast<size_t>(kept));
        ASSERT_EQ(samples.size(), static_cast<size_t>(kept));
        for (size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(samples[i].payload, payload + std::to_string(kSamples - kept + static_cast<int64_t>(i)));
        }
    }
    EXPECT_LE(DiskBytes(path), kMax);
    // Opened again with a smaller bound: trimmed and shrunk to it.
    {
        cnet::gateway::Spool smaller(path, {kMax / 2, 3600 * 1000});
        EXPECT_LE(DiskBytes(path), kMax / 2);
        EXPECT_GT(smaller.depth(), 0);
    }
}

}  // namespace

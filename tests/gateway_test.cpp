// cnetgw with the real pieces: Debian's mosquitto on a free loopback port,
// cnetsim on a pty with two stations, the gateway from a TOML file, and a
// subscriber (libmosquitto) that checks what arrives.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/command_ledger.h"
#include "gateway/core/commands.h"
#include "gateway/core/clock.h"
#include "gateway/core/config.h"
#include "gateway/core/read_planner.h"
#include "gateway/outputs/mqtt/spool.h"
#include "gateway/core/tag_values.h"
#include "gateway/line/tag_table.h"
#include "tests/support/child_process.h"
#include "base/option_values.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/mqtt_command.h"
#include "tests/support/slowdown.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using cnet::test::Accepts;
using cnet::test::Broker;
using cnet::test::FreePort;
using cnet::test::GatewayFixture;
using cnet::test::MemoryWord;
using cnet::test::Subscriber;

class Gateway : public GatewayFixture {
protected:
    void SetUp() override {
        MakeDirectoryAndBroker("cnet-gw-");
        if (HasFatalFailure()) return;
        const std::string state = (dir_ / "plc.json").string();
        std::ofstream(state) << R"({"stations":{"1":{"DW":{"100":1234,"101":8,"110":1,"111":2}},"2":{"DW":{"0":65535}}}})";
        sim_ = std::make_unique<cnet::test::CnetsimProcess>(
            CNETSIM_PATH, std::vector<std::string>{"--station", "1,2", "--baud", "115200", "--turnaround", "1",
                                                   "--state", state});
        ASSERT_FALSE(sim_->path().empty());
        config_ = (dir_ / "gw.toml").string();
        std::ofstream(config_) << "name = \"cab1\"\nheartbeat_ms = 2000\n[commands]\npath = \""
                               << (dir_ / "commands.db").string() << "\"\n[mqtt]\nuri = \"mqtt://127.0.0.1:"
                               << broker_->port() << "\"\nprefix = \"plant\"\nkeepalive_s = 5\n"
                               << "[[line]]\nname = \"line1\"\nport = \"" << sim_->path()
                               << "\"\nbaud = 115200\ntimeout_ms = " << cnet::test::PlcTimeoutMs(1000)
                               << "\nretries = 2\n"
                               << R"(
  [[line.station]]
  number = 1
  scan_ms = 200
    [[line.station.tag]]
    name = "level"
    address = "D100"
    scale = 0.1
    writable = true
    [[line.station.tag]]
    name = "flag"
    address = "D101.3"
    [[line.station.tag]]
    name = "count"
    address = "D110"
    type = "u32"
  [[line.station]]
  number = 2
    [[line.station.tag]]
    name = "temp"
    address = "D0"
    type = "s16"
)";
    }
};

TEST_F(Gateway, PublishesValuesAndStatusAndTakesWrites) {
    Subscriber sub(broker_->port(), "#");
    StartGateway();
    EXPECT_NE(sub.WaitFor("plant/cab1/status", "online"), "");
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/1/level", "\"value\":123.4,"), "");
    const std::string flag = sub.WaitFor("plant/cab1/line1/1/flag", "\"quality\":\"good\"");
    EXPECT_NE(flag.find("\"value\":true"), std::string::npos) << flag;  // 8 is bit 3
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/1/count", "\"value\":65538,"), "");
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/2/temp", "\"value\":-1,"), "");
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/status", "\"state\":\"running\""), "");
    const std::string value = sub.WaitFor("plant/cab1/line1/1/level", "\"seq\":1}");
    EXPECT_NE(value.find("\"ts\":\"20"), std::string::npos) << value;
    EXPECT_NE(value.find("Z\",\"quality\":\"good\",\"error\":null"), std::string::npos) << value;

    // A late subscriber gets the retained topics.
    {
        Subscriber late(broker_->port(), "plant/cab1/#");
        EXPECT_NE(late.WaitFor("plant/cab1/status", "online"), "");
        EXPECT_NE(late.WaitFor("plant/cab1/line1/1/level", "123.4"), "");
        EXPECT_TRUE(late.Retained("plant/cab1/line1/1/level"));
    }

    // A write round trip: the result, then the new value read back.
    sub.Publish("plant/cab1/line1/1/level/set", R"({"value": 55.5})");
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/1/level/set/result", "\"ok\":true"), "");
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/1/level", "\"value\":55.5,"), "");
    // Refused before anything goes to the PLC: a read-only tag, a bad payload.
    sub.Publish("plant/cab1/line1/1/flag/set", "1");
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/1/flag/set/result", "not writable"), "");
    sub.Publish("plant/cab1/line1/1/level/set", R"({"value": "lots"})");
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/1/level/set/result", "\"ok\":false"), "");
    // MQTT 5: the answer goes to the response topic, with the correlation data.
    sub.Request("plant/cab1/line1/1/level/set", "60", "replies/me", "req-7");
    EXPECT_NE(sub.WaitFor("replies/me", "{\"ok\":true,\"id\":null,\"value\":60,\"raw\":[600],\"written\":60} correlation=req-7"), "");
    sub.Publish("plant/cab1/line1/1/level/set", R"({"value": 1e9})");
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/1/level/set/result",
                          [](const std::string &p) { return p.find("\"ok\":false") != std::string::npos &&
                                                            p.find("lots") == std::string::npos; }),
              "");

    // The PLC holds what the gateway wrote, and only that.
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    EXPECT_NE(sub.WaitFor("plant/cab1/status", "offline"), "");
    sim_->Stop();
    std::ifstream saved(dir_ / "plc.json");
    const std::string snapshot((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(snapshot.find("\"100\":600"), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find("\"101\":8"), std::string::npos) << snapshot;
}

// kill -9: the broker publishes the last will.
TEST_F(Gateway, LastWillSaysOfflineAfterAKill) {
    Subscriber sub(broker_->port(), "plant/cab1/status");
    StartGateway();
    ASSERT_NE(sub.WaitFor("plant/cab1/status", "online"), "");
    gateway_->Signal(SIGKILL);
    gateway_->Wait();
    EXPECT_NE(sub.WaitFor("plant/cab1/status", "offline", 10000ms), "");
}

// A broker that restarts (and forgets its retained messages) gets them all
// again, and the values go on.
TEST_F(Gateway, ReconnectsAndRepublishesAfterABrokerRestart) {
    StartGateway();
    {
        Subscriber sub(broker_->port(), "plant/#");
        ASSERT_NE(sub.WaitFor("plant/cab1/line1/1/level", "123.4"), "");
    }
    broker_->Stop();
    std::this_thread::sleep_for(500ms);
    broker_->Start();
    Subscriber sub(broker_->port(), "plant/#");
    EXPECT_NE(sub.WaitFor("plant/cab1/status", "online", 40000ms), "");
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/2/temp", "\"value\":-1,", 10000ms), "");
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/status", "running", 10000ms), "");
}

// Every answer names its command (its id, or null) and its value as sent,
// and says what was written: the raw words and the value in the tag's
// units, with a notice when the scaling rounded it. The PLC holds that; a
// command id outlives a SIGKILL also without a spool.
TEST_F(Gateway, AnswersNameTheCommandAndWhatWasWritten) {
    Subscriber sub(broker_->port(), "plant/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("plant/cab1/status", "online"), "");
    const std::string result = "plant/cab1/line1/1/level/set/result";
    const struct {
        const char *payload;
        const char *match;   // finds the answer
        const char *answer;  // all of it, or (for errors) a part
        bool exact;
    } cases[] = {
        {R"({"value":1.23,"id":"w1"})", "\"id\":\"w1\"",
         R"x({"ok":true,"id":"w1","value":1.23,"raw":[12],"written":1.2,"notice":"1.23 was sent, 1.2 was written (the scaling rounded it: raw 12)"})x",
         true},
        {R"({"value":55.5,"id":"w2"})", "\"id\":\"w2\"", R"({"ok":true,"id":"w2","value":55.5,"raw":[555],"written":55.5})",
         true},
        {"12", "\"value\":12,", R"({"ok":true,"id":null,"value":12,"raw":[120],"written":12})", true},
        {R"({"value":99999,"id":"w3"})", "\"id\":\"w3\"",
         R"({"ok":false,"id":"w3","value":99999,"code":"refused","error":"value 99999 of tag level is raw 999990)", false},
        {R"({"value":"lots","id":"w4"})", "\"id\":\"w4\"",
         R"({"ok":false,"id":"w4","value":"lots","code":"refused","error":"tag level takes a number, not 'lots')", false},
    };
    std::string first;
    for (const auto &c : cases) {
        sub.Publish("plant/cab1/line1/1/level/set", c.payload);
        const std::string answer = sub.WaitFor(result, c.match, 5000ms);
        if (first.empty()) first = answer;
        if (c.exact) {
            EXPECT_EQ(answer, c.answer) << c.payload;
        } else {
            EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
        }
    }
    EXPECT_NE(sub.WaitFor("plant/cab1/line1/1/level", "\"value\":12,"), "");
    // Killed and started again: w1 gets its first answer, and 1.2 is not
    // written again.
    gateway_->Signal(SIGKILL);
    gateway_->Wait();
    const size_t statuses = sub.All("plant/cab1/status").size();
    StartGateway();
    ASSERT_NE(sub.WaitForAfter("plant/cab1/status", statuses, "online"), "");
    const size_t answers = sub.All(result).size();
    sub.Publish("plant/cab1/line1/1/level/set", R"({"value":1.23,"id":"w1"})");
    EXPECT_EQ(sub.WaitForAfter(result, answers, "\"id\":\"w1\"", 5000ms), first);
    std::this_thread::sleep_for(500ms);
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    sim_->Stop();
    std::ifstream saved(dir_ / "plc.json");
    const std::string snapshot((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_EQ(MemoryWord(snapshot, 100), 120) << snapshot;
}

// The first connection is clean: nothing goes out before the broker has
// accepted it (its log has no protocol error), and each retained value of
// the start arrives once.
TEST_F(Gateway, StartsWithoutAProtocolErrorAndPublishesEachValueOnce) {
    Subscriber sub(broker_->port(), "plant/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("plant/cab1/line1/2/temp", "\"value\":-1,"), "");
    ASSERT_NE(sub.WaitFor("plant/cab1/line1/1/count", "\"value\":65538,"), "");
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    EXPECT_NE(sub.WaitFor("plant/cab1/status", "offline"), "");
    const std::string log = broker_->StopAndLog();
    EXPECT_EQ(log.find("protocol error"), std::string::npos) << log;
    for (const char *topic : {"plant/cab1/status", "plant/cab1/line1/status", "plant/cab1/line1/1/level",
                              "plant/cab1/line1/1/flag", "plant/cab1/line1/1/count", "plant/cab1/line1/2/temp"}) {
        std::map<std::string, int> seen;
        for (const std::string &payload : sub.All(topic)) ++seen[payload];
        EXPECT_FALSE(seen.empty()) << topic;
        for (const auto &[payload, times] : seen) EXPECT_EQ(times, 1) << topic << ": " << payload << "\n" << log;
    }
}

// openssl on the command line: CAs and the certificates they sign, in the
// test's directory.
class Certificates {
public:
    explicit Certificates(const fs::path &dir) : dir_(dir) {}
    std::string Path(const std::string &name, const char *kind) const {
        return (dir_ / (name + kind)).string();
    }
    // NAME.crt and NAME.key, self-signed.
    bool MakeCa(const std::string &name) {
        return Run({OPENSSL_PATH, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", Path(name, ".key"), "-out", Path(name, ".crt"), "-days", "2", "-subj",
                    "/CN=" + name}) &&
               Readable(name);
    }
    // NAME.crt and NAME.key signed by `ca`, for `altNames`
    // ("IP:127.0.0.1,DNS:localhost"; empty for a client).
    bool Make(const std::string &name, const std::string &ca, const std::string &altNames) {
        const std::string extensions = Path(name, ".ext");
        std::ofstream(extensions) << "basicConstraints=CA:FALSE\n"
                                  << (altNames.empty() ? "" : "subjectAltName=" + altNames + "\n");
        return Run({OPENSSL_PATH, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", Path(name, ".key"), "-out", Path(name, ".csr"), "-subj", "/CN=" + name}) &&
               Run({OPENSSL_PATH, "x509", "-req", "-in", Path(name, ".csr"), "-CA", Path(ca, ".crt"), "-CAkey",
                    Path(ca, ".key"), "-CAcreateserial", "-out", Path(name, ".crt"), "-days", "2", "-extfile",
                    extensions}) &&
               Readable(name);
    }

private:
    static bool Run(const std::vector<std::string> &args) {
        std::string output;
        const int rc = cnet::test::RunProgram(args, output);
        EXPECT_EQ(rc, 0) << args[1] << ": " << output;
        return rc == 0;
    }
    // mosquitto started as root reads them as the mosquitto user.
    bool Readable(const std::string &name) const {
        fs::permissions(Path(name, ".key"), fs::perms::others_read, fs::perm_options::add);
        return true;
    }
    fs::path dir_;
};

// cnetgw against a broker with a TLS listener only.
struct TlsCase {
    const char *name;
    const char *serverCertificate;  // "server": for 127.0.0.1 and localhost
    bool brokerAsksForClient;       // require_certificate
    const char *ca;                 // the CA cnetgw checks the broker with
    bool clientCertificate;         // cnetgw has one
    const char *logged;             // nullptr: it connects; else why it cannot, in cnetgw's log
};

class GatewayTls : public GatewayFixture, public ::testing::WithParamInterface<TlsCase> {
protected:
    void SetUp() override {
        const TlsCase &c = GetParam();
        MakeDirectoryAndBroker("cnet-gwt-", [&] {
            Certificates made(dir_);
            const bool ok = made.MakeCa("ca") && made.MakeCa("other-ca") &&
                            made.Make("server", "ca", "IP:127.0.0.1,DNS:localhost") &&
                            made.Make("elsewhere", "ca", "DNS:elsewhere.example") && made.Make("client", "ca", "");
            EXPECT_TRUE(ok) << "the certificates could not be made";
            const Certificates files(dir_);
            return "cafile " + files.Path("ca", ".crt") + "\ncertfile " + files.Path(c.serverCertificate, ".crt") +
                   "\nkeyfile " + files.Path(c.serverCertificate, ".key") + "\nrequire_certificate " +
                   (c.brokerAsksForClient ? "true" : "false") + "\n";
        });
        if (HasFatalFailure()) return;
        const std::string state = (dir_ / "plc.json").string();
        std::ofstream(state) << R"({"stations":{"1":{"DW":{"100":1234}}}})";
        sim_ = std::make_unique<cnet::test::CnetsimProcess>(
            CNETSIM_PATH, std::vector<std::string>{"--station", "1", "--baud", "115200", "--turnaround", "1",
                                                   "--state", state});
        ASSERT_FALSE(sim_->path().empty());
        const Certificates files(dir_);
        config_ = (dir_ / "gw.toml").string();
        std::ofstream config(config_);
        config << "name = \"cab1\"\n[commands]\npath = \"" << (dir_ / "commands.db").string()
               << "\"\n[mqtt]\nuri = \"mqtts://127.0.0.1:" << broker_->port()
               << "\"\nprefix = \"plant\"\nkeepalive_s = 5\nca_file = \"" << files.Path(c.ca, ".crt") << "\"\n";
        if (c.clientCertificate) {
            config << "cert_file = \"" << files.Path("client", ".crt") << "\"\nkey_file = \""
                   << files.Path("client", ".key") << "\"\n";
        }
        config << "[[line]]\nname = \"line1\"\nport = \"" << sim_->path()
               << "\"\nbaud = 115200\ntimeout_ms = " << cnet::test::PlcTimeoutMs(1000)
               << "\n[[line.station]]\nnumber = 1\nscan_ms = 200\n"
               << "[[line.station.tag]]\nname = \"level\"\naddress = \"D100\"\n";
    }
    std::string File(const std::string &name, const char *kind) const { return Certificates(dir_).Path(name, kind); }
};

TEST_P(GatewayTls, DeliversOnlyToABrokerItCanTrust) {
    const TlsCase &c = GetParam();
    // The test's own subscriber, over TLS (with the client certificate
    // when the broker asks for one).
    Subscriber sub(broker_->port(), "plant/#", nullptr, File("ca", ".crt"),
                   c.brokerAsksForClient ? File("client", ".crt") : "",
                   c.brokerAsksForClient ? File("client", ".key") : "");
    ASSERT_NE(broker_->LogUntil("New client connected", 5000ms).find("New client connected"), std::string::npos)
        << "the subscriber did not connect";
    StartGateway();
    if (c.logged == nullptr) {
        EXPECT_NE(sub.WaitFor("plant/cab1/line1/1/level", "\"value\":1234,"), "");
        EXPECT_NE(sub.WaitFor("plant/cab1/status", "online"), "");
        gateway_->Signal(SIGTERM);
        EXPECT_EQ(gateway_->Wait(), 0);
        EXPECT_NE(sub.WaitFor("plant/cab1/status", "offline"), "");
        return;
    }
    // Why, in the log; then tried again (the broker sees another
    // connection), without saying the same again.
    const std::string said = gateway_->ReadUntil("cannot connect", 15000ms);
    EXPECT_NE(said.find(c.logged), std::string::npos) << said;
    for (int attempts = 0; attempts < 2; ++attempts) {
        ASSERT_NE(broker_->LogUntil("New connection", 10000ms).find("New connection"), std::string::npos)
            << "no attempt " << attempts + 1;
    }
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    const std::string rest = gateway_->RestOfOutput();
    EXPECT_EQ(rest.find("cannot connect"), std::string::npos) << rest;
    EXPECT_TRUE(sub.All("plant/cab1/line1/1/level").empty());
    EXPECT_TRUE(sub.All("plant/cab1/status").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, GatewayTls,
    ::testing::Values(TlsCase{"TheRightCa", "server", false, "ca", false, nullptr},
                      TlsCase{"AClientCertificateTheBrokerAsksFor", "server", true, "ca", true, nullptr},
                      TlsCase{"AnotherCa", "server", false, "other-ca", false, "certificate verify failed"},
                      TlsCase{"ACertificateForAnotherName", "elsewhere", false, "ca", false, "host name verification failed"},
                      TlsCase{"NoClientCertificateWhenTheBrokerAsks", "server", true, "ca", false, "certificate required"}),
    [](const ::testing::TestParamInfo<TlsCase> &info) { return std::string(info.param.name); });

TEST(GatewayConfig, ErrorsNameFileLineAndColumn) {
    const struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {"name = \"x\"\n[[line]]\nname = \"l\"\nport = \"/dev/x\"\n[[line.station]]\nnumber = 1\n[[line.station.tag]]\n"
         "name = \"t\"\naddress = \"Q5\"\n",
         "gw.toml:9:11: bad address 'Q5'"},
        {"name = \"x\"\nbogus = 1\n[[line]]\nname = \"l\"\nport = \"p\"\n[[line.station]]\nnumber = 1\n",
         "gw.toml:2:9: unknown option bogus"},
        {"name = \"x\"\n[mqtt]\nuri = \"http://h\"\n", "gw.toml:3:7: uri must be mqtt://"},
        {"name = \"x\"\n[[line]]\nname = \"l\"\nport = \"p\"\n[[line.station]]\nnumber = 1\n[[line.station.tag]]\n"
         "name = \"t\"\naddress = \"D1\"\ntype = \"bool\"\n",
         "gw.toml:10:8: type bool needs a bit address"},
        {"name = [\n", "gw.toml:1:"},
        // Scaled values must stay finite numbers: FFFF would publish inf.
        {"name = \"x\"\n[[line]]\nname = \"l\"\nport = \"p\"\n[[line.station]]\nnumber = 1\n[[line.station.tag]]\n"
         "name = \"t\"\naddress = \"D1\"\nscale = 1e305\n",
         "gw.toml:10:9: tag t: scale and offset take a u16's values (0 to 65535) past the largest number"},
        {"name = \"x\"\n[[line]]\nname = \"l\"\nport = \"p\"\n[[line.station]]\nnumber = 1\n[[line.station.tag]]\n"
         "name = \"t\"\naddress = \"D1\"\ntype = \"u32\"\nscale = 1e300\n",
         "gw.toml:11:9: tag t: scale and offset take a u32's values"},
        {"name = \"x\"\n[[line]]\nname = \"l\"\nport = \"p\"\n[[line.station]]\nnumber = 1\n[[line.station.tag]]\n"
         "name = \"t\"\naddress = \"D1\"\ntype = \"s16\"\nscale = 2e303\noffset = 1.7e308\n",
         "gw.toml:11:9: tag t: scale and offset take a s16's values"},
        // Topics and ids reach libmosquitto as C strings: a NUL would cut them.
        {"name = \"x\"\n[mqtt]\nprefix = \"a\\u0000b\"\n", "gw.toml:3:10: prefix must be topic levels without"},
        {"name = \"x\"\n[mqtt]\nprefix = \"a/+\"\n", "gw.toml:3:10: prefix must be topic levels without"},
        {"name = \"x\"\n[mqtt]\nclient_id = \"a\\tb\"\n", "gw.toml:3:13: client_id must not hold control"},
        {"name = \"x\"\n[mqtt]\npayload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"g\\u0001\"\n",
         "gw.toml:5:12: sparkplug.group_id must not be empty nor hold"},
    };
    for (const auto &c : cases) {
        try {
            cnet::gateway::ParseConfig(c.text, "gw.toml");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const cnet::gateway::ConfigError &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
        }
    }
    std::string out;
    const std::string file = (fs::temp_directory_path() / ("cnet-gw-bad-" + std::to_string(::getpid()))).string();
    std::ofstream(file) << "name = 5\n";
    EXPECT_EQ(cnet::test::RunProgram({CNETGW_PATH, "--check", file}, out), 2) << out;
    EXPECT_NE(out.find(file + ":1:8: name must be a string"), std::string::npos) << out;
    fs::remove(file);
}

// The planner reads across a gap when that is cheaper than another frame.
// A line on a serial device server: the same gateway over loopback TCP.
TEST(GatewayTcp, PollsALineOverTcp) {
    const fs::path dir = fs::temp_directory_path() / ("cnet-gwt-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Broker broker(dir, FreePort());
    ASSERT_TRUE(Accepts(broker.port()));
    cnet::test::ChildProcess sim({CNETSIM_PATH, "--tcp", "127.0.0.1:0", "--no-pace"});
    const std::string banner = sim.ReadUntil(" on tcp ", std::chrono::seconds(30));
    const size_t at = banner.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << banner;
    const int port = std::stoi(banner.substr(at + 10));
    const std::string config = (dir / "gw.toml").string();
    std::ofstream(config) << "name = \"t\"\n[commands]\npath = \"" << (dir / "commands.db").string()
                          << "\"\n[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker.port()
                          << "\"\n[[line]]\nname = \"net\"\nport = \"tcp://127.0.0.1:" << port
                          << "\"\n[[line.station]]\nnumber = 1\n[[line.station.tag]]\nname = \"x\"\naddress = "
                             "\"D0\"\nwritable = true\n";
    Subscriber sub(broker.port(), "cnet/t/#");
    cnet::test::ChildProcess gateway({CNETGW_PATH, config, "--driver", CNET_DRIVER_PATH});
    EXPECT_NE(sub.WaitFor("cnet/t/net/1/x", "\"quality\":\"good\""), "");
    sub.Publish("cnet/t/net/1/x/set", "321");
    EXPECT_NE(sub.WaitFor("cnet/t/net/1/x", "\"value\":321,"), "");
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0);
    fs::remove_all(dir);
}

// The README's example file, as shipped, is a valid configuration.
TEST(GatewayConfig, TheExampleFileIsValid) {
    std::string out;
    EXPECT_EQ(cnet::test::RunProgram({CNETGW_PATH, "--check", EXAMPLE_CONFIG}, out), 0) << out;
    EXPECT_NE(out.find("D100, 2 words: tank_level pump_running"), std::string::npos) << out;
    for (const char *plural : {" 1 tags", " 1 requests", " 1 words"}) EXPECT_EQ(out.find(plural), std::string::npos) << out;
}

TEST(ReadPlanner, MergesAcrossGapsThatCostLessThanAFrame) {
    cnet::gateway::LineConfig line;
    line.line.baud = 9600;
    const auto timing = cnet::gateway::LineTiming::For(line);
    std::vector<cnet::gateway::TagConfig> tags;
    for (int address : {0, 3, 10, 400, 401}) {
        cnet::gateway::TagConfig tag;
        tag.name = "t" + std::to_string(address);
        tag.address = cnet::client::ParseAddress("D" + std::to_string(address));
        tags.push_back(tag);
    }
    cnet::gateway::TagConfig contact;
    contact.name = "c";
    contact.address = cnet::client::ParseAddress("TX5");
    contact.type = cnet::gateway::TagType::kBool;
    tags.push_back(contact);
    const auto plan = cnet::gateway::PlanReads(tags, {0, 1, 2, 3, 4, 5}, timing);
    ASSERT_EQ(plan.blocks.size(), 3u);  // the contact, D0-D10, D400-D401
    EXPECT_TRUE(plan.blocks[0].contact);
    EXPECT_EQ(plan.blocks[1].first, 0);
    EXPECT_EQ(plan.blocks[1].words, 11);
    EXPECT_EQ(plan.blocks[2].first, 400);
    EXPECT_EQ(plan.blocks[2].words, 2);
    EXPECT_LT(plan.costMs, cnet::gateway::OneReadPerTagCostMs(tags, {0, 1, 2, 3, 4, 5}, timing));
}

TEST(GatewayValues, CommandsAreCheckedWithTheCodec) {
    // The value's text, or why the payload is refused.
    const auto CommandValue = [](const std::string &payload) {
        const auto input = cnet::gateway::ParseCommand(payload);
        return input ? input->text : "refused: " + input.why();
    };
    const auto Refused = [](const auto &result) { return !result.ok() && !result.why().empty(); };
    EXPECT_EQ(CommandValue(R"({"value": 12})"), "12");
    EXPECT_EQ(CommandValue("12.5"), "12.5");
    EXPECT_EQ(CommandValue("true"), "true");
    EXPECT_EQ(CommandValue(R"("ABC")"), "ABC");
    EXPECT_EQ(CommandValue("ABC"), "ABC");
    EXPECT_EQ(CommandValue(R"({"value": 1, "x": 2})"),
              "refused: the payload object must hold \"value\" and at most a string \"id\"");
    EXPECT_EQ(CommandValue("[1]"), "refused: the value must be a number, a string or true/false");
    cnet::gateway::TagConfig level;
    level.name = "level";
    level.address = cnet::client::ParseAddress("D100");
    level.scale = 0.1;
    EXPECT_EQ(*cnet::gateway::EncodeWords(level, "55.5"), std::vector<uint16_t>{555});
    EXPECT_TRUE(Refused(cnet::gateway::EncodeWords(level, "-1")));  // u16
    EXPECT_TRUE(Refused(cnet::gateway::EncodeWords(level, "x")));
    // A 0x text is the raw bit pattern: taken by unscaled tags, refused by
    // scaled ones, which take engineering values.
    EXPECT_TRUE(Refused(cnet::gateway::EncodeWords(level, "0x10")));
    EXPECT_TRUE(Refused(cnet::gateway::EncodeWords(level, "-0x10")));
    cnet::gateway::TagConfig ratio;
    ratio.name = "ratio";
    ratio.address = cnet::client::ParseAddress("D200");
    ratio.type = cnet::gateway::TagType::kF32;
    EXPECT_EQ(*cnet::gateway::EncodeWords(ratio, CommandValue(R"({"value": "0x3F800000"})")),
              (std::vector<uint16_t>{0x3F80, 0x0000}));
    EXPECT_EQ(*cnet::gateway::EncodeWords(ratio, "1"), (std::vector<uint16_t>{0x3F80, 0x0000}));
    ratio.type = cnet::gateway::TagType::kS16;
    EXPECT_EQ(*cnet::gateway::EncodeWords(ratio, "0xFFFF"), std::vector<uint16_t>{0xFFFF});
}

// A reading goes out when it changed past the deadband from the value that
// went out last (not the one read last: a value creeping by small steps
// goes out once it has gone far enough), when it goes bad or good, when
// the cause of a failure changes, and at the heartbeat; each that goes out
// is numbered one up.
TEST(GatewayTagTable, TheDeadbandAndTheHeartbeatDecideWhatGoesOut) {
    using cnet::gateway::ReadError;
    using cnet::gateway::TagValue;
    cnet::gateway::LineConfig line;
    line.name = "l";
    cnet::gateway::StationConfig station;
    cnet::gateway::TagConfig level;
    level.name = "level";
    level.address = cnet::client::ParseAddress("D100");
    level.deadband = 0.5;
    station.tags.push_back(level);
    line.stations.push_back(station);
    const auto number = [](double n) { return TagValue{TagValue::Kind::kScaled, n, {}}; };
    const ReadError timeout{"timeout", "no answer"}, port{"port error", "the port failed"};
    const struct {
        std::optional<double> value;  // none: the read failed with `error`
        const ReadError *error;
        bool newCause;
        bool goes;
    } readings[] = {
        {10.0, nullptr, false, true},     // the first
        {10.4, nullptr, false, false},    // within the deadband of 10
        {10.8, nullptr, false, true},     // past it
        {10.4, nullptr, false, false},    // within the deadband of 10.8
        {10.2, nullptr, false, true},     // 0.6 from 10.8, though 0.2 from the last read
        {std::nullopt, &timeout, false, true},  // bad
        {std::nullopt, &timeout, false, false}, // bad again, the same
        {std::nullopt, &port, true, true},      // another cause
        {10.2, nullptr, false, true},     // good again, the same value as the last good one
    };
    cnet::gateway::TagTable table(line, 60000, nullptr);
    table.Begin();
    uint64_t seq = 0;
    for (size_t i = 0; i < std::size(readings); ++i) {
        const auto &r = readings[i];
        const TagValue value = number(r.value.value_or(0));
        const auto verdict = table.Take(0, 0, r.value ? &value : nullptr, r.error, 1000 + int64_t(i), 10, r.newCause);
        EXPECT_EQ(verdict.goes, r.goes) << i;
        if (verdict.goes) {
            EXPECT_EQ(verdict.seq, ++seq) << i;
        }
        EXPECT_FALSE(verdict.repeat && r.goes) << i;  // a change is no heartbeat
    }
    EXPECT_EQ(table.At(0, 0).readMs, 1000 + int64_t(std::size(readings)) - 1);
    EXPECT_EQ(table.At(0, 0).lastError, port);
    // With a heartbeat shorter than the scan, every reading goes out: an
    // unchanged one as the heartbeat's repeat.
    cnet::gateway::TagTable every(line, 5, nullptr);
    const TagValue ten = number(10.0);
    EXPECT_FALSE(every.Take(0, 0, &ten, nullptr, 1, 10).repeat);
    const auto again = every.Take(0, 0, &ten, nullptr, 2, 10);
    EXPECT_TRUE(again.goes);
    EXPECT_TRUE(again.repeat);
    EXPECT_EQ(again.seq, 2u);
}

TEST(GatewayCommands, TopicsAreSplitUnderTheGatewaysBase) {
    const struct {
        const char *topic;
        bool taken;
        const char *line;
        int station;
        const char *tag;
    } cases[] = {
        {"p/gw/l/1/a/set", true, "l", 1, "a"},
        {"p/gw/line-2/255/tank_level/set", true, "line-2", 255, "tank_level"},
        {"p/gw/l/0/a/set", true, "l", 0, "a"},
        {"p/gw/l/256/a/set", false, "", 0, ""},   // no such station number
        // Only the form the gateway publishes, which broker permissions name.
        {"p/gw/l/01/a/set", false, "", 0, ""},
        {"p/gw/l/001/a/set", false, "", 0, ""},
        {"p/gw/l/-0/a/set", false, "", 0, ""},
        {"p/gw/l/+1/a/set", false, "", 0, ""},
        {"p/gw/l/ 1/a/set", false, "", 0, ""},
        {"p/gw/l/00/a/set", false, "", 0, ""},
        {"p/gw/l/x/a/set", false, "", 0, ""},
        {"p/gw/l//a/set", false, "", 0, ""},
        {"p/gw/l/1/a/set/result", false, "", 0, ""},  // an answer, not a command
        {"p/gw/l/1/a/set/", false, "", 0, ""},
        {"p/gw/l/1/a", false, "", 0, ""},             // a value
        {"p/gw/l/1/a/get", false, "", 0, ""},
        {"p/gwx/l/1/a/set", false, "", 0, ""},        // another gateway's
        {"q/gw/l/1/a/set", false, "", 0, ""},
        {"p/gw", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const auto &c : cases) {
        const auto parts = cnet::gateway::SplitCommandTopic(c.topic, "p/gw");
        EXPECT_EQ(parts.has_value(), c.taken) << c.topic;
        if (!parts || !c.taken) continue;
        EXPECT_EQ(parts->line, c.line);
        EXPECT_EQ(parts->station, c.station);
        EXPECT_EQ(parts->tag, c.tag);
    }
}

// The checks before a write, with no broker and no line: what each message
// comes to, answered or handed to its line.
TEST(GatewayCommands, RetainedRepeatedAndReusedCommands) {
    const fs::path file = fs::temp_directory_path() / ("cnet-gw-desk-" + std::to_string(::getpid()) + ".db");
    fs::remove(file);
    std::vector<cnet::gateway::LineConfig> lines(2);
    lines[0].name = "other";
    lines[1].name = "l";
    lines[1].stations.resize(1);
    lines[1].stations[0].number = 1;
    cnet::gateway::TagConfig level;
    level.name = "a";
    level.address = cnet::client::ParseAddress("D100");
    level.scale = 0.1;
    level.writable = true;
    lines[1].stations[0].tags = {level};
    lines[1].stations[0].tags.push_back(level);
    lines[1].stations[0].tags[1].name = "ro";
    lines[1].stations[0].tags[1].writable = false;
    {
        cnet::gateway::CommandLedger ledger(file.string(), {});
        cnet::gateway::CommandDesk desk("p/gw", lines, &ledger);
        EXPECT_EQ(cnet::gateway::CommandFilter("p/gw"), "p/gw/+/+/+/set");
        // The answer a queued write gets, once its line reports.
        std::optional<std::string> lineAnswer;
        const auto take = [&](const std::string &topic, const std::string &payload, bool retained = false) {
            cnet::gateway::IncomingMessage message;
            message.topic = topic;
            message.payload = payload;
            message.retained = retained;
            return cnet::test::TakeMqttCommand(desk, message, "p/gw", [&lineAnswer](const cnet::gateway::CommandAnswer &a) {
                lineAnswer = cnet::gateway::AnswerJson(a);
            });
        };
        EXPECT_FALSE(take("p/gw/l/1/a", "1").command);

        const auto retained = take("p/gw/l/1/a/set", R"({"value":66,"id":"r1"})", true);
        EXPECT_FALSE(retained.line);
        EXPECT_EQ(retained.resultTopic, "p/gw/l/1/a/set/result");
        EXPECT_EQ(retained.answer, R"({"ok":false,"id":"r1","value":66,"code":"refused","error":"a retained )"
                                   R"(command is not carried out: it may be old; nothing was written"})");
        EXPECT_EQ(take("p/gw/l/1/ro/set", "5").answer,
                  R"({"ok":false,"id":null,"value":5,"code":"refused","error":"tag ro is not writable"})");
        EXPECT_EQ(take("p/gw/l/2/a/set", "[1]").answer,
                  R"({"ok":false,"id":null,"value":null,"code":"refused","error":"no tag l/2/a"})");

        // Taken: for line 1 to write and answer, which it records.
        auto first = take("p/gw/l/1/a/set", R"({"value":55.5,"id":"k1"})");
        ASSERT_EQ(first.line, std::optional<size_t>(1));
        EXPECT_FALSE(first.answer);
        EXPECT_EQ(first.write.tag, 0u);
        EXPECT_EQ(first.write.words, std::vector<uint16_t>{555});
        // Sent again while it is carried out: answered once, when done.
        const auto early = take("p/gw/l/1/a/set", R"({"value":55.5,"id":"k1"})");
        EXPECT_FALSE(early.line);
        EXPECT_FALSE(early.answer);
        // The line wrote it: the answer is recorded, then given.
        ASSERT_TRUE(first.write.done);
        first.write.done(cnet::gateway::WriteOutcome{true, {}, {}});
        ASSERT_TRUE(lineAnswer);
        const std::string answer = *lineAnswer;
        EXPECT_EQ(answer, R"({"ok":true,"id":"k1","value":55.5,"raw":[555],"written":55.5})");
        const auto repeat = take("p/gw/l/1/a/set", R"({"value":55.5,"id":"k1"})");
        EXPECT_FALSE(repeat.line);
        EXPECT_EQ(repeat.answer, answer);

        // The same id for another value: refused, nothing for the line.
        const auto reused = take("p/gw/l/1/a/set", R"({"value":8,"id":"k1"})");
        EXPECT_FALSE(reused.line);
        EXPECT_EQ(reused.answer, R"({"ok":false,"id":"k1","value":8,"code":"refused","error":"this command's id k1 )"
                                 R"(was already used for another command (p/gw/l/1/a/set = 55.5); nothing was written"})");
    }
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
}

// A tag's value, and what an answer says of a command, parse back whatever
// the PLC or the command holds: bytes that are not UTF-8 as U+FFFD, an f32
// that is no number as "NaN", "Infinity" or "-Infinity".
rapidjson::Document ParseJson(const std::string &json) {
    rapidjson::Document d;
    d.Parse(json.c_str(), json.size());
    EXPECT_FALSE(d.HasParseError()) << json;
    return d;
}

// A command's value as sent, and a write's members in an object of their own.
std::string SentJson(const cnet::gateway::CommandInput &input) {
    cnet::base::JsonWriter json;
    cnet::gateway::WriteSent(json, input.sent);
    return json.str();
}
std::string WrittenJson(const cnet::gateway::Written &written) {
    cnet::base::JsonWriter json;
    json.BeginObject();
    cnet::gateway::WriteWritten(json, written);
    json.EndObject();
    return json.str();
}

TEST(GatewayValues, JsonHoldsAnyAsciiAndEveryFloat) {
    using cnet::gateway::DecodeWords;
    cnet::gateway::TagConfig text;
    text.name = "text";
    text.address = cnet::client::ParseAddress("D300");
    text.type = cnet::gateway::TagType::kAscii;
    text.length = 8;
    // '"' '\\', line feed, SOH, a lone 0xFF, 'A', then a valid UTF-8 e-acute.
    const uint16_t awkward[] = {0x225C, 0x0A01, 0xFF41, 0xC3A9};
    const std::string json = cnet::gateway::ValueJson(DecodeWords(text, awkward));
    const rapidjson::Document value = ParseJson(json);
    ASSERT_TRUE(value.IsString()) << json;
    EXPECT_EQ(std::string(value.GetString(), value.GetStringLength()), "\"\\\n\x01\xEF\xBF\xBD" "A\xC3\xA9");
    for (char c : json) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << json;

    cnet::gateway::TagConfig ratio;
    ratio.name = "ratio";
    ratio.address = cnet::client::ParseAddress("D200");
    ratio.type = cnet::gateway::TagType::kF32;
    for (const double scale : {1.0, 0.5}) {
        ratio.scale = scale;
        const struct {
            uint16_t words[2];
            const char *json;
        } floats[] = {{{0x7FC0, 0x0000}, "\"NaN\""},
                      {{0x7F80, 0x0000}, "\"Infinity\""},
                      {{0xFF80, 0x0000}, "\"-Infinity\""},
                      {{0x3FC0, 0x0000}, scale == 1.0 ? "1.5" : "0.75"}};
        for (const auto &f : floats) {
            const std::string v = cnet::gateway::ValueJson(DecodeWords(ratio, f.words));
            EXPECT_EQ(v, f.json) << scale;
            ParseJson(v);
        }
    }
    EXPECT_EQ(cnet::gateway::ValueJson(cnet::gateway::DecodeBit(true)), "true");

    // A command's text echoed back, and the answer's members.
    const cnet::gateway::CommandInput sent =
        *cnet::gateway::ParseCommand(R"({"value":"a\"b\\c\n\u0001\u00e9","id":"x\ty"})");
    EXPECT_EQ(sent.id, "x\ty");
    const std::string sentJson = SentJson(sent);
    const rapidjson::Document echoed = ParseJson(sentJson);
    ASSERT_TRUE(echoed.IsString()) << sentJson;
    EXPECT_EQ(std::string(echoed.GetString(), echoed.GetStringLength()), "a\"b\\c\n\x01\xC3\xA9");
    EXPECT_EQ(ParseJson(SentJson(*cnet::gateway::ParseCommand("0.1"))).GetDouble(), 0.1);
    EXPECT_EQ(SentJson(*cnet::gateway::ParseCommand("\xFF")), "\"\xEF\xBF\xBD\"");
    text.length = 6;
    const cnet::gateway::CommandInput ascii = *cnet::gateway::ParseCommand(R"("A\"\\")");
    const std::string members =
        WrittenJson(cnet::gateway::WrittenOf(text, ascii, *cnet::gateway::EncodeWords(text, ascii.text)));
    const rapidjson::Document answer = ParseJson(members);
    ASSERT_TRUE(answer.IsObject()) << members;
    EXPECT_STREQ(answer["written"].GetString(), "A\"\\");
    EXPECT_EQ(answer["raw"].Size(), 3u) << members;
    cnet::gateway::TagConfig level;
    level.name = "level";
    level.address = cnet::client::ParseAddress("D100");
    level.scale = 0.1;
    const cnet::gateway::CommandInput near = *cnet::gateway::ParseCommand("1.23");
    const std::string notice =
        WrittenJson(cnet::gateway::WrittenOf(level, near, *cnet::gateway::EncodeWords(level, near.text)));
    const rapidjson::Document rounded = ParseJson(notice);
    ASSERT_TRUE(rounded.HasMember("notice")) << notice;
    EXPECT_STREQ(rounded["notice"].GetString(), "1.23 was sent, 1.2 was written (the scaling rounded it: raw 12)");
    EXPECT_EQ(WrittenJson(cnet::gateway::WrittenOf(true)), "{\"raw\":[1],\"written\":true}");

    // An f32 that cannot hold the value sent says so, however near it comes.
    ratio.scale = 1.0;
    const struct {
        const char *sent;
        const char *written;  // the answer's members
    } f32[] = {
        {"0.1", R"x({"raw":[15820,52429],"written":0.100000001,"notice":"0.1 was sent, 0.100000001 was written (an f32 holds no closer value: raw 15820,52429)"})x"},
        {"0.5", R"x({"raw":[16128,0],"written":0.5})x"},
        {"-2", R"x({"raw":[49152,0],"written":-2})x"},
        {"16777217", R"x({"raw":[19328,0],"written":16777216,"notice":"16777217 was sent, 16777216 was written (an f32 holds no closer value: raw 19328,0)"})x"},
    };
    for (const auto &c : f32) {
        const cnet::gateway::CommandInput input = *cnet::gateway::ParseCommand(c.sent);
        EXPECT_EQ(WrittenJson(cnet::gateway::WrittenOf(ratio, input, *cnet::gateway::EncodeWords(ratio, input.text))),
                  c.written)
            << c.sent;
    }
}

}  // namespace

namespace {

// The gateway as it runs in a plant: a spool, every scan published, the
// PLC on a pty link (so that a restarted cnetsim is found again), and a
// broker that keeps its subscribers' sessions across restarts.
class Production : public GatewayFixture {
protected:
    void SetUp() override {
        MakeDirectoryAndBroker("cnet-gwp-");
        if (HasFatalFailure()) return;
        state_ = (dir_ / "plc.json").string();
        std::ofstream(state_) << R"({"stations":{"1":{"DW":{"100":1234,"101":7}}}})";
        link_ = (dir_ / "plc").string();
        StartSimulator();
        config_ = (dir_ / "gw.toml").string();
        metricsPort_ = FreePort();
        WriteConfig();
    }
    // The gateway's file: one line on the pty link, with `line` added to
    // its options (TOML lines) and `stations` in place of station 1's tags a
    // (D100, writable) and b (D101).
    void WriteConfig(const std::string &line = "", const std::string &stations = R"(
  [[line.station]]
  number = 1
  scan_ms = 100
    [[line.station.tag]]
    name = "a"
    address = "D100"
    writable = true
    [[line.station.tag]]
    name = "b"
    address = "D101"
)") {
        std::ofstream(config_) << "name = \"gw\"\nheartbeat_ms = 0\nsilent_after_scans = 2\n"
                               << "metrics = \"127.0.0.1:" << metricsPort_ << "\"\n"
                               << "[spool]\npath = \"" << (dir_ / "spool.db").string() << "\"\n"
                               << "[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port()
                               << "\"\nprefix = \"p\"\nkeepalive_s = 5\n[[line]]\nname = \"l\"\nport = \"" << link_
                               << "\"\nbaud = 115200\ntimeout_ms = " << timeoutMs_
                               << "\nretries = 1\nrecovery_ms = 0\n"
                               << line << stations;
    }
    void StartSimulator() {
        sim_ = std::make_unique<cnet::test::CnetsimProcess>(
            CNETSIM_PATH, std::vector<std::string>{"--pty", link_, "--baud", "115200", "--turnaround", "1",
                                                   "--state", state_});
    }
    // Stops the gateway (which must end cleanly) and cnetsim; the PLC's
    // memory as cnetsim saved it.
    std::string StopAndReadPlcMemory() {
        gateway_->Signal(SIGTERM);
        EXPECT_EQ(gateway_->Wait(), 0);
        sim_->Stop();
        std::ifstream saved(state_);
        return std::string((std::istreambuf_iterator<char>(saved)), {});
    }
    static long Seq(const std::string &payload) {
        const size_t at = payload.find("\"seq\":");
        return at == std::string::npos ? -1 : std::stol(payload.substr(at + 6));
    }

    // GET /metrics from the gateway.
    std::string Metrics() { return cnet::test::MetricsText(metricsPort_); }

    int metricsPort_ = 0;
    std::string state_, link_;
    // Room for a busy machine: these tests are about what the gateway
    // does with answers, not about how soon they come.
    int timeoutMs_ = cnet::test::PlcTimeoutMs(500);
};

// The broker is away for 30 s while the gateway polls every 100 ms: every
// sample polled arrives afterwards, in order per tag (a repeat only where
// QoS 1 allows one, visible by its seq).
TEST_F(Production, NothingPolledIsLostWhileTheBrokerIsAway) {
    auto sub = std::make_unique<Subscriber>(broker_->port(), "p/gw/l/1/+", "cnet-test-sub");
    StartGateway();
    ASSERT_NE(sub->WaitFor("p/gw/l/1/a", "\"seq\":3}"), "");
    broker_->Pause();
    std::this_thread::sleep_for(30s);
    broker_->Resume();
    // The gateway goes on polling: wait until the values after the outage arrive.
    const std::string last = sub->WaitFor(
        "p/gw/l/1/a", [](const std::string &p) { return Seq(p) >= 320; }, 60000ms);
    ASSERT_NE(last, "") << "the samples after the outage did not arrive";
    for (const char *tag : {"p/gw/l/1/a", "p/gw/l/1/b"}) {
        // Published while subscribed, each new seq comes after the ones
        // before it; a repeat (QoS 1 after a reconnect) is only of one seen.
        // The retained value a (re)subscribe brings counts as delivered.
        const auto live = sub->All(tag, true);
        long expected = 1, repeats = 0;
        std::set<long> all;
        for (const std::string &p : sub->All(tag)) all.insert(Seq(p));
        for (const std::string &p : live) {
            const long seq = Seq(p);
            if (seq < expected) {
                ++repeats;
                continue;
            }
            while (expected < seq) {
                ASSERT_TRUE(all.count(expected)) << tag << ": sample " << expected << " was lost";
                ++expected;
            }
            ++expected;
        }
        std::printf("%s: %ld samples in order, %ld repeated\n", tag, expected - 1, repeats);
    }
}

// Killed while the broker is down, started again, then the broker: what
// the first run spooled arrives.
TEST_F(Production, TheSpoolSurvivesAKill) {
    auto sub = std::make_unique<Subscriber>(broker_->port(), "p/gw/l/1/a", "cnet-test-sub2");
    StartGateway();
    ASSERT_NE(sub->WaitFor("p/gw/l/1/a", "\"seq\":2}"), "");
    broker_->Pause();
    std::this_thread::sleep_for(9s);  // the gateway finds the broker gone (keepalive 5 s) and spools
    gateway_->Signal(SIGKILL);
    gateway_->Wait();
    const std::string killedAt = "\"ts\":\"" + cnet::gateway::UtcTimestamp();
    {
        cnet::gateway::Spool spool((dir_ / "spool.db").string(), {});
        EXPECT_GT(spool.depth(), 50);
    }
    StartGateway();
    std::this_thread::sleep_for(1s);
    broker_->Resume();
    // A sample of the first run, polled while the broker was away.
    const std::string first = sub->WaitFor(
        "p/gw/l/1/a",
        [&](const std::string &p) {
            const size_t ts = p.find("\"ts\":\"");
            return Seq(p) >= 80 && ts != std::string::npos && p.substr(ts, killedAt.size()) < killedAt;
        },
        30000ms);
    EXPECT_NE(first, "");
}

// cnetsim killed and started again: the tags go bad with the cause, and
// good again by themselves.
TEST_F(Production, TagsGoBadAndGoodAgainWithThePlc) {
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/l/1/a", "\"quality\":\"good\""), "");
    sim_->process().Signal(SIGKILL);
    sim_->process().Wait();
    const std::string bad = sub.WaitFor("p/gw/l/1/a", "\"quality\":\"bad\"", cnet::test::Slow(3000ms));
    EXPECT_NE(bad.find("\"error\":{\"code\":\"DRV_ERR_"), std::string::npos) << bad;
    // The port went with cnetsim: the line says so, with the cause, within
    // a scan or two, and its station cannot be reached.
    const std::string down = sub.WaitFor("p/gw/l/status", "\"state\":\"port error\"", cnet::test::Slow(1500ms));
    EXPECT_NE(down.find("\"stations\":{\"1\":\"unreachable\"}"), std::string::npos) << down;
    EXPECT_EQ(down.find("\"cause\":null"), std::string::npos) << down;
    const size_t statuses = sub.All("p/gw/l/status").size();
    StartSimulator();
    // Back within a scan or two of the port's return.
    EXPECT_NE(sub.WaitForAfter("p/gw/l/status", statuses, "\"state\":\"running\",\"cause\":null",
                               cnet::test::Slow(1500ms)),
              "");
    const std::string good = sub.WaitFor(
        "p/gw/l/1/a", [&](const std::string &p) { return Seq(p) > Seq(bad) && p.find("good") != std::string::npos; },
        15000ms);
    EXPECT_NE(good.find("\"value\":1234"), std::string::npos) << good;
    EXPECT_NE(sub.WaitForAfter("p/gw/l/status", statuses, "\"stations\":{\"1\":\"ok\"}", 5000ms), "");
    // What a monitoring system scrapes.
    std::this_thread::sleep_for(1200ms);
    const std::string metrics = Metrics();
    EXPECT_NE(metrics.find("cnetgw_requests_total{line=\"l\"}"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("cnetgw_errors_total{code=\"DRV_ERR_"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("cnetgw_broker_connected 1"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("cnetgw_spool_depth"), std::string::npos) << metrics;
}

// A write to a line whose port cannot be opened fails at once with the
// cause, and does not happen later when the port is back.
TEST_F(Production, WritesToALineWithoutItsPortFailAndNeverHappenLater) {
    sim_->Stop();  // the PLC's adapter is not there when the gateway starts
    ASSERT_FALSE(fs::exists(link_));
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/l/status", "\"state\":\"port error\"", 10000ms), "");
    sub.Publish("p/gw/l/1/a/set", R"({"value": 55, "id": "while-down"})");
    const std::string result = sub.WaitFor("p/gw/l/1/a/set/result", "\"ok\":false", 5000ms);
    EXPECT_NE(result.find("\"code\":\"port error\""), std::string::npos) << result;
    EXPECT_NE(result.find("nothing was written"), std::string::npos) << result;
    // The port back: the same command gets its first outcome again and is not
    // written; a new one (which also wakes the line at once) is.
    StartSimulator();
    sub.Publish("p/gw/l/1/a/set", R"({"value": 55, "id": "while-down"})");
    ASSERT_NE(sub.WaitForAfter("p/gw/l/1/a/set/result", 1, "while-down"), "");
    // The new command wakes the line, which opens the port again. A port
    // the simulator is still taking may fail that once more: the command
    // then fails with the cause, and the next one goes through.
    bool written = false;
    for (int attempt = 0; attempt < 5 && !written; ++attempt) {
        const std::string id = "after-" + std::to_string(attempt);
        sub.Publish("p/gw/l/1/a/set", R"({"value": 77, "id": ")" + id + "\"}");
        const std::string answer = sub.WaitFor(
            "p/gw/l/1/a/set/result", [&](const std::string &p) { return p.find("\"" + id + "\"") != std::string::npos; },
            15000ms);
        ASSERT_NE(answer, "") << id;
        written = answer.find("\"ok\":true") != std::string::npos;
        if (!written) {
            EXPECT_NE(answer.find("\"code\":\"port error\""), std::string::npos) << answer;
            std::this_thread::sleep_for(200ms);
        }
    }
    ASSERT_TRUE(written);
    ASSERT_NE(sub.WaitFor("p/gw/l/1/a", "\"value\":77,"), "");
    const auto results = sub.All("p/gw/l/1/a/set/result");
    ASSERT_GE(results.size(), 3u);
    EXPECT_EQ(results[1], results[0]);
    for (const std::string &p : sub.All("p/gw/l/1/a")) EXPECT_EQ(p.find("\"value\":55,"), std::string::npos) << p;
    const std::string snapshot = StopAndReadPlcMemory();
    EXPECT_NE(snapshot.find("\"100\":77"), std::string::npos) << snapshot;
}

// A metrics port that another program holds stops the gateway with the
// cause before it connects: it never says it is online.
TEST_F(Production, AMetricsPortInUseIsAnErrorBeforeTheGatewayGoesOnline) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(metricsPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    EXPECT_EQ(gateway_->Wait(), 1);
    const std::string output = gateway_->RestOfOutput();
    EXPECT_NE(output.find("cannot serve metrics on 127.0.0.1:" + std::to_string(metricsPort_)), std::string::npos)
        << output;
    std::this_thread::sleep_for(500ms);  // a retained status would have come by now
    EXPECT_TRUE(sub.All("p/gw/status").empty());
    ::close(holder);
}

// The first scrape, as soon as the port takes a connection, already has
// every series (a scrape then records them, at zero), not an empty text.
TEST_F(Production, TheFirstScrapeHasTheSeries) {
    StartGateway();
    const auto bound = std::chrono::steady_clock::now() + cnet::test::Slow(10000ms);
    while (!cnet::test::Accepts(metricsPort_) && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(1ms);
    }
    const std::string metrics = Metrics();
    EXPECT_NE(metrics.find("200 OK"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("cnetgw_requests_total{line=\"l\"}"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("cnetgw_broker_connected"), std::string::npos) << metrics;
}

// Writes happen at most once, and never late: a repeated command id is not
// written again; a command that was sent while the gateway was away is
// never carried out; a retained command is refused.
TEST_F(Production, WritesHappenAtMostOnceAndNeverLate) {
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/status", "online"), "");
    sub.Publish("p/gw/l/1/a/set", R"({"value": 11, "id": "cmd-1"})");
    ASSERT_NE(sub.WaitFor("p/gw/l/1/a/set/result", "\"ok\":true"), "");
    ASSERT_NE(sub.WaitFor("p/gw/l/1/a", "\"value\":11,"), "");
    sub.Publish("p/gw/l/1/a/set", R"({"value": 22, "id": "cmd-1"})");  // the same command again
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sub.All("p/gw/l/1/a/set/result").size(), 2u);  // its outcome, once more
    for (const std::string &p : sub.All("p/gw/l/1/a")) EXPECT_EQ(p.find("\"value\":22,"), std::string::npos) << p;

    // Away: stopped until the broker gives up on it and says so.
    gateway_->Signal(SIGSTOP);
    ASSERT_NE(sub.WaitFor("p/gw/status", "offline", 20000ms), "");
    sub.PublishExpiring("p/gw/l/1/a/set", "33", 1, false);
    sub.Publish("p/gw/l/1/b/set", "44");
    sub.PublishExpiring("p/gw/l/1/a/set", "66", 3600, true);  // retained: met again on every subscribe
    std::this_thread::sleep_for(2s);
    const size_t statuses = sub.All("p/gw/status").size();
    gateway_->Signal(SIGCONT);
    ASSERT_NE(sub.WaitForAfter("p/gw/status", statuses, "online", 20000ms), "");
    // The retained command reaches the gateway again as it subscribes: refused.
    EXPECT_NE(sub.WaitFor("p/gw/l/1/a/set/result", "a retained command is not carried out", 10000ms), "");
    std::this_thread::sleep_for(1s);
    for (const std::string &p : sub.All("p/gw/l/1/a")) {
        EXPECT_EQ(p.find("\"value\":33,"), std::string::npos) << p;
        EXPECT_EQ(p.find("\"value\":66,"), std::string::npos) << p;
    }
    const std::string snapshot = StopAndReadPlcMemory();
    EXPECT_NE(snapshot.find("\"100\":11"), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find("\"101\":7"), std::string::npos) << snapshot;
}

// A command id outlives a restart, by SIGTERM and by SIGKILL: sent again,
// its command (by "id" or by MQTT 5 correlation data) gets its first answer
// and is not carried out again. An id reused for another command is
// refused, and that command never written.
TEST_F(Production, CommandIdsOutliveRestartsAndStandForOneCommand) {
    Subscriber sub(broker_->port(), "#");
    const std::string set = "p/gw/l/1/a/set", result = set + "/result";
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        const std::string n = std::to_string(signal);
        const size_t statuses = sub.All("p/gw/status").size();
        StartGateway();
        ASSERT_NE(sub.WaitForAfter("p/gw/status", statuses, "online"), "");
        sub.Publish(set, R"({"value":111,"id":"k1-)" + n + "\"}");
        const std::string k1 = sub.WaitFor(result, "\"id\":\"k1-" + n + "\"");
        EXPECT_NE(k1.find("\"ok\":true"), std::string::npos) << k1;
        sub.Request(set, "222", "replies/" + n, "c1-" + n);
        const std::string c1 = sub.WaitFor("replies/" + n, "correlation=c1-" + n);
        EXPECT_NE(c1.find("\"ok\":true,\"id\":null,\"value\":222"), std::string::npos) << c1;
        sub.Publish(set, R"({"value":333,"id":"k2-)" + n + "\"}");
        ASSERT_NE(sub.WaitFor(result, "\"id\":\"k2-" + n + "\""), "");
        ASSERT_NE(sub.WaitFor("p/gw/l/1/a", "\"value\":333,"), "");

        gateway_->Signal(signal);
        gateway_->Wait();
        const size_t before = sub.All("p/gw/status").size();
        StartGateway();
        ASSERT_NE(sub.WaitForAfter("p/gw/status", before, "online"), "");
        const size_t samples = sub.All("p/gw/l/1/a").size(), answers = sub.All(result).size();
        const size_t replies = sub.All("replies/" + n).size();
        sub.Publish(set, R"({"value":111,"id":"k1-)" + n + "\"}");
        sub.Request(set, "222", "replies/" + n, "c1-" + n);
        EXPECT_EQ(sub.WaitForAfter(result, answers, "\"id\":\"k1-" + n + "\"", 5000ms), k1);
        EXPECT_EQ(sub.WaitForAfter("replies/" + n, replies, "correlation=c1-" + n, 5000ms), c1);

        // The same id for another value: refused, and the value not written.
        sub.Publish(set, R"({"value":7,"id":"op-)" + n + "\"}");
        ASSERT_NE(sub.WaitFor(result, "{\"ok\":true,\"id\":\"op-" + n + "\""), "");
        sub.Publish(set, R"({"value":8,"id":"op-)" + n + "\"}");
        const std::string reused = sub.WaitFor(result, "{\"ok\":false,\"id\":\"op-" + n + "\"");
        EXPECT_NE(reused.find("was already used for another command (p/gw/l/1/a/set = 7)"), std::string::npos)
            << reused;
        ASSERT_NE(sub.WaitFor("p/gw/l/1/a", "\"value\":7,"), "");
        std::this_thread::sleep_for(400ms);
        const auto after = sub.All("p/gw/l/1/a");
        for (size_t i = samples; i < after.size(); ++i) {
            for (const char *value : {"\"value\":111,", "\"value\":222,", "\"value\":8,"}) {
                EXPECT_EQ(after[i].find(value), std::string::npos) << after[i];
            }
        }
        const std::string memory = StopAndReadPlcMemory();
        EXPECT_EQ(MemoryWord(memory, 100), 7) << memory;
        StartSimulator();
    }
}

// A retained command published while the gateway is subscribed keeps its
// flag (the gateway subscribes with retain-as-published) and is refused.
TEST_F(Production, RetainedCommandsAreRefusedWhileSubscribed) {
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/l/1/a", "\"value\":1234,"), "");
    sub.PublishRetained("p/gw/l/1/a/set", R"({"value":66,"id":"r1"})");
    const std::string answer = sub.WaitFor("p/gw/l/1/a/set/result", "\"id\":\"r1\"", 5000ms);
    EXPECT_EQ(answer.rfind(R"({"ok":false,"id":"r1","value":66,"code":"refused","error":"a retained command)", 0), 0u)
        << answer;
    std::this_thread::sleep_for(500ms);
    for (const std::string &p : sub.All("p/gw/l/1/a")) EXPECT_EQ(p.find("\"value\":66,"), std::string::npos) << p;
    const std::string memory = StopAndReadPlcMemory();
    EXPECT_EQ(MemoryWord(memory, 100), 1234) << memory;
}

// A station that does not answer is silent while its line runs; its
// neighbour on the line stays ok.
TEST_F(Production, AStationThatDoesNotAnswerIsSilentWhileItsLineRuns) {
    WriteConfig("", R"(
  [[line.station]]
  number = 1
  scan_ms = 100
    [[line.station.tag]]
    name = "a"
    address = "D100"
  [[line.station]]
  number = 9
  scan_ms = 100
    [[line.station.tag]]
    name = "z"
    address = "D0"
)");
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    const std::string status =
        sub.WaitFor("p/gw/l/status", "\"stations\":{\"1\":\"ok\",\"9\":\"silent\"}",
                    cnet::test::Slow(5000ms) + std::chrono::milliseconds(8 * timeoutMs_));  // two scans of timeouts
    EXPECT_NE(status.find("\"state\":\"running\",\"cause\":null"), std::string::npos) << status;
    EXPECT_NE(sub.WaitFor("p/gw/l/9/z", "\"quality\":\"bad\""), "");
}

// A PLC whose every answer comes 150 ms after the request, on a line that
// waits 100 ms: the gateway says so once, with the option to raise, and
// the station's status and the metrics count the late answers and measure
// how long the answers take.
TEST_F(Production, LateAnswersAreSaidOnceCountedAndMeasured) {
    sim_->Stop();
    sim_ = std::make_unique<cnet::test::CnetsimProcess>(
        CNETSIM_PATH, std::vector<std::string>{"--pty", link_, "--baud", "115200", "--turnaround", "1", "--state",
                                               state_, "--fault",
                                               "delay:every=1,ms=" + std::to_string(cnet::test::PlcTimeoutMs(150))});
    // Polled every scan, not as a silent station: none of its reads succeed.
    std::string text;
    {
        std::ifstream file(config_);
        text.assign(std::istreambuf_iterator<char>(file), {});
    }
    text.replace(text.find("silent_after_scans = 2"), 22, "silent_after_scans = 1000");
    const std::string timeout = "timeout_ms = " + std::to_string(timeoutMs_) + "\n";
    text.replace(text.find(timeout), timeout.size(), "timeout_ms = " + std::to_string(cnet::test::PlcTimeoutMs(100)) + "\n");
    std::ofstream(config_) << text;
    // The number after `key` in `text` (-1: not there).
    const auto number = [](const std::string &text, const std::string &key) {
        const size_t at = text.find(key);
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + key.size()));
    };
    Subscriber sub(broker_->port(), "p/gw/l/status");
    StartGateway();
    const std::string late = sub.WaitFor(
        "p/gw/l/status", [&](const std::string &p) { return number(p, "\"late\":{\"count\":") > 0; },
        cnet::test::Slow(5000ms));
    ASSERT_NE(late, "");
    EXPECT_GE(number(late, "\"slowest_ms\":"), cnet::test::PlcTimeoutMs(140)) << late;
    EXPECT_NE(late.find("\"advice\":\"station 1 answers late: "), std::string::npos) << late;
    EXPECT_NE(late.find("the timeout is " + std::to_string(cnet::test::PlcTimeoutMs(100)) + " ms; raise timeout_ms to "),
              std::string::npos)
        << late;
    EXPECT_GE(number(late, "\"p99_ms\":"), cnet::test::PlcTimeoutMs(140)) << late;
    // A few more scans, all of them late, and a scrape.
    std::this_thread::sleep_for(cnet::test::Slow(2500ms));
    const std::string metrics = Metrics();
    EXPECT_GE(number(metrics, "cnetgw_late_answers_total{line=\"l\",station=\"1\"} "), 3) << metrics;
    EXPECT_GT(number(metrics, "cnetgw_answer_latency_seconds_count{line=\"l\",station=\"1\"} "), 0) << metrics;
    // None of them faster than 100 ms.
    EXPECT_EQ(number(metrics, "cnetgw_answer_latency_seconds_bucket{line=\"l\",station=\"1\",le=\"0.1\"} "), 0)
        << metrics;
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    const std::string output = gateway_->RestOfOutput();
    size_t said = 0;
    for (size_t at = 0; (at = output.find("station 1 answers late", at)) != std::string::npos; ++at) ++said;
    EXPECT_EQ(said, 1u) << output;
    EXPECT_NE(output.find("cnetgw: line l: station 1 answers late: "), std::string::npos) << output;
}

// A bit tag is that bit of its word as the PLC holds it, for reads and
// writes alike, under every HighLowByte setting of the driver (whose own
// bit access numbers the bits after its byte-order transform).
TEST_F(Production, BitTagsAreThatBitOfTheWordUnderEveryByteOrder) {
    for (const std::string document : {"", R"({"HighLowByte":{"SixteenInteger":1}})",
                                       R"({"HighLowByte":{"SixteenInteger":0}})", R"({"HighLowByte":{"SixteenInteger":2}})"}) {
        SCOPED_TRACE(document);
        sim_->Stop();
        std::ofstream(state_) << R"({"stations":{"1":{"DW":{"101":256}}}})";  // bit 8 only
        StartSimulator();
        WriteConfig(document.empty() ? "" : "driver_config = '" + document + "'\n", R"(
  [[line.station]]
  number = 1
  scan_ms = 100
    [[line.station.tag]]
    name = "b3"
    address = "D101.3"
    writable = true
    [[line.station.tag]]
    name = "b8"
    address = "D101.8"
    writable = true
    [[line.station.tag]]
    name = "b11"
    address = "D101.11"
    [[line.station.tag]]
    name = "w"
    address = "D101"
)");
        Subscriber sub(broker_->port(), "p/gw/#");
        StartGateway();
        ASSERT_NE(sub.WaitFor("p/gw/l/1/w", "\"value\":256,"), "");
        EXPECT_NE(sub.WaitFor("p/gw/l/1/b8", "\"value\":true,"), "");
        EXPECT_NE(sub.WaitFor("p/gw/l/1/b3", "\"value\":false,"), "");
        // (The broker still holds the values of the round before: only what
        // comes after each write counts.)
        size_t words = sub.All("p/gw/l/1/w").size(), bits = sub.All("p/gw/l/1/b3").size();
        sub.Publish("p/gw/l/1/b3/set", "true");
        EXPECT_NE(sub.WaitFor("p/gw/l/1/b3/set/result", R"({"ok":true,"id":null,"value":true,"raw":[1],"written":true})"),
                  "");
        EXPECT_NE(sub.WaitForAfter("p/gw/l/1/w", words, "\"value\":264,"), "");  // bit 3 set, not bit 11
        EXPECT_NE(sub.WaitForAfter("p/gw/l/1/b3", bits, "\"value\":true,"), "");
        words = sub.All("p/gw/l/1/w").size();
        bits = sub.All("p/gw/l/1/b8").size();
        sub.Publish("p/gw/l/1/b8/set", "false");
        EXPECT_NE(sub.WaitFor("p/gw/l/1/b8/set/result", "\"ok\":true"), "");
        EXPECT_NE(sub.WaitForAfter("p/gw/l/1/w", words, "\"value\":8,"), "");  // bit 8 cleared, not bit 0
        EXPECT_NE(sub.WaitForAfter("p/gw/l/1/b8", bits, "\"value\":false,"), "");
        for (const std::string &p : sub.All("p/gw/l/1/b11", true)) {
            EXPECT_NE(p.find("\"value\":false,"), std::string::npos) << p;
        }
        const std::string memory = StopAndReadPlcMemory();
        EXPECT_EQ(MemoryWord(memory, 101), 8) << memory;
    }
}

}  // namespace

namespace {

// A bounded soak: the PLC with a mix of faults, the broker restarted three
// times, two tags polled every 100 ms for a minute. Every sample polled
// (good or bad) must arrive.
class Soak : public Production {
protected:
    void SetUp() override {
        Production::SetUp();
        broker_->Stop();
        broker_ = std::make_unique<Broker>(dir_, broker_->port(), true);  // keeps the subscriber's session
        sim_.reset();
        sim_ = std::make_unique<cnet::test::CnetsimProcess>(
            CNETSIM_PATH, std::vector<std::string>{"--pty", link_, "--baud", "115200", "--turnaround", "1", "--state",
                                                   state_, "--seed", "3", "--fault", "no-answer:rate=0.03",
                                                   "--fault", "bad-bcc:rate=0.03", "--fault", "delay:rate=0.03,ms=150",
                                                   "--fault", "garbage:rate=0.03"});
        // Two failed scans in a row make the station silent, tried every
        // 10 s by default: at these fault rates that happens a few times a
        // run, and would leave the soak with little to count. A silent
        // station is tried every second here.
        std::ifstream in(config_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        const std::string key = "silent_after_scans = 2\n";
        ASSERT_NE(text.find(key), std::string::npos);
        text.replace(text.find(key), key.size(), key + "silent_interval_ms = 1000\n");
        std::ofstream(config_) << text;
    }
};

TEST_F(Soak, BrokerRestartsAndLineFaultsLoseNothing) {
    auto sub = std::make_unique<Subscriber>(broker_->port(), "p/gw/l/1/+", "cnet-soak-sub");
    Subscriber status(broker_->port(), "p/gw/l/status");
    StartGateway();
    ASSERT_NE(sub->WaitFor("p/gw/l/1/a", "\"seq\":5}"), "");
    long deepest = 0;
    const auto depth = [&](const std::string &p) {
        const size_t at = p.find("\"depth\":");
        return at == std::string::npos ? 0L : std::stol(p.substr(at + 8));
    };
    for (int restart = 0; restart < 3; ++restart) {
        std::this_thread::sleep_for(10s);
        broker_->Stop();
        std::this_thread::sleep_for(5s);
        broker_->Start();
    }
    std::this_thread::sleep_for(10s);
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    std::this_thread::sleep_for(1s);
    for (const std::string &p : status.All("p/gw/l/status")) deepest = std::max(deepest, depth(p));

    cnet::gateway::Spool spool((dir_ / "spool.db").string(), {});
    EXPECT_EQ(spool.depth(), 0);
    std::printf("\n%-12s %8s %10s %8s %8s %8s %8s %8s\n", "tag", "polled", "delivered", "repeats", "bad", "spooled",
                "dropped", "lost");
    for (const char *tag : {"p/gw/l/1/a", "p/gw/l/1/b"}) {
        std::set<long> seen;
        long polled = 0, repeats = 0, bad = 0;
        // Delivered: live, or as the retained value a resubscribe brings.
        for (const std::string &p : sub->All(tag)) {
            const long seq = Seq(p);
            polled = std::max(polled, seq);
            if (seen.insert(seq).second) {
                bad += p.find("\"quality\":\"bad\"") != std::string::npos;
            } else {
                ++repeats;
            }
        }
        // Every seq up to the last one delivered arrived; none waits in the
        // spool at the stop (the broker was back for the last 10 s).
        const long lost = polled - static_cast<long>(seen.size());
        std::printf("%-12s %8ld %10zu %8ld %8ld %8ld %8llu %8ld\n", tag, polled, seen.size(), repeats, bad, deepest,
                    static_cast<unsigned long long>(spool.drops()), lost);
        EXPECT_EQ(lost, 0) << tag;
        EXPECT_GT(polled, 150) << tag;
    }
    std::printf("spooled: the most samples the spool held at once (both tags), as the line status reported it\n\n");
    EXPECT_GT(deepest, 0);
}

}  // namespace

namespace {

// The spool keeps samples in order across a reopen and, when full, drops
// the oldest and counts them.
TEST(Spool, KeepsOrderAcrossReopensAndDropsTheOldestWhenFull) {
    const std::string path = (fs::temp_directory_path() / ("cnet-spool-" + std::to_string(::getpid()))).string();
    fs::remove(path);
    // The bound is on disk: 64 KiB hold a few dozen samples of 1 KiB.
    constexpr int64_t kBound = 64 << 10;
    const std::string payload(1000, 'x');
    int64_t kept = 0;
    {
        cnet::gateway::Spool spool(path, {kBound, 3600 * 1000});
        for (int i = 0; i < 10; ++i) spool.Append("t/" + std::to_string(i), payload, true);
        EXPECT_EQ(spool.depth(), 10);
        EXPECT_EQ(spool.drops(), 0u);
        for (int i = 10; i < 100; ++i) spool.Append("t/" + std::to_string(i), payload, true);
        // More than the bound holds: the oldest go, and are counted.
        kept = spool.depth();
        EXPECT_GT(kept, 10);
        EXPECT_LT(kept, 100);
        EXPECT_EQ(kept + static_cast<int64_t>(spool.drops()), 100);
    }
    cnet::gateway::Spool again(path, {kBound, 3600 * 1000});
    const auto samples = again.After(0, 100);
    ASSERT_EQ(static_cast<int64_t>(samples.size()), kept);
    EXPECT_EQ(samples.front().topic, "t/" + std::to_string(100 - kept));
    EXPECT_EQ(samples.back().topic, "t/99");
    EXPECT_TRUE(samples.front().retained);
    for (size_t i = 1; i < samples.size(); ++i) EXPECT_LT(samples[i - 1].id, samples[i].id);
    again.Remove(samples.front().id);
    EXPECT_EQ(again.depth(), kept - 1);
    EXPECT_TRUE(again.Holds("t/99"));
    EXPECT_FALSE(again.Holds(samples.front().topic));
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
}

}  // namespace

namespace {

// Grouped commits keep what a SIGKILL leaves: every sample committed before
// the kill is there after it, in order, and an acknowledgement not yet
// committed leaves its sample to be sent again, never lost.
TEST(Spool, WhatWasCommittedOutlivesASigkillInOrder) {
    const std::string path = (fs::temp_directory_path() / ("cnet-spool-kill-" + std::to_string(::getpid()))).string();
    fs::remove(path);
    {
        cnet::gateway::Spool spool(path, {});
        for (int i = 0; i < 100; ++i) spool.Append("t/" + std::to_string(i), "first", true);
    }  // closed: all committed
    const pid_t child = ::fork();
    if (child == 0) {
        // A commit window too long to end by itself before the kill.
        cnet::gateway::Spool spool(path, {int64_t{64} << 20, int64_t{7} * 86400000, 60000});
        for (int i = 100; i < 600; ++i) spool.Append("t/" + std::to_string(i), "second", true);
        spool.Commit();
        for (const auto &s : spool.After(0, 10)) spool.Remove(s.id);  // acknowledged, not committed
        for (int i = 600; i < 700; ++i) spool.Append("t/" + std::to_string(i), "not committed", true);
        ::raise(SIGKILL);
        std::_Exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    cnet::gateway::Spool again(path, {});
    const auto samples = again.After(0, 1000);
    ASSERT_EQ(samples.size(), 600u);
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].topic, "t/" + std::to_string(i));
        if (i > 0) {
            EXPECT_LT(samples[i - 1].id, samples[i].id);
        }
    }
    EXPECT_EQ(again.depth(), 600);
    // Acknowledged and committed: gone, also for the pump before the commit.
    for (size_t i = 0; i < 10; ++i) again.Remove(samples[i].id);
    EXPECT_EQ(again.After(0, 1).front().topic, "t/10");
    EXPECT_EQ(again.depth(), 590);
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
}

}  // namespace

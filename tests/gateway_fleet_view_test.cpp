// The fleet view: the board read from status topics as cnetgw publishes
// them (a table of cases), its renderings, and `cnetgw fleet` against
// Debian's mosquitto with a real gateway (cnetsim on a pty, a spool)
// beside the retained statuses of two others.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/fleet/fleet_board.h"
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/slowdown.h"

namespace {

using namespace std::chrono_literals;
using cnet::gateway::FleetBoard;
using cnet::gateway::GatewayRow;
using cnet::gateway::ParseUtcMs;
using cnet::gateway::RenderJson;
using cnet::gateway::RenderTable;

// The fixed clock handed to the board, the table and the JSON, so ages come out as exact numbers
// instead of depending on when the test runs.
constexpr int64_t kNow = 1798772400000;  // 2027-01-01T03:00:00.000Z
const std::string kTs = "2027-01-01T02:59:50.000Z";  // 10 s before

// The arguments are pasted in unescaped: stations and spool must already be JSON text, and state
// must hold nothing that JSON would escape. An empty spool leaves the member out altogether, which
// is how a line without a spool is played here. The ts is fixed at kTs, so a retained copy of this
// status is 10 s old at kNow.
std::string LineStatus(const std::string &state, const std::string &stations, const std::string &spool = "") {
    return R"({"state":")" + state + R"(","cause":null,"ts":")" + kTs + R"(","scans":3,"requests":3,"errors":{},)" +
           R"("scan_ms":4.0,"overruns":0,"stations":)" + stations + R"(,"answers":{})" +
           (spool.empty() ? "" : R"(,"spool":)" + spool) + "}";
}

// The messages are fed in order to one board, since later ones change what earlier ones built up:
// line3 is added and then cleared, which leaves cab1 with two lines. The rows that result then go
// through both renderings, so a change to the counting shows in three places.
TEST(FleetBoard, ReadsTheStatusTopicsOfEveryGatewayUnderThePrefix) {
    struct Message {
        std::string topic, payload;
        bool retained;
        // What Take must return. A message that belongs to the board returns true even when it
        // removes a line; one that doesn't belong returns false and must leave no row behind,
        // which is why cab3 is absent from the three rows below.
        bool taken;
    };
    // The refused topics each miss the shape in one way: a level too many (line1/1/status), an
    // empty gateway name (plant//status), or no gateway level at all (plant/status). For cab3 the
    // topics are fine and the payloads are not: an unknown word, text that isn't JSON, and an
    // object without a state.
    const std::vector<Message> messages{
        {"plant/cab1/status", "online", true, true},
        {"plant/cab1/line1/status", LineStatus("running", R"({"1":"ok","2":"silent"})", R"({"depth":12,"dropped":0})"), true, true},
        {"plant/cab1/line2/status", LineStatus("port error", R"({"1":"unreachable"})", R"({"depth":12,"dropped":0})"), true, true},
        {"plant/cab1/line3/status", LineStatus("stopped", R"({"1":"ok"})"), true, true},
        {"plant/cab2/status", "offline", true, true},
        // A value, a command, another prefix, nonsense: not the board's.
        {"plant/cab1/line1/1/level", R"({"value":1,"seq":1})", false, false},
        {"plant/cab1/line1/1/status", LineStatus("running", "{}"), false, false},
        {"other/cab9/status", "online", true, false},
        {"plant/cab3/status", "maybe", false, false},
        {"plant/cab3/line1/status", "not json", false, false},
        {"plant/cab3/line1/status", R"({"stations":{}})", false, false},
        {"plant//status", "online", false, false},
        {"plant/status", "online", false, false},
        // A line a reload removed: its retained status cleared.
        {"plant/cab1/line3/status", "", true, true},
        {"plant/cab4/line1/status", LineStatus("running", R"({"1":"ok"})"), false, true},
    };
    FleetBoard board("plant");
    for (const Message &m : messages) EXPECT_EQ(board.Take(m.topic, m.payload, m.retained, kNow), m.taken) << m.topic;
    const std::vector<GatewayRow> rows = board.Rows();
    // Fatal, because the checks below index rows 0 to 2.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "cab1");
    EXPECT_EQ(rows[0].online, true);
    EXPECT_EQ(rows[0].lines, 2);
    EXPECT_EQ(rows[0].linesRunning, 1);
    EXPECT_EQ(rows[0].linesInError, 1);
    // Silent and unreachable stations are counted together, across lines: station 2 of line1 is
    // silent and station 1 of line2 is unreachable, which makes 2.
    EXPECT_EQ(rows[0].stationsSilent, 2);
    // Both lines report a depth of 12 and the gateway shows 12, not 24: the depth is not summed
    // over the lines.
    EXPECT_EQ(rows[0].spoolWaiting, 12);
    EXPECT_EQ(rows[0].lastSeenMs, kNow - 10000) << "a retained status is as old as its ts";
    EXPECT_EQ(rows[1].name, "cab2");
    EXPECT_EQ(rows[1].online, false);
    EXPECT_EQ(rows[1].lines, 0);
    // A bare online or offline carries no ts, so a retained one can't be dated; 0 stands for
    // unknown and is rendered as "-" in the table and null in the JSON.
    EXPECT_EQ(rows[1].lastSeenMs, 0);
    EXPECT_FALSE(rows[1].spoolWaiting);
    EXPECT_EQ(rows[2].name, "cab4");
    // Not the same as offline: the table prints "?" for cab4 but "no" for cab2, so the unknown
    // state has to stay distinct from false.
    EXPECT_FALSE(rows[2].online) << "its status topic never came";
    // The payload's ts is 10 s old here too, but the message wasn't retained, so the time of
    // arrival wins.
    EXPECT_EQ(rows[2].lastSeenMs, kNow) << "a live status is as old as its arrival";

    const std::string table = RenderTable(rows, "plant", kNow);
    // Columns are as wide as their headings with two spaces between them, and the last one isn't
    // padded; a change of spacing also breaks the row searches in the FleetView test.
    EXPECT_EQ(table,
              "GATEWAY  ONLINE  LINES  RUNNING  IN ERROR  SILENT  SPOOL  LAST SEEN\n"
              "cab1     yes     2      1        1         2       12     10 s ago\n"
              "cab2     no      0      0        0         0       -      -\n"
              "cab4     ?       1      1        0         0       -      0 s ago\n");
    EXPECT_EQ(RenderTable({}, "plant", kNow), "no gateway under plant/ yet\n");
    EXPECT_EQ(RenderJson({rows[0], rows[1]}, "plant", kNow),
              R"({"prefix":"plant","ts":"2027-01-01T03:00:00.000Z","gateways":[)"
              R"({"name":"cab1","online":true,"lines":{"total":2,"running":1,"error":1},"stations_silent":2,)"
              R"("spool":12,"last_seen":"2027-01-01T02:59:50.000Z","last_seen_s":10.0},)"
              R"({"name":"cab2","online":false,"lines":{"total":0,"running":0,"error":0},"stations_silent":0,)"
              R"("spool":null,"last_seen":null,"last_seen_s":null}]})");
}

TEST(FleetBoard, TakesOnlyTheGatewaysTimestamps) {
    EXPECT_EQ(ParseUtcMs("2027-01-01T03:00:00.000Z"), kNow);
    EXPECT_EQ(ParseUtcMs("1970-01-01T00:00:01.250Z"), 1250);
    // One defect each: empty, no milliseconds, a space for the T, month 13, a letter among the
    // digits, hour 25. The format is fixed and the ranges are checked as well.
    for (const char *bad : {"", "2027-01-01T03:00:00Z", "2027-01-01 03:00:00.000Z", "2027-13-01T03:00:00.000Z",
                            "2027-01-01T03:00:00.0x0Z", "2027-01-01T25:00:00.000Z"}) {
        EXPECT_FALSE(ParseUtcMs(bad)) << bad;
    }
}

// `cnetgw fleet` against mosquitto: a gateway that runs, one that is gone
// (its will said offline) and one whose line has a port error.
class FleetView : public cnet::test::GatewayFixture {
protected:
    void SetUp() override {
        MakeDirectoryAndBroker("cnet-gw-fleet-view-");
        // A fatal assertion inside a helper only returns from the helper, so SetUp has to stop
        // itself before it uses the directory and the broker.
        if (HasFatalFailure()) return;
        const std::string state = (dir_ / "plc.json").string();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the simulator is started on it.
        std::ofstream(state) << R"({"stations":{"1":{"DW":{"100":7}}}})";
        sim_ = std::make_unique<cnet::test::CnetsimProcess>(
            CNETSIM_PATH,
            std::vector<std::string>{"--station", "1", "--baud", "115200", "--turnaround", "1", "--state", state});
        // The path goes into the configuration below as the line's port, so it must exist by now.
        ASSERT_FALSE(sim_->path().empty());
        config_ = (dir_ / "gw.toml").string();
        std::ofstream(config_) << "name = \"cab1\"\n[spool]\npath = \"" << (dir_ / "spool.db").string()
                               << "\"\n[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port()
                               << "\"\nprefix = \"plant/hall\"\nkeepalive_s = 5\n[[line]]\nname = \"line1\"\nport = \""
                               << sim_->path() << "\"\nbaud = 115200\ntimeout_ms = "
                               << cnet::test::PlcTimeoutMs(1000) << "\n[[line.station]]\nnumber = 1\nscan_ms = 200\n"
                               << "[[line.station.tag]]\nname = \"level\"\naddress = \"D100\"\n";
    }
    // Runs the command to its end, so the options must either include --once or be ones the
    // command refuses; otherwise it goes on refreshing and this call waits for it.
    std::string Fleet(const std::vector<std::string> &options, int &code) {
        std::vector<std::string> args{CNETGW_PATH, "fleet"};
        args.insert(args.end(), options.begin(), options.end());
        std::string output;
        code = cnet::test::RunProgram(args, output);
        return output;
    }
};

TEST_F(FleetView, ShowsEveryGatewayUnderThePrefix) {
    // Subscribed before the gateway starts and to more than the fleet's prefix, so it sees the
    // statuses of all the gateways played here.
    cnet::test::Subscriber sub(broker_->port(), "plant/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("plant/hall/cab1/line1/status", "\"state\":\"running\""), "");
    // Retained, because the fleet command connects later and would miss a plain publish.
    sub.PublishRetained("plant/hall/cab2/status", "offline");
    sub.PublishRetained("plant/hall/cab3/status", "online");
    sub.PublishRetained("plant/hall/cab3/a/status", LineStatus("port error", R"({"1":"unreachable","2":"unreachable"})",
                                                               R"({"depth":40,"dropped":0})"));
    sub.PublishRetained("plant/other/cab9/status", "online");
    // The status coming back shows that the broker has it before the fleet process is started.
    ASSERT_NE(sub.WaitFor("plant/hall/cab3/a/status", "port error"), "");

    const std::string broker = "mqtt://127.0.0.1:" + std::to_string(broker_->port());
    int code = -1;
    const std::string json = Fleet({"--broker", broker, "--prefix", "plant/hall", "--format", "json", "--once"}, code);
    EXPECT_EQ(code, 0) << json;
    rapidjson::Document d;
    d.Parse(json.c_str());
    ASSERT_FALSE(d.HasParseError()) << json;
    // Checked first because rapidjson's operator[] asserts on a missing member, which would end
    // the whole test program rather than fail this test.
    ASSERT_TRUE(d.IsObject() && d.HasMember("gateways") && d["gateways"].IsArray()) << json;
    const auto &gateways = d["gateways"];
    ASSERT_EQ(gateways.Size(), 3u) << json;
    EXPECT_STREQ(gateways[0]["name"].GetString(), "cab1");
    EXPECT_TRUE(gateways[0]["online"].GetBool());
    EXPECT_EQ(gateways[0]["lines"]["running"].GetInt(), 1);
    EXPECT_EQ(gateways[0]["lines"]["error"].GetInt(), 0);
    EXPECT_EQ(gateways[0]["stations_silent"].GetInt(), 0);
    ASSERT_TRUE(gateways[0]["spool"].IsInt()) << "it has a spool: " << json;  // what waits in it at the moment
    // Only a lower bound: the gateway is still scanning, so the depth differs from run to run.
    EXPECT_GE(gateways[0]["spool"].GetInt(), 0) << json;
    EXPECT_LT(gateways[0]["last_seen_s"].GetDouble(), 60.0) << json;
    EXPECT_FALSE(gateways[1]["online"].GetBool());
    // Null rather than 0: cab2 has no line status that could have named a spool.
    EXPECT_TRUE(gateways[1]["spool"].IsNull());
    EXPECT_EQ(gateways[2]["lines"]["error"].GetInt(), 1);
    EXPECT_EQ(gateways[2]["stations_silent"].GetInt(), 2);
    EXPECT_EQ(gateways[2]["spool"].GetInt(), 40);

    // The table, for people; the gateway stopped: offline there at once.
    gateway_->Signal(SIGTERM);
    // The table is read only after the process has ended, so it shows what the gateway left at the
    // broker.
    EXPECT_EQ(gateway_->Wait(), 0);
    gateway_.reset();
    const std::string table = Fleet({"--broker", broker, "--prefix", "plant/hall", "--once"}, code);
    EXPECT_EQ(code, 0) << table;
    // rfind from position 0 can match only at the start, so this checks that nothing is printed
    // before the heading.
    EXPECT_EQ(table.rfind("GATEWAY  ONLINE  LINES  RUNNING  IN ERROR  SILENT  SPOOL  LAST SEEN\n", 0), 0u) << table;
    // (its spool as its last status said it: the stop's last samples may
    // have been in it then)
    EXPECT_NE(table.find("\ncab1     no      1      0        0         0       "), std::string::npos) << table;
    // The leading newline ties the match to the start of a row, and the text stops before the last
    // column, whose age changes with the clock.
    EXPECT_NE(table.find("\ncab3     yes     1      0        1         2       40     "), std::string::npos) << table;
    EXPECT_EQ(table.find("cab9"), std::string::npos) << table;

    // Refreshing until SIGTERM: a document per refresh.
    cnet::test::ChildProcess watching(
        {CNETGW_PATH, "fleet", "--broker", broker, "--prefix", "plant/hall", "--format", "json", "--interval", "0.2"});
    // The quoted name appears once in a document, so reading up to it twice takes at least two
    // refreshes.
    std::string said = watching.ReadUntil("\"cab3\"", cnet::test::Slow(10000ms));
    said += watching.ReadUntil("\"cab3\"", cnet::test::Slow(10000ms));
    watching.Signal(SIGTERM);
    EXPECT_EQ(watching.Wait(), 0);
    EXPECT_GE(std::count(said.begin(), said.end(), '\n'), 2) << said;
}

TEST_F(FleetView, BadCommandLinesAndAnAbsentBrokerAreSaid) {
    struct Case {
        std::vector<std::string> options;
        int code;
        std::string says;
    };
    const std::string absent = "mqtt://127.0.0.1:" + std::to_string(cnet::test::FreePort());
    // Code 2 is for a command line that is refused, 1 for a broker that can't be reached. The
    // refused lines need neither --once nor a broker, since they must end before any connection is
    // made.
    const std::vector<Case> cases{
        {{"--format", "xml"}, 2, "--format"},
        {{"--broker", "http://127.0.0.1:1"}, 2, "must be mqtt://HOST[:PORT]"},
        {{"--interval", "0"}, 2, "--interval"},
        {{"--frobnicate"}, 2, "frobnicate"},
        {{"--prefix", "plant/#"}, 2, "is no topic prefix"},
        {{"--prefix", ""}, 2, "is no topic prefix"},
        {{"--prefix", "plant/"}, 2, "is no topic prefix"},
        {{"--broker", absent, "--once"}, 1, "cannot reach the broker " + absent},
    };
    for (const Case &c : cases) {
        // Starts at a value no case expects, so a code that was never set can't pass.
        int code = -1;
        const std::string said = Fleet(c.options, code);
        EXPECT_EQ(code, c.code) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

}  // namespace

// cnetgw as a Sparkplug B edge node. The mapping of tag values to metrics
// and of command metrics back to set values, as a table; then a host
// application (tests/sparkplug_host.py, decoding with a Sparkplug B schema
// of its own, tests/sparkplug_payload.py) against mosquitto, cnetsims and
// cnetgw: births before data, seq and its wrap, aliases, rebirth, a DCMD
// write that reaches the PLC's memory, a device's death and return, bdSeq
// across SIGKILL and a restart; and what the births carry and when, at the
// start, at a station's return and after a reload, also with the node fed
// a line's events on its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/outputs/sparkplug/sparkplug_node.h"
#include "gateway/core/tag_values.h"
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/slowdown.h"

namespace {

namespace fs = std::filesystem;
namespace sp = cnet::gateway::sparkplug;
using cnet::gateway::ConfigError;
using cnet::gateway::ParseConfig;
using cnet::gateway::SetSparkplugValue;
using cnet::gateway::SparkplugCommandValue;
using cnet::gateway::SparkplugDataType;
using cnet::gateway::TagConfig;
using cnet::gateway::TagType;
using cnet::gateway::TagValue;
using cnet::test::MemoryWord;

TagConfig Tag(TagType type, double scale = 1.0) {
    TagConfig tag;
    tag.name = "t";
    tag.type = type;
    tag.scale = scale;
    if (type == TagType::kAscii) tag.length = 4;
    return tag;
}

std::vector<uint16_t> Words(std::initializer_list<uint16_t> words) { return words; }

// The PLC's words through the gateway's decoder to the metric: datatype,
// value field and value, at the types' limits.
TEST(SparkplugMapping, TagReadingsBecomeTypedMetrics) {
    const struct {
        TagType type;
        double scale;
        std::vector<uint16_t> words;
        sp::DataType datatype;
        sp::Payload::Metric::ValueCase field;
        uint64_t integer;  // int_value or long_value
        double number;     // float_value or double_value
        bool flag;
        std::string text;
    } cases[] = {
        {TagType::kU16, 1, Words({0}), sp::UInt16, sp::Payload::Metric::kIntValue, 0, 0, false, ""},
        {TagType::kU16, 1, Words({65535}), sp::UInt16, sp::Payload::Metric::kIntValue, 65535, 0, false, ""},
        // Negative integers as 32-bit two's complement.
        {TagType::kS16, 1, Words({0x8000}), sp::Int16, sp::Payload::Metric::kIntValue, 0xFFFF8000u, 0, false,
         ""},
        {TagType::kS16, 1, Words({0x7FFF}), sp::Int16, sp::Payload::Metric::kIntValue, 32767, 0, false, ""},
        {TagType::kS16, 1, Words({0xFFFF}), sp::Int16, sp::Payload::Metric::kIntValue, 0xFFFFFFFFu, 0, false,
         ""},
        {TagType::kU32, 1, Words({0xFFFF, 0xFFFF}), sp::UInt32, sp::Payload::Metric::kLongValue, 4294967295u,
         0, false, ""},
        {TagType::kU32, 1, Words({0, 0}), sp::UInt32, sp::Payload::Metric::kLongValue, 0, 0, false, ""},
        {TagType::kS32, 1, Words({0x8000, 0}), sp::Int32, sp::Payload::Metric::kIntValue, 0x80000000u, 0,
         false, ""},
        {TagType::kS32, 1, Words({0x7FFF, 0xFFFF}), sp::Int32, sp::Payload::Metric::kIntValue, 2147483647u, 0,
         false, ""},
        {TagType::kF32, 1, Words({0x3FC0, 0}), sp::Float, sp::Payload::Metric::kFloatValue, 0, 1.5, false,
         ""},
        {TagType::kF32, 1, Words({0x7F7F, 0xFFFF}), sp::Float, sp::Payload::Metric::kFloatValue, 0,
         std::numeric_limits<float>::max(), false, ""},
        {TagType::kF32, 1, Words({0x7F80, 0}), sp::Float, sp::Payload::Metric::kFloatValue, 0,
         std::numeric_limits<double>::infinity(), false, ""},
        {TagType::kF32, 1, Words({0xFF80, 0}), sp::Float, sp::Payload::Metric::kFloatValue, 0,
         -std::numeric_limits<double>::infinity(), false, ""},
        // A scaled integer is an engineering value: Double.
        {TagType::kS16, 0.1, Words({0xFFFF}), sp::Double, sp::Payload::Metric::kDoubleValue, 0, -0.1, false,
         ""},
        {TagType::kU32, 0.5, Words({0xFFFF, 0xFFFF}), sp::Double, sp::Payload::Metric::kDoubleValue, 0,
         4294967295.0 * 0.5, false, ""},
        {TagType::kAscii, 1, Words({0x4142, 0x4300}), sp::String, sp::Payload::Metric::kStringValue, 0, 0,
         false, "ABC"},
    };
    for (const auto &c : cases) {
        const TagConfig tag = Tag(c.type, c.scale);
        const TagValue value = cnet::gateway::DecodeWords(tag, c.words.data());
        sp::Payload::Metric metric;
        const std::string what = std::string(cnet::gateway::TagTypeName(c.type)) + " " + cnet::gateway::ValueJson(value);
        ASSERT_TRUE(SetSparkplugValue(tag, value, metric)) << what;
        EXPECT_EQ(metric.datatype(), static_cast<uint32_t>(c.datatype)) << what;
        EXPECT_EQ(SparkplugDataType(tag), c.datatype) << what;
        ASSERT_EQ(metric.value_case(), c.field) << what;
        EXPECT_FALSE(metric.is_null()) << what;
        switch (c.field) {
            case sp::Payload::Metric::kIntValue:
                EXPECT_EQ(metric.int_value(), c.integer) << what;
                break;
            case sp::Payload::Metric::kLongValue:
                EXPECT_EQ(metric.long_value(), c.integer) << what;
                break;
            case sp::Payload::Metric::kFloatValue:
                EXPECT_EQ(metric.float_value(), static_cast<float>(c.number)) << what;
                break;
            case sp::Payload::Metric::kDoubleValue:
                EXPECT_DOUBLE_EQ(metric.double_value(), c.number) << what;
                break;
            case sp::Payload::Metric::kStringValue:
                EXPECT_EQ(metric.string_value(), c.text) << what;
                break;
            default:
                ADD_FAILURE() << what;
                break;
        }
    }
    // NaN from a float register, and the bits.
    const TagConfig f32 = Tag(TagType::kF32);
    sp::Payload::Metric metric;
    ASSERT_TRUE(SetSparkplugValue(f32, cnet::gateway::DecodeWords(f32, Words({0x7FC0, 0}).data()), metric));
    EXPECT_TRUE(std::isnan(metric.float_value()));
    for (const bool on : {false, true}) {
        ASSERT_TRUE(SetSparkplugValue(Tag(TagType::kBool), cnet::gateway::DecodeBit(on), metric));
        EXPECT_EQ(metric.datatype(), static_cast<uint32_t>(sp::Boolean));
        ASSERT_EQ(metric.value_case(), sp::Payload::Metric::kBooleanValue);
        EXPECT_EQ(metric.boolean_value(), on);
    }
    // A reading without a value of the type is null, not a made-up value.
    ASSERT_FALSE(SetSparkplugValue(Tag(TagType::kU16), TagValue::Text("x"), metric));
    EXPECT_TRUE(metric.is_null());
    EXPECT_EQ(metric.value_case(), sp::Payload::Metric::VALUE_NOT_SET);
}

// A DCMD metric to the value of a set command; what does not fit the
// metric's datatype is refused with its cause.
TEST(SparkplugMapping, CommandMetricsBecomeSetValues) {
    const auto make = [](const std::function<void(sp::Payload::Metric &)> &fill) {
        sp::Payload::Metric metric;
        fill(metric);
        return metric;
    };
    const struct {
        TagConfig tag;
        sp::Payload::Metric metric;
        const char *json;  // nullptr: refused
    } cases[] = {
        {Tag(TagType::kU16), make([](auto &m) { m.set_int_value(65535); }), "65535"},
        {Tag(TagType::kS16), make([](auto &m) { m.set_int_value(0xFFFF8000u); }), "-32768"},
        {Tag(TagType::kS32), make([](auto &m) { m.set_int_value(0x80000000u); }), "-2147483648"},
        {Tag(TagType::kU32), make([](auto &m) { m.set_long_value(4294967295u); }), "4294967295"},
        {Tag(TagType::kU32), make([](auto &m) { m.set_int_value(4294967295u); }), "4294967295"},
        {Tag(TagType::kU32), make([](auto &m) { m.set_long_value(4294967296u); }), nullptr},
        {Tag(TagType::kF32), make([](auto &m) { m.set_float_value(1.5f); }), "1.5"},
        {Tag(TagType::kF32),
         make([](auto &m) { m.set_float_value(std::numeric_limits<float>::quiet_NaN()); }), nullptr},
        {Tag(TagType::kF32), make([](auto &m) { m.set_float_value(std::numeric_limits<float>::infinity()); }),
         nullptr},
        {Tag(TagType::kF32), make([](auto &m) { m.set_int_value(3); }), nullptr},
        {Tag(TagType::kS16, 0.1), make([](auto &m) { m.set_double_value(-12.5); }), "-12.5"},
        {Tag(TagType::kS16, 0.1), make([](auto &m) { m.set_int_value(3); }), nullptr},
        {Tag(TagType::kBool), make([](auto &m) { m.set_boolean_value(true); }), "true"},
        {Tag(TagType::kBool), make([](auto &m) { m.set_int_value(1); }), nullptr},
        {Tag(TagType::kAscii), make([](auto &m) { m.set_string_value("A\"B"); }), "\"A\\\"B\""},
        {Tag(TagType::kU16), make([](auto &m) {
             m.set_datatype(sp::Int32);
             m.set_int_value(1);
         }),
         nullptr},
        {Tag(TagType::kU16), make([](auto &m) { m.set_is_null(true); }), nullptr},
        {Tag(TagType::kU16), make([](auto &) {}), nullptr},
    };
    for (const auto &c : cases) {
        std::string why;
        const std::optional<cnet::gateway::SentValue> sent = SparkplugCommandValue(c.tag, c.metric, &why);
        std::optional<std::string> json;
        if (sent) {
            cnet::base::JsonWriter writer;
            cnet::gateway::WriteSent(writer, *sent);
            json = writer.str();
        }
        if (c.json == nullptr) {
            EXPECT_FALSE(json.has_value()) << c.metric.DebugString() << " gave " << *json;
            EXPECT_FALSE(why.empty()) << c.metric.DebugString();
        } else {
            ASSERT_TRUE(json.has_value()) << c.metric.DebugString() << ": " << why;
            EXPECT_EQ(*json, c.json) << c.metric.DebugString();
        }
    }
}

// The settings: ids are topic levels, and a [sparkplug] table goes with
// payload = "sparkplug".
TEST(SparkplugConfig, IdsAreCheckedAndDefaulted) {
    const std::string line = "[[line]]\nname = \"l\"\nport = \"/dev/null\"\n[[line.station]]\nnumber = 3\n";
    const auto config = ParseConfig(
        "name = \"gw\"\n[mqtt]\npayload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"g\"\n" + line, "t.toml");
    EXPECT_TRUE(config.sparkplug.enabled);
    EXPECT_EQ(config.sparkplug.edgeNodeId, "gw");
    EXPECT_EQ(cnet::gateway::SparkplugDeviceId(config.lines[0], config.lines[0].stations[0]), "l-3");
    EXPECT_FALSE(ParseConfig(line, "t.toml").sparkplug.enabled);
    EXPECT_TRUE(ParseConfig(line, "t.toml").jsonTopics);
    EXPECT_FALSE(config.jsonTopics);
    // Both outputs: the Sparkplug session a client of its own, on [mqtt]'s
    // broker unless it names another.
    const std::string both = "name = \"gw\"\n[mqtt]\nuri = \"mqtt://10.0.0.1\"\npayload = [\"json\", \"sparkplug\"]\n"
                             "[sparkplug]\ngroup_id = \"g\"\n";
    const auto side = ParseConfig(both + line, "t.toml");
    EXPECT_TRUE(side.jsonTopics && side.sparkplug.enabled);
    EXPECT_EQ(side.SparkplugBroker().clientId, "cnetgw-gw-sparkplug");
    EXPECT_EQ(side.SparkplugBroker().uri, "mqtt://10.0.0.1");
    const auto elsewhere = ParseConfig(both + "uri = \"mqtt://10.0.0.2:1884\"\nclient_id = \"spb\"\n" + line, "t.toml");
    EXPECT_EQ(elsewhere.SparkplugBroker().clientId, "spb");
    EXPECT_EQ(elsewhere.SparkplugBroker().host, "10.0.0.2");
    EXPECT_EQ(elsewhere.SparkplugBroker().port, 1884);
    EXPECT_EQ(elsewhere.broker.uri, "mqtt://10.0.0.1");
    const struct {
        std::string text, error;
    } bad[] = {
        {"[mqtt]\npayload = [\"json\", \"json\"]\n" + line, "names json twice"},
        {"[mqtt]\npayload = []\n" + line, "a list of them"},
        {"[mqtt]\npayload = [\"json\", 1]\n" + line, "an array of strings"},
        {"[mqtt]\npayload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"g\"\nclient_id = \"x\"\n" + line,
         "beside the JSON topics"},
        {both + "client_id = \"cnetgw-gw\"\n" + line, "needs a client id of its own"},
        {both + "uri = \"mqtts://10.0.0.2\"\n" + line, "share the TLS settings"},
        {both + "uri = \"http://10.0.0.2\"\n" + line, "sparkplug.uri must be"},
        {"[mqtt]\npayload = \"sparkplug\"\n" + line, "needs a [sparkplug] table"},
        {"[mqtt]\npayload = \"protobuf\"\n" + line, "payload must be json or sparkplug"},
        {"[sparkplug]\ngroup_id = \"g\"\n" + line, "payload = \"sparkplug\" only"},
        {"[mqtt]\npayload = \"sparkplug\"\n[sparkplug]\nedge_node_id = \"e\"\n" + line,
         "group_id is required"},
        {"[mqtt]\npayload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"a/b\"\n" + line, "'/', '+', '#' or control"},
        {"[mqtt]\npayload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"\"\n" + line,
         "must not be empty"},
        {"[mqtt]\npayload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"g\"\nprimary_host_id = \"h#\"\n" + line,
         "'#'"},
        {"[mqtt]\npayload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"g\"\n" + line + "device_id = \"d+\"\n",
         "'+'"},
        {"[mqtt]\npayload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"g\"\n" + line + "device_id = \"D\"\n" +
             "[[line.station]]\nnumber = 4\ndevice_id = \"d\"\n",
         "which another station has"},
    };
    for (const auto &c : bad) {
        try {
            ParseConfig(c.text, "t.toml");
            ADD_FAILURE() << "accepted:\n" << c.text;
        } catch (const ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

class SparkplugHost : public cnet::test::GatewayFixture {
protected:
    void SetUp() override { MakeDirectoryAndBroker("cnet-sparkplug-"); }

    std::unique_ptr<cnet::test::CnetsimProcess> Simulator(const std::string &link, const std::string &state,
                                                          std::vector<std::string> more = {}) {
        std::vector<std::string> options{"--pty",        link, "--baud",  "115200",
                                         "--turnaround", "1",  "--state", state};
        options.insert(options.end(), more.begin(), more.end());
        return std::make_unique<cnet::test::CnetsimProcess>(CNETSIM_PATH, options);
    }
};

TEST_F(SparkplugHost, SessionRulesHoldOnTheMessageStream) {
    const std::string linkA = (dir_ / "a").string(), linkB = (dir_ / "b").string(),
                      linkC = (dir_ / "c").string();
    const std::string stateA = (dir_ / "a.json").string();
    std::ofstream(stateA) << R"({"stations":{"1":{"DW":{"100":1234,"200":0}}}})";
    std::ofstream(dir_ / "b.json") << R"({"stations":{"1":{"DW":{"100":65535}}}})";
    std::ofstream(dir_ / "c.json") << R"({"stations":{"1":{"DW":{"100":7}}}})";
    auto simA = Simulator(linkA, stateA);
    auto simB = Simulator(linkB, (dir_ / "b.json").string());
    // Half its answers refused: its metric changes on nearly every scan,
    // which makes the numbered messages many.
    auto simC = Simulator(linkC, (dir_ / "c.json").string(), {"--fault", "nak:rate=0.5"});
    ASSERT_FALSE(simA->path().empty());
    ASSERT_FALSE(simB->path().empty());
    ASSERT_FALSE(simC->path().empty());
    // Line b's station is frozen to die: ten silent scans of two attempts
    // each must fit the host's wait for its DDEATH, so its timeout stays short.
    const auto line = [](const std::string &name, const std::string &port, int scanMs) {
        const int timeoutMs = cnet::test::PlcTimeoutMs(name == "b" ? 100 : 500);
        return "[[line]]\nname = \"" + name + "\"\nport = \"" + port +
               "\"\nbaud = 115200\ntimeout_ms = " + std::to_string(timeoutMs) + "\n" +
               "retries = 1\nrecovery_ms = 0\nscan_ms = " + std::to_string(scanMs) + "\n";
    };
    config_ = (dir_ / "gw.toml").string();
    const std::string reload = (dir_ / "reload.toml").string();
    for (const bool extra : {false, true}) {
        std::ofstream(extra ? reload : config_)
            << "name = \"cell\"\nsilent_after_scans = 10\nsilent_interval_ms = 200\n"
            << "[commands]\npath = \"" << (dir_ / "commands.db").string() << "\"\n"
            << "[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port()
            << "\"\nkeepalive_s = 5\npayload = \"sparkplug\"\n"
            << "[sparkplug]\ngroup_id = \"plant\"\nedge_node_id = \"cell-7\"\n"
            << line("a", linkA, 50) << "[[line.station]]\nnumber = 1\ndevice_id = \"press\"\n"
            << "[[line.station.tag]]\nname = \"level\"\naddress = \"D100\"\nunit = \"mm\"\n"
            << "[[line.station.tag]]\nname = \"setpoint\"\naddress = \"D200\"\nwritable = true\n"
            << (extra ? "[[line.station.tag]]\nname = \"extra\"\naddress = \"D300\"\n" : "")
            << line("b", linkB, 50) << "[[line.station]]\nnumber = 1\n"
            << "[[line.station.tag]]\nname = \"count\"\naddress = \"D100\"\ntype = \"s16\"\n"
            << line("c", linkC, 20) << "[[line.station]]\nnumber = 1\n"
            << "[[line.station.tag]]\nname = \"flaky\"\naddress = \"D100\"\n";
    }
    cnet::test::ChildProcess host({SPARKPLUG_PYTHON,
                                   SPARKPLUG_HOST_SCRIPT,
                                   "--broker-port",
                                   std::to_string(broker_->port()),
                                   "--group",
                                   "plant",
                                   "--edge",
                                   "cell-7",
                                   "--log",
                                   (dir_ / "cnetgw.log").string(),
                                   "--stop-pid",
                                   std::to_string(simB->process().pid()),
                                   "--stop-device",
                                   "b-1",
                                   "--devices",
                                   "press",
                                   "b-1",
                                   "c-1",
                                   "--write-device",
                                   "press",
                                   "--write-metric",
                                   "setpoint",
                                   "--write-value",
                                   "4321",
                                   "--config",
                                   config_,
                                   "--reload-with",
                                   reload,
                                   "--",
                                   CNETGW_PATH,
                                   config_,
                                   "--driver",
                                   CNET_DRIVER_PATH});
    const std::string said = host.RestOfOutput();
    const int code = host.Wait();
    std::ifstream log(dir_ / "cnetgw.log");
    const std::string gatewaySaid((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(code, 0) << said << "--- cnetgw ---\n" << gatewaySaid;
    EXPECT_NE(said.find("every check held"), std::string::npos) << said;
    std::printf("%s", said.c_str());
    // The DCMD write is in the PLC.
    simA->Stop();
    std::ifstream saved(stateA);
    const std::string memory((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_EQ(MemoryWord(memory, 200), 4321) << memory;
    // bdSeq is kept next to the command ledger: 0, then 1 after the restart.
    std::ifstream kept(dir_ / "commands.db.sparkplug");
    std::string bdSeq;
    kept >> bdSeq;
    EXPECT_EQ(bdSeq, "1");
}

// What the births carry and when: at the start the NBIRTH, then a DBIRTH
// per device with the values of a whole scan, all before any DDATA (also
// of a device read late, after a station that does not answer); one DDATA
// per device and scan with every change, though read by requests of their
// own; a station lost and back born again with the values it answered
// (its two scan intervals both read at once, the minute's one too); a reload's births (with its new
// metric read), and no DDATA of the values that did not change, also of
// a line it restarted; retained
// commands said once; a refusal said by the device's and metric's names.
TEST_F(SparkplugHost, BirthsCarryWhatAWholeScanRead) {
    const std::string linkA = (dir_ / "a").string(), linkB = (dir_ / "b").string();
    const std::string stateA = (dir_ / "a.json").string();
    std::ofstream(stateA) << R"({"stations":{"1":{"DW":{"200":17,"300":5}}}})";
    std::ofstream(dir_ / "b.json") << R"({"stations":{"1":{"DW":{"100":65535,"101":9}}}})";
    auto simA = Simulator(linkA, stateA, {"--live", "D100=counter:0..65535/10ms", "--live",
                                          "D3000=counter:0..65535/10ms"});
    auto simB = Simulator(linkB, (dir_ / "b.json").string(), {"--live", "D100=counter:0..32767/10ms"});
    ASSERT_FALSE(simA->path().empty());
    ASSERT_FALSE(simB->path().empty());
    const auto line = [](const std::string &name, const std::string &port, int timeoutMs, int retries) {
        return "[[line]]\nname = \"" + name + "\"\nport = \"" + port + "\"\nbaud = 115200\ntimeout_ms = " +
               std::to_string(cnet::test::PlcTimeoutMs(timeoutMs)) + "\nretries = " + std::to_string(retries) +
               "\nrecovery_ms = 0\nscan_ms = 50\n";
    };
    config_ = (dir_ / "gw.toml").string();
    // Line b restarted (another retries), the same metrics; then press
    // given the metric extra.
    const std::string restart = (dir_ / "restart.toml").string(), reload = (dir_ / "reload.toml").string();
    for (const int step : {0, 1, 2}) {
        const bool extra = step == 2;
        std::ofstream(step == 0 ? config_ : step == 1 ? restart : reload)
            // A silent station's tries (two timeouts each) take less than
            // half of the line's time, in a slow build too: press is read
            // between them.
            << "name = \"cell\"\nsilent_after_scans = 3\nsilent_interval_ms = "
            << 5 * cnet::test::PlcTimeoutMs(200) << "\n"
            << "[commands]\npath = \"" << (dir_ / "commands.db").string() << "\"\n"
            << "[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port()
            << "\"\nkeepalive_s = 5\npayload = \"sparkplug\"\n"
            << "[sparkplug]\ngroup_id = \"plant\"\nedge_node_id = \"cell-7\"\n"
            // Not played by the simulator, and scanned first: press is
            // read only once its requests ran out of time, while b-1 is
            // read and changes at every scan.
            << line("a", linkA, 200, 1) << "[[line.station]]\nnumber = 9\n[[line.station.tag]]\nname = \"x\"\n"
            << "address = \"D100\"\n[[line.station]]\nnumber = 1\ndevice_id = \"press\"\n"
            << "[[line.station.tag]]\nname = \"level\"\naddress = \"D100\"\n"
            << "[[line.station.tag]]\nname = \"setpoint\"\naddress = \"D200\"\nwritable = true\n"
            << "[[line.station.tag]]\nname = \"temp\"\naddress = \"D3000\"\n"
            << (extra ? "[[line.station.tag]]\nname = \"extra\"\naddress = \"D300\"\n" : "")
            << line("b", linkB, 100, step == 0 ? 1 : 2) << "[[line.station]]\nnumber = 1\n"
            << "[[line.station.tag]]\nname = \"count\"\naddress = \"D100\"\ntype = \"s16\"\n"
            << "[[line.station.tag]]\nname = \"slow\"\naddress = \"D101\"\nscan_ms = 60000\n";
    }
    const std::string logPath = (dir_ / "cnetgw.log").string();
    cnet::test::ChildProcess host({SPARKPLUG_PYTHON, SPARKPLUG_HOST_SCRIPT, "--births", "--broker-port",
                                   std::to_string(broker_->port()), "--group", "plant", "--edge", "cell-7", "--log",
                                   logPath, "--stop-pid", std::to_string(simB->process().pid()), "--stop-device",
                                   "b-1", "--devices", "press", "b-1", "--write-device", "press", "--write-metric",
                                   "setpoint", "--write-value", "999", "--changing", "level", "temp", "count", "--config",
                                   config_, "--restart-with", restart, "--reload-with", reload, "--", CNETGW_PATH, config_, "--driver",
                                   CNET_DRIVER_PATH});
    const std::string said = host.RestOfOutput();
    const int code = host.Wait();
    std::ifstream log(logPath);
    const std::string gatewaySaid((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(code, 0) << said << "--- cnetgw ---\n" << gatewaySaid;
    EXPECT_NE(said.find("every check held"), std::string::npos) << said;
    // Three retained commands, one line; nothing of them written.
    size_t retained = 0;
    for (size_t at = 0; (at = gatewaySaid.find("retained command on", at)) != std::string::npos; ++at) ++retained;
    EXPECT_EQ(retained, 1u) << gatewaySaid;
    EXPECT_NE(gatewaySaid.find("DCMD for device press metric level: tag level is not writable"), std::string::npos)
        << gatewaySaid;
    simA->Stop();
    std::ifstream saved(stateA);
    const std::string memory((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_EQ(MemoryWord(memory, 200), 17) << memory;
}

}  // namespace

namespace {

// With a primary host: births only while it says it is online (by its
// STATE's timestamps), and the node leaves when it goes offline; what it
// read meanwhile follows its next births as historical data.
TEST_F(SparkplugHost, BirthsWaitForThePrimaryHost) {
    const std::string link = (dir_ / "a").string(), state = (dir_ / "a.json").string();
    std::ofstream(state) << R"({"stations":{"1":{"DW":{"100":1234}}}})";
    // Half its answers refused: the reading changes while the host is away.
    auto sim = Simulator(link, state, {"--fault", "nak:rate=0.5"});
    ASSERT_FALSE(sim->path().empty());
    config_ = (dir_ / "gw.toml").string();
    std::ofstream(config_)
        << "name = \"cell\"\nsilent_after_scans = 50\n[commands]\npath = \"" << (dir_ / "commands.db").string() << "\"\n"
        << "[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port()
        << "\"\nkeepalive_s = 5\npayload = \"sparkplug\"\n"
        << "[sparkplug]\ngroup_id = \"plant\"\nprimary_host_id = \"scada\"\n"
        << "[[line]]\nname = \"a\"\nport = \"" << link
        << "\"\nbaud = 115200\ntimeout_ms = " << cnet::test::PlcTimeoutMs(500) << "\nretries = 1\nscan_ms = 50\n"
        << "[[line.station]]\nnumber = 1\n[[line.station.tag]]\nname = \"level\"\naddress = \"D100\"\n";
    cnet::test::ChildProcess host({SPARKPLUG_PYTHON,
                                   SPARKPLUG_HOST_SCRIPT,
                                   "--broker-port",
                                   std::to_string(broker_->port()),
                                   "--group",
                                   "plant",
                                   "--edge",
                                   "cell",
                                   "--log",
                                   (dir_ / "cnetgw.log").string(),
                                   "--stop-pid",
                                   std::to_string(sim->process().pid()),
                                   "--stop-device",
                                   "a-1",
                                   "--devices",
                                   "a-1",
                                   "--write-device",
                                   "a-1",
                                   "--write-metric",
                                   "level",
                                   "--write-value",
                                   "1",
                                   "--primary-host",
                                   "scada",
                                   "--",
                                   CNETGW_PATH,
                                   config_,
                                   "--driver",
                                   CNET_DRIVER_PATH});
    const std::string said = host.RestOfOutput();
    const int code = host.Wait();
    std::ifstream log(dir_ / "cnetgw.log");
    const std::string gatewaySaid((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(code, 0) << said << "--- cnetgw ---\n" << gatewaySaid;
    EXPECT_NE(said.find("every check held"), std::string::npos) << said;
}

}  // namespace

namespace {

// A metric of a Sparkplug message on `topic`, found by name or alias,
// holding `value`: whether one of the messages kept carries it.
bool CarriesValue(cnet::test::Subscriber &broker, const std::string &topic, const std::string &name, uint64_t alias,
                  uint32_t value) {
    for (const std::string &bytes : broker.All(topic)) {
        sp::Payload payload;
        if (!payload.ParseFromString(bytes)) continue;
        for (const auto &metric : payload.metrics()) {
            const bool named = metric.name() == name || (metric.has_alias() && metric.alias() == alias);
            if (named && metric.has_int_value() && metric.int_value() == value) return true;
        }
    }
    return false;
}

// The alias a device's birth gave a metric; 0 before its birth.
uint64_t AliasOf(cnet::test::Subscriber &broker, const std::string &birthTopic, const std::string &name) {
    for (const std::string &bytes : broker.All(birthTopic)) {
        sp::Payload payload;
        if (!payload.ParseFromString(bytes)) continue;
        for (const auto &metric : payload.metrics()) {
            if (metric.name() == name) return metric.alias();
        }
    }
    return 0;
}

// Until `done` holds, at most `wait`.
bool Eventually(const std::function<bool()> &done, std::chrono::milliseconds wait = std::chrono::milliseconds(15000)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// JSON topics and a Sparkplug B session side by side, each its own MQTT
// session: every value goes out on both, a DCMD and a set both reach the
// PLC, and a command's id is carried out once whichever entry it takes.
TEST_F(SparkplugHost, JsonTopicsAndSparkplugRunSideBySide) {
    const std::string link = (dir_ / "a").string(), state = (dir_ / "a.json").string();
    std::ofstream(state) << R"({"stations":{"1":{"DW":{"100":1234,"200":0}}}})";
    sim_ = Simulator(link, state);
    ASSERT_FALSE(sim_->path().empty());
    config_ = (dir_ / "gw.toml").string();
    std::ofstream(config_) << "name = \"gw\"\n[commands]\npath = \"" << (dir_ / "commands.db").string() << "\"\n"
                           << "[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port()
                           << "\"\nprefix = \"p\"\nkeepalive_s = 5\npayload = [\"json\", \"sparkplug\"]\n"
                           << "[sparkplug]\ngroup_id = \"plant\"\n"
                           << "[[line]]\nname = \"a\"\nport = \"" << link
                           << "\"\nbaud = 115200\ntimeout_ms = " << cnet::test::PlcTimeoutMs(200)
                           << "\nretries = 1\nscan_ms = 50\n"
                           << "[[line.station]]\nnumber = 1\n"
                           << "[[line.station.tag]]\nname = \"level\"\naddress = \"D100\"\n"
                           << "[[line.station.tag]]\nname = \"setpoint\"\naddress = \"D200\"\nwritable = true\n";
    cnet::test::Subscriber broker(broker_->port(), "#");
    StartGateway();
    const std::string birth = "spBv1.0/plant/DBIRTH/gw/a-1", data = "spBv1.0/plant/DDATA/gw/a-1";
    // Each output its own session, each with its own will: the JSON topics'
    // "online", the Sparkplug node's birth.
    EXPECT_EQ(broker.WaitFor("p/gw/status", "online"), "online");
    EXPECT_FALSE(broker.WaitFor("spBv1.0/plant/NBIRTH/gw", [](const std::string &) { return true; }).empty());
    EXPECT_NE(broker.WaitFor("p/gw/a/1/level", "\"value\":1234").find("\"quality\":\"good\""), std::string::npos);
    ASSERT_TRUE(Eventually([&] { return CarriesValue(broker, birth, "level", 0, 1234); }));
    const uint64_t setpoint = AliasOf(broker, birth, "setpoint");
    ASSERT_NE(setpoint, 0u);

    // A DCMD write: in the PLC, and on both outputs.
    sp::Payload dcmd;
    dcmd.set_timestamp(1);
    sp::Payload::Metric *metric = dcmd.add_metrics();
    metric->set_name("setpoint");
    metric->set_int_value(4321);
    broker.Publish("spBv1.0/plant/DCMD/gw/a-1", dcmd.SerializeAsString());
    EXPECT_FALSE(broker.WaitFor("p/gw/a/1/setpoint", "\"value\":4321").empty());
    EXPECT_TRUE(Eventually([&] { return CarriesValue(broker, data, "setpoint", setpoint, 4321); }));

    // A set with an id: answered, in the PLC, on both outputs.
    broker.Publish("p/gw/a/1/setpoint/set", R"({"value":77,"id":"op-1"})");
    const std::string answer = broker.WaitFor("p/gw/a/1/setpoint/set/result", "op-1");
    EXPECT_EQ(answer, R"({"ok":true,"id":"op-1","value":77,"raw":[77],"written":77})");
    EXPECT_FALSE(broker.WaitFor("p/gw/a/1/setpoint", "\"value\":77").empty());
    EXPECT_TRUE(Eventually([&] { return CarriesValue(broker, data, "setpoint", setpoint, 77); }));

    // The PLC changed by a DCMD since; the same set again gets its first
    // answer and is not written a second time; its id for another value
    // is refused.
    metric->set_int_value(5);
    broker.Publish("spBv1.0/plant/DCMD/gw/a-1", dcmd.SerializeAsString());
    EXPECT_TRUE(Eventually([&] { return CarriesValue(broker, data, "setpoint", setpoint, 5); }));
    broker.Publish("p/gw/a/1/setpoint/set", R"({"value":77,"id":"op-1"})");
    broker.Publish("p/gw/a/1/setpoint/set", R"({"value":78,"id":"op-1"})");
    EXPECT_FALSE(broker.WaitFor("p/gw/a/1/setpoint/set/result", "already used for another command").empty());
    EXPECT_TRUE(Eventually([&] { return broker.All("p/gw/a/1/setpoint/set/result").size() == 3; }));
    EXPECT_EQ(broker.All("p/gw/a/1/setpoint/set/result")[1], answer);
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    sim_->Stop();
    std::ifstream saved(state);
    const std::string memory((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_EQ(MemoryWord(memory, 200), 5) << memory;
}

// The node alone, fed a line's events as a worker hands them over: the
// births wait for a whole scan of each station (of each scan interval,
// a port that cannot be opened settling its stations at once), a DBIRTH
// holds null only for the tag whose read failed, DDATA only what changed,
// and a station back is born again once all its tags were read anew. In
// the order of the node's seq.
TEST_F(SparkplugHost, NodeBirthsFollowTheScans) {
    const std::string lines = "[[line]]\nname = \"l\"\nport = \"/dev/null\"\n[[line.station]]\nnumber = 1\n"
                              "[[line.station.tag]]\nname = \"a\"\naddress = \"D1\"\n"
                              "[[line.station.tag]]\nname = \"b\"\naddress = \"D2\"\n"
                              "[[line.station.tag]]\nname = \"c\"\naddress = \"D3\"\nscan_ms = 5000\n"
                              "[[line.station]]\nnumber = 2\n[[line.station.tag]]\nname = \"d\"\naddress = \"D4\"\n"
                              "[[line]]\nname = \"m\"\nport = \"/dev/null\"\n[[line.station]]\nnumber = 1\n"
                              "[[line.station.tag]]\nname = \"e\"\naddress = \"D5\"\n";
    const auto config = ParseConfig("name = \"gw\"\n[commands]\npath = \"" + (dir_ / "commands.db").string() +
                                        "\"\n[mqtt]\nuri = \"mqtt://127.0.0.1:" + std::to_string(broker_->port()) +
                                        "\"\npayload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"g\"\n" + lines,
                                    "t.toml");
    const cnet::gateway::LineConfig &l = config.lines[0], &m = config.lines[1];
    cnet::test::Subscriber broker(broker_->port(), "spBv1.0/#");
    cnet::gateway::MqttLink link(config.broker, "gw/status");
    cnet::gateway::SparkplugNode node(config, link, [](cnet::gateway::WriteRequest, cnet::gateway::AnswerHook) {});
    node.Attach();
    link.Start();
    ASSERT_TRUE(Eventually([&] { return link.connected(); }));
    const auto word = [](uint16_t w) { return cnet::gateway::DecodeWords(Tag(TagType::kU16), &w); };
    const TagValue one = word(1), two = word(2), three = word(3);
    const cnet::gateway::ReadError timeout{"timeout", "no answer"};
    using Read = std::pair<size_t, const TagValue *>;  // a tag and its value (null: failed)
    // A request's readings that went out, then the scan with every tag.
    const auto scan = [&](const cnet::gateway::LineConfig &line, size_t station, const std::vector<Read> &sent,
                          const std::vector<Read> &all) {
        for (const auto &[tag, value] : sent) {
            node.OnReading({line, station, tag, value, value != nullptr ? nullptr : &timeout, 1, 1, false});
        }
        node.OnReadingsDone(line);
        cnet::gateway::StationScan whole{line, station, 1, {}};
        for (const auto &[tag, value] : all) whole.tags.push_back({tag, value, value != nullptr ? nullptr : &timeout});
        node.OnScan(whole);
    };
    // Line m's port cannot be opened: its tags said failed, no scan.
    node.OnReading({m, 0, 0, nullptr, &timeout, 1, 1, false});
    node.OnReadingsDone(m);
    scan(l, 0, {{0, &one}, {1, nullptr}}, {{0, &one}, {1, nullptr}});  // b cannot be read
    scan(l, 1, {{0, &one}}, {{0, &one}});
    std::this_thread::sleep_for(cnet::test::Slow(std::chrono::milliseconds(300)));
    EXPECT_TRUE(broker.All("spBv1.0/g/NBIRTH/gw").empty()) << "born before c of station 1 was read";
    scan(l, 0, {{2, &one}}, {{2, &one}});  // c, of its own interval
    scan(l, 0, {{0, &two}}, {{0, &two}, {1, nullptr}});  // a changed; b failed as before
    scan(l, 1, {}, {{0, &one}});                         // unchanged
    node.OnStationLost(l, 0);
    scan(l, 0, {{0, &three}, {1, &two}}, {{0, &three}, {1, &two}});
    scan(l, 0, {{2, &one}}, {{2, &one}});

    const struct {
        std::string kind, device;
        std::vector<std::string> values, nulls;  // DBIRTH: by name; DDATA: by the birth's alias
    } expected[] = {
        {"NBIRTH", "", {"bdSeq", "Node Control/Rebirth"}, {}},
        {"DBIRTH", "l-1", {"a", "c"}, {"b"}},
        {"DBIRTH", "l-2", {"d"}, {}},
        {"DDATA", "l-1", {"a"}, {}},
        {"DDEATH", "l-1", {}, {}},
        {"DBIRTH", "l-1", {"a", "b", "c"}, {}},
    };
    const size_t count = std::size(expected);
    std::map<uint64_t, std::pair<std::string, sp::Payload>> bySeq;
    ASSERT_TRUE(Eventually([&] {
        bySeq.clear();
        for (const std::string kind : {"NBIRTH", "DBIRTH", "DDATA", "DDEATH"}) {
            for (const std::string device : {"", "/l-1", "/l-2", "/m-1"}) {
                const std::string topic = "spBv1.0/g/" + kind + "/gw" + device;
                for (const std::string &bytes : broker.All(topic)) {
                    sp::Payload payload;
                    if (payload.ParseFromString(bytes)) bySeq[payload.seq()] = {topic, payload};
                }
            }
        }
        return bySeq.size() >= count;
    })) << bySeq.size() << " messages";
    std::this_thread::sleep_for(cnet::test::Slow(std::chrono::milliseconds(200)));
    EXPECT_EQ(bySeq.size(), count);
    std::map<uint64_t, std::string> names;  // alias -> name, of the last DBIRTH
    size_t i = 0;
    for (const auto &[seq, message] : bySeq) {
        if (i >= count) break;
        const auto &e = expected[i++];
        EXPECT_EQ(message.first, "spBv1.0/g/" + e.kind + "/gw" + (e.device.empty() ? "" : "/" + e.device)) << seq;
        std::vector<std::string> values, nulls;
        for (const auto &metric : message.second.metrics()) {
            if (e.kind == "DBIRTH") names[metric.alias()] = metric.name();
            const std::string name = metric.has_name() ? metric.name() : names[metric.alias()];
            (metric.is_null() ? nulls : values).push_back(name);
        }
        EXPECT_EQ(values, e.values) << e.kind << " " << e.device;
        EXPECT_EQ(nulls, e.nulls) << e.kind << " " << e.device;
    }
    link.Stop();
}

}  // namespace

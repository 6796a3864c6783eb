// The gateway as a Sparkplug B edge node: each station of each line is a
// device, each tag a metric of it.
//
// The session: the node's death certificate (NDEATH, with a bdSeq number
// kept on disk and raised for every CONNECT) is the MQTT will; once the
// broker acknowledged the NCMD, DCMD (and STATE) subscriptions, and the
// primary host application, when one is configured, says it is online,
// the NBIRTH goes out and right after it a DBIRTH for every device that
// answers, each with the values of a whole scan of its station (null only
// for what could not be read); then DDATA, one per device and scan, with
// the metrics that changed, by alias. The births wait for the first scan
// of every station (kBirthWaitMs at most; a device not ready by then is
// born when it is). A station that stops answering gets a DDEATH, and a
// DBIRTH once a whole scan of it was read again. Every NBIRTH, DBIRTH,
// DDATA and DDEATH of the node is numbered (seq 0 to 255, then 0 again; 0
// at each NBIRTH) and published under one lock, so the numbers go out in
// order whichever line's thread publishes. What was read while no session
// was born follows the next births as historical DDATA.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/core/commands.h"
#include "gateway/core/config.h"
#include "gateway/line/line_events.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "gateway/core/tag_values.h"
#include "sparkplug_b.pb.h"

namespace cnet::gateway::inline spb {

namespace sparkplug = org::eclipse::tahu::protobuf;

// The tag's Sparkplug datatype: u16 UInt16, s16 Int16, u32 UInt32, s32
// Int32, f32 Float, bool Boolean, ascii and hex String; a scaled tag
// Double.
sparkplug::DataType SparkplugDataType(const TagConfig &tag);
// Sets the metric's datatype and its value from the tag's reading (a
// float that is NaN or infinite goes as such). False when the reading has
// no value of that type: the metric is then null.
bool SetSparkplugValue(const TagConfig &tag, const TagValue &value, sparkplug::Payload::Metric &metric);
// A DCMD metric's value as the value of a write to the tag; nullopt, with
// the cause in `why`, when it does not fit the tag's datatype.
std::optional<SentValue> SparkplugCommandValue(const TagConfig &tag, const sparkplug::Payload::Metric &metric,
                                               std::string *why);

// The file the node's bdSeq is kept in, next to the command ledger.
std::string SparkplugStatePath(const GatewayConfig &config);

class SparkplugNode : public LineListener {
public:
    // A write a DCMD asks for; the answer goes to `answer`.
    using Writer = std::function<void(WriteRequest request, AnswerHook answer)>;
    // How long the births wait for the first scan of every station.
    static constexpr int64_t kBirthWaitMs = 5000;

    // Reads the bdSeq file (a bad one is said and counted from afresh).
    SparkplugNode(const GatewayConfig &config, MqttLink &mqtt, Writer writer);
    // Before the link starts: the will, the subscriptions, the session's
    // start and end.
    void Attach();
    // A message of the Sparkplug namespace: true when it was one (and it
    // was handled, or ignored as the rules say).
    bool Incoming(const IncomingMessage &message);
    // The devices and metrics of a new configuration (a reload): a live
    // session is born again with them, once the new metrics were read;
    // the same devices and metrics change nothing.
    void Define(const GatewayConfig &config);

    void OnReading(const Reading &reading) override;
    void OnReadingsDone(const LineConfig &line) override;
    void OnStationLost(const LineConfig &line, size_t station) override;
    void OnScan(const StationScan &scan) override;
    void OnStatus(const LineStatus &status) override;

    std::string NodeTopic(const std::string &type) const;
    std::string DeviceTopic(const std::string &type, const std::string &device) const;
    // For --check: the topics and every metric, one per line.
    static std::string Describe(const GatewayConfig &config);

private:
    struct Metric {
        TagConfig tag;
        uint64_t alias = 0;
        bool null = true;  // the last reading failed (or none yet)
        TagValue value;    // the last reading's
        uint64_t timestamp = 0;
        bool tried = false;  // read, well or not, since it was defined
        bool read = false;   // in a scan since the device last began to answer
        // What the hosts hold of it: its birth's value, or its last DDATA's.
        bool sentNull = true;
        TagValue sent;
    };
    struct Device {
        std::string id, line;
        int station = 0;
        std::vector<Metric> metrics;
        std::map<std::string, size_t> byName;
        bool alive = false;    // answered since it was last lost
        bool birthed = false;  // its DBIRTH went out in this session
        sparkplug::Payload pending;  // DDATA of the scan under way
        // A whole scan of it read since it began to answer: it can be born.
        bool Ready() const;
        // Its first scan is done (it answers and is ready, or it does not
        // answer): the births need not wait for it.
        bool Settled() const;
    };
    std::string NextWill();
    void WillSent();
    void Up();
    void Down();
    // Under mutex_: births wanted (a new session, a reload), sent once
    // every device is settled or kBirthWaitMs passed; no DATA until then.
    void WantBirth();
    void TryBirth();
    // Under mutex_: the NBIRTH and the DBIRTH of every ready device, now.
    void Birth();
    void BirthDevice(Device &device);
    bool Send(const std::string &topic, sparkplug::Payload &payload);
    void Lost();
    Metric *Find(const LineConfig &line, size_t station, size_t tag, Device **device);
    // Under mutex_: a reading into its metric, and into the device's DDATA
    // of the scan (or the history) when the hosts hold another value.
    void Take(const LineConfig &line, size_t station, size_t tag, const TagValue *value, int64_t readMs);
    // Under mutex_: the device's DDATA of the scan, when it has metrics.
    void SendPending(Device &device);
    void Command(const IncomingMessage &message, const std::string &device);
    void State(const IncomingMessage &message);

    MqttLink &mqtt_;
    Writer writer_;
    std::string group_, edge_, host_, statePath_;
    std::mutex mutex_;
    std::vector<Device> devices_;
    std::map<std::pair<std::string, int>, size_t> byStation_;
    std::map<std::string, size_t> byId_;
    uint64_t bdSeq_ = 0;      // of the last CONNECT sent
    bool haveBdSeq_ = false;  // read from the file, or a CONNECT sent
    uint64_t nextBdSeq_ = 0;  // of the next CONNECT's will
    bool keptNext_ = false;   // nextBdSeq_ is in the file
    uint64_t seq_ = 0;        // of the next message
    bool connected_ = false;  // the session is up (subscriptions acknowledged)
    bool live_ = false;       // the NBIRTH of this session went out
    bool everLive_ = false;   // a session was born before
    bool birthDue_ = false;   // births wanted, waiting for the first scans
    int64_t birthDeadline_ = 0;  // steady ms: they go by then whatever is settled
    // Retained commands are said at most once a minute, with how many
    // were ignored since.
    int64_t retainedSaidMs_ = 0;
    uint64_t retainedUnsaid_ = 0;
    void IgnoreRetained(const std::string &topic);
    // Readings of metrics born before, kept while no session is born
    // (the broker or the primary host away), for the next birth to send
    // after itself as historical DDATA; the oldest go first past kMostHistory.
    struct Past {
        std::string device, metric;
        TagConfig tag;
        bool null = true;
        TagValue value;
        uint64_t timestamp = 0;
    };
    static constexpr size_t kMostHistory = 10000;
    std::deque<Past> history_;
    bool historyOverflow_ = false;
    void SendHistory();
    bool hostOnline_ = false;
    std::map<std::string, uint64_t> hostTimestamps_;  // the last STATE timestamp, per broker
};

}  // namespace cnet::gateway::inline spb

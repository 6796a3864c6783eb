// The gateway's configuration: one TOML file with the broker, the lines,
// their stations and the tags to publish.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/plc_address.h"
#include "client/value_codec.h"
#include "gateway/core/result.h"
#include "host/line_settings.h"

namespace cnet::gateway::inline model {

// A configuration that cannot be used; the message names the file, line
// and column ("gw.toml:12:3: ...").
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TagType { kU16, kS16, kU32, kS32, kF32, kHex, kBool, kAscii };
std::string_view TagTypeName(TagType type);

struct TagConfig {
    std::string name;  // letters, digits, "_", "." and "-"
    client::PlcAddress address;
    TagType type = TagType::kU16;
    client::WordOrder wordOrder = client::WordOrder::kHighFirst;
    int length = 0;       // ascii: characters
    int scanMs = 1000;    // how often it is read
    double scale = 1.0;   // engineering value = raw * scale + offset
    double offset = 0.0;
    double deadband = 0.0;  // published on a change larger than this (numbers)
    bool writable = false;
    std::string unit;  // engineering unit, for the Sparkplug birth's properties; empty: none

    bool Scaled() const { return scale != 1.0 || offset != 0.0; }
    // Words the tag takes from its address (0 for contacts).
    int Words() const;

    bool operator==(const TagConfig &) const = default;
};

struct StationConfig {
    int number = 1;
    std::string deviceId;  // its Sparkplug device id; empty: LINE-NUMBER
    std::vector<TagConfig> tags;

    bool operator==(const StationConfig &) const = default;
};

struct LineConfig {
    std::string name;
    std::string port;
    host::LineSettings line;
    int timeoutMs = 500;
    int charTimeoutMs = 0;
    int retries = 3;
    int sendDelayMs = 0;
    int recoveryMs = -1;  // below 0: the timeout
    int turnaroundMs = 5;  // the PLC's, for the read planner's cost model
    host::Rs485Settings rs485;  // serial ports only
    bool echo = false;          // the adapter hears its own transmission
    std::string driverDocument = "{}";
    std::vector<StationConfig> stations;

    // Every setting alike: a reload keeps such a line's worker running.
    bool operator==(const LineConfig &) const = default;
};

// One broker: where it is, and whether it speaks TLS.
struct BrokerAddress {
    std::string uri;
    std::string host;
    int port = 1883;
    bool tls = false;
    bool operator==(const BrokerAddress &) const = default;
};

struct BrokerConfig {
    // [mqtt] uri, one or a list: the brokers in the order tried. uri, host,
    // port and tls below are the first of them.
    std::vector<BrokerAddress> addresses;
    std::string uri = "mqtt://127.0.0.1:1883";
    std::string host = "127.0.0.1";
    int port = 1883;
    bool tls = false;
    std::string clientId;  // default: cnetgw-NAME
    std::string username;
    std::string passwordFile;
    std::string caFile, certFile, keyFile;
    bool tlsInsecure = false;  // do not check the broker's certificate name (warned about)
    int qos = 1;
    std::string prefix = "cnet";
    int keepaliveSeconds = 30;

    // uri, host, port and tls from the first broker of the list.
    void UseFirst(const BrokerAddress &first);
    bool operator==(const BrokerConfig &) const = default;
};

struct SpoolConfig {
    std::string path;  // empty: no spool, samples are published directly
    int64_t maxBytes = int64_t{64} << 20;
    int64_t maxAgeS = 7 * 86400;

    bool operator==(const SpoolConfig &) const = default;
};

// The record of commands carried out, by their id, kept across restarts.
struct CommandsConfig {
    std::string path;  // empty: see GatewayConfig::CommandsPath()
    int64_t maxEntries = 10000;
    int64_t maxAgeS = 7 * 86400;

    bool operator==(const CommandsConfig &) const = default;
};

// The HTTP server: the status page, the JSON API and /metrics.
// The shortest token http.token_file may hold.
inline constexpr size_t kMinTokenLength = 16;

struct HttpConfig {
    std::string listen;     // "127.0.0.1:8080" or "[::1]:8080"; empty: no server
    std::string tokenFile;  // empty: the API is read-only
    std::string token;      // read from tokenFile when the file is loaded
    std::string tokenWarning;  // said at the start: the token file is readable by others
    bool operator==(const HttpConfig &) const = default;
};

// [recorder]: the flight recorder, the last frames of each line in memory,
// written to a capture file on SIGUSR1 and frozen around an anomaly.
struct RecorderConfig {
    int64_t frames = 4000;                      // per line; 0: no recorder
    int64_t maxBytes = int64_t{1024} << 10;     // per line: frame bytes and bookkeeping
    std::string dir;                            // empty: the working directory
    std::string anomalyDir;                     // empty: DIR/anomalies
    int64_t anomalyFiles = 100;                 // files kept there, the oldest removed
    int64_t anomalyMaxBytes = int64_t{64} << 20;  // and their total size
    int64_t afterFrames = 50;                   // a freeze takes this many frames after the anomaly
    int64_t afterMs = 2000;                     // or what comes this long after, whichever ends first
    int64_t minGapS = 10;                       // at most one freeze per line this often

    std::string AnomalyDir() const;
    bool operator==(const RecorderConfig &) const = default;
};

// [mqtt] payload = "sparkplug" (or ["json", "sparkplug"]): the gateway is
// a Sparkplug B edge node.
struct SparkplugConfig {
    bool enabled = false;
    std::string groupId;         // required when enabled
    std::string edgeNodeId;      // default: the gateway's name
    std::string primaryHostId;   // empty: no primary host application
    // Beside the JSON topics the session is an MQTT session of its own:
    // its client id (default: [mqtt] client_id with "-sparkplug") and its
    // brokers (empty: [mqtt]'s).
    std::string clientId;
    std::vector<BrokerAddress> addresses;
    bool operator==(const SparkplugConfig &) const = default;
};

// The Sparkplug device id of a station: its device_id, or LINE-NUMBER.
std::string SparkplugDeviceId(const LineConfig &line, const StationConfig &station);

struct GatewayConfig {
    std::string name = "gateway";
    HttpConfig http;
    RecorderConfig recorder;
    SpoolConfig spool;
    CommandsConfig commands;
    // Where the gateway's state goes when the file names no place for it:
    // $STATE_DIRECTORY (systemd's StateDirectory=), else the folder
    // "cnetgw-NAME.state" beside the configuration file; absolute. Empty
    // for a configuration that is not read from a file: the working
    // directory then.
    std::string stateDir;
    // The file of the command record: commands.path, the spool's file, or
    // "cnetgw-NAME.commands.db" in stateDir. The instance lock and the
    // samples' seq are kept beside it, so that they belong to the
    // configuration wherever cnetgw is started from.
    std::string CommandsPath() const;
    std::string metrics;  // "127.0.0.1:9108": Prometheus metrics there; empty: none
    int silentAfterScans = 3;      // failed scans before a station counts as silent
    int silentIntervalMs = 10000;  // how often a silent station is tried
    std::string driverPath;  // empty: the driver installed with cnetgw
    int heartbeatMs = 60000;
    bool groupMessages = false;
    // [mqtt] on_stop: on a clean stop each tag's retained value is
    // published again as "stale" (false) or cleared (true).
    bool clearOnStop = false;
    BrokerConfig broker;
    // The outputs: the gateway's own JSON topics ([mqtt] payload "json",
    // the default) and the Sparkplug B session, one or both.
    bool jsonTopics = true;
    SparkplugConfig sparkplug;
    // The broker settings of the Sparkplug session when it runs beside the
    // JSON topics: [mqtt]'s, with the session's own client id and brokers.
    BrokerConfig SparkplugBroker() const;
    std::vector<LineConfig> lines;
    // What the file gets away with but should not (a password file others
    // can read), for the program to say.
    std::vector<std::string> warnings;
    bool operator==(const GatewayConfig &) const = default;
};

// Reads and checks the file. Throws ConfigError.
GatewayConfig LoadConfig(const std::string &path);
// The same from text; `origin` names it in messages.
GatewayConfig ParseConfig(const std::string &text, const std::string &origin);

// "mqtt://host[:port]" or "mqtts://host[:port]"; else a failure saying so
// ("must be mqtt://HOST[:PORT] ...", for the key's name to go before it).
Result<BrokerAddress> ParseBrokerUri(const std::string &uri);

}  // namespace cnet::gateway::inline model

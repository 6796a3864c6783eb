// The gateway's own JSON topics over its MQTT link: each tag's retained
// value (PREFIX/GATEWAY/LINE/STATION/TAG), each line's status
// (.../LINE/status), a station's whole scan with group_messages
// (.../LINE/STATION), and the write commands that come on
// .../TAG/set, answered on .../set/result (or the MQTT 5 response topic).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/commands.h"
#include "gateway/core/config.h"
#include "gateway/line/line_events.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "gateway/outputs/mqtt/spool.h"

namespace cnet::gateway::inline json {

// Topics of the gateway: PREFIX/GATEWAY/...
struct Topics {
    std::string base;  // PREFIX/GATEWAY
    std::string Status() const { return base + "/status"; }
    std::string Line(const std::string &line) const { return base + "/" + line + "/status"; }
    std::string Station(const std::string &line, int station) const {
        return base + "/" + line + "/" + std::to_string(station);
    }
    std::string Tag(const std::string &line, int station, const std::string &tag) const {
        return Station(line, station) + "/" + tag;
    }
};

// The JSON topics of every line, published on `mqtt`; samples go through
// its spool when it has one.
class JsonTopics {
public:
    JsonTopics(const GatewayConfig &config, MqttLink &mqtt, Spool *spool);
    // The listener of one line's worker, by the configuration the worker
    // is made from (its group_messages); it lives as long as the worker.
    std::unique_ptr<LineListener> ForLine(const GatewayConfig &config, const LineConfig &line);

private:
    Topics topics_;
    MqttLink &mqtt_;
    Spool *spool_;
};

// The parts of a command topic under `base` (PREFIX/GATEWAY).
struct CommandTopic {
    std::string line;
    int station = 0;
    std::string tag;
};
// "BASE/LINE/STATION/TAG/set" to its parts; nullopt for any other topic.
std::optional<CommandTopic> SplitCommandTopic(std::string_view topic, std::string_view base);
// The subscription that brings the commands.
std::string CommandFilter(std::string_view base);

// A message of the command subscription, read: the request, or the
// refusal of a topic that names no station there can be.
struct MqttCommand {
    std::string resultTopic;  // TOPIC/result: answers go there without an MQTT 5 response topic
    std::optional<WriteRequest> request;
    std::optional<CommandAnswer> refusal;
};
// nullopt: not a command topic of this gateway.
std::optional<MqttCommand> ReadMqttCommand(const IncomingMessage &message, std::string_view base);

}  // namespace cnet::gateway::inline json

// The JSON topics as an output of the gateway: an MQTT session of their
// own (with the spool when there is one), a listener per line, and the
// `set` entry: command topics read into writes for the desk, answered on
// .../set/result or the MQTT 5 response topic.
#pragma once

#include <atomic>
#include <string>

#include "gateway/core/config.h"
#include "gateway/line/output.h"
#include "gateway/outputs/json/json_topics.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "gateway/outputs/mqtt/spool.h"

namespace cnet::gateway::inline json {

class JsonOutput : public Output {
public:
    // `spool`: where the samples wait for the broker (none: sent directly);
    // it outlives the output.
    JsonOutput(const GatewayConfig &config, Spool *spool, WriteEntry write);

    std::shared_ptr<LineListener> ForLine(const GatewayConfig &config, const LineConfig &line) override;
    void Start() override;
    // The spool given a few seconds to deliver what the lines sent last
    // (their stale values among them) while the broker is there, then the
    // link says "offline".
    void Stop() override;

    MqttLink &link() { return link_; }

private:
    std::string base_;  // PREFIX/GATEWAY
    Spool *spool_;
    WriteEntry write_;
    MqttLink link_;
    JsonTopics topics_;
    bool started_ = false;
    std::atomic<bool> stopping_{false};  // its own "offline" is not answered
};

}  // namespace cnet::gateway::inline json

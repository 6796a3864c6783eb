// The Sparkplug B edge node as an output of the gateway: an MQTT session
// of its own (its will, its client id, its brokers) beside the JSON
// topics, the gateway's one session without them; DCMD writes go to the
// desk, and a failure is said.
#pragma once

#include <memory>

#include "gateway/core/config.h"
#include "gateway/line/output.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "gateway/outputs/sparkplug/sparkplug_node.h"

namespace cnet::gateway::inline spb {

class SparkplugOutput : public Output {
public:
    SparkplugOutput(const GatewayConfig &config, WriteEntry write);

    // The node itself, for every line.
    std::shared_ptr<LineListener> ForLine(const GatewayConfig &config, const LineConfig &line) override;
    void Start() override;
    // The devices and metrics of the new configuration, born again.
    void Reloaded(const GatewayConfig &config) override;
    void Stop() override;

    MqttLink &link() { return link_; }

private:
    WriteEntry write_;
    MqttLink link_;
    SparkplugNode node_;
};

}  // namespace cnet::gateway::inline spb

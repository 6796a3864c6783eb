#include "gateway/outputs/sparkplug/sparkplug_output.h"

#include "gateway/core/log.h"

namespace cnet::gateway::inline spb {

SparkplugOutput::SparkplugOutput(const GatewayConfig &config, WriteEntry write)
    : write_(std::move(write)),
      // Beside the JSON topics the session is a client of its own; alone,
      // it is the gateway's session.
      link_(config.jsonTopics ? config.SparkplugBroker() : config.broker,
            config.broker.prefix + "/" + config.name + "/status"),
      // Sparkplug data is never replayed: a session's DATA belongs to its
      // birth, and the next birth carries the values of its moment.
      // A DCMD write takes the desk's path: the same checks, the same line
      // queue; the node says a failure, and the new value goes out as DDATA.
      node_(config, link_, [this](WriteRequest request, AnswerHook answer) { write_(request, std::move(answer)); }) {}

std::shared_ptr<LineListener> SparkplugOutput::ForLine(const GatewayConfig &, const LineConfig &) {
    // Not owned: the node outlives every worker.
    return std::shared_ptr<LineListener>(std::shared_ptr<void>(), &node_);
}

void SparkplugOutput::Start() {
    node_.Attach();
    link_.OnMessage([this](const IncomingMessage &message) { node_.Incoming(message); });
    link_.Start();
}

void SparkplugOutput::Reloaded(const GatewayConfig &config) { node_.Define(config); }

void SparkplugOutput::Stop() { link_.Stop(); }

}  // namespace cnet::gateway::inline spb

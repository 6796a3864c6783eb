#include "gateway/outputs/json/json_output.h"

#include <chrono>
#include <thread>

#include "gateway/core/log.h"

namespace cnet::gateway::inline json {
namespace {

// How long a clean stop waits for the spool to deliver what the lines
// published last while the broker is there.
constexpr auto kStopDrain = std::chrono::seconds(5);

}  // namespace

JsonOutput::JsonOutput(const GatewayConfig &config, Spool *spool, WriteEntry write)
    : base_(config.broker.prefix + "/" + config.name),
      spool_(spool),
      write_(std::move(write)),
      link_(config.broker, base_ + "/status"),
      topics_(config, link_, spool) {
    link_.UseSpool(spool_);
}

std::shared_ptr<LineListener> JsonOutput::ForLine(const GatewayConfig &config, const LineConfig &line) {
    return topics_.ForLine(config, line);
}

void JsonOutput::Start() {
    link_.Subscribe(CommandFilter(base_));
    // Its own status too: a broker that lost the gateway's connection late
    // (a cluster node that was frozen while the gateway moved to another)
    // says the will, offline, while the gateway is online on another node;
    // the gateway says online again.
    const std::string status = base_ + "/status";
    link_.Subscribe(status);
    link_.OnMessage([this, status](const IncomingMessage &message) {
        if (message.topic == status) {
            if (message.payload != "offline" || stopping_.load()) return;  // its own goodbye
            // A retained offline comes with the subscription, from the last
            // run or an earlier session, and is answered quietly.
            if (!message.retained) {
                Logf("the broker said %s offline while connected (a will from a lost connection): online again",
                     message.topic.c_str());
            }
            link_.Publish(message.topic, "online", true);
            return;
        }
        std::optional<MqttCommand> command = ReadMqttCommand(message, base_);
        if (!command) return;
        if (command->refusal) {
            link_.Respond(message, command->resultTopic, AnswerJson(*command->refusal));
            return;
        }
        write_(*command->request, [this, message, topic = command->resultTopic](const CommandAnswer &answer) {
            link_.Respond(message, topic, AnswerJson(answer));
        });
    });
    link_.Start();
    started_ = true;
}

void JsonOutput::Stop() {
    stopping_ = true;
    // What the lines published last goes out before "offline"; what cannot
    // go in time stays spooled.
    if (started_ && spool_ != nullptr) {
        spool_->Commit();
        const auto end = std::chrono::steady_clock::now() + kStopDrain;
        while (spool_->depth() > 0 && link_.connected() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (const int64_t left = spool_->depth(); left > 0) {
            Logf("%lld samples wait in the spool: they are sent after the next start", static_cast<long long>(left));
        }
    }
    link_.Stop();
}

}  // namespace cnet::gateway::inline json

// An MQTT command message taken as the gateway takes it, without a broker
// or a line: read by the JSON topics' command entry, then decided by the
// desk. What it came to: whether it was a command, its result topic, the
// answer given at once (as JSON) and the write queued for a line.
#pragma once

#include <optional>
#include <string>

#include "gateway/core/commands.h"
#include "gateway/outputs/json/json_topics.h"

namespace cnet::test {

struct MqttTake {
    bool command = false;
    std::string resultTopic;
    std::optional<std::string> answer;
    std::optional<size_t> line;  // queued for this line
    gateway::WriteCommand write;
};

inline MqttTake TakeMqttCommand(gateway::CommandDesk &desk, const gateway::IncomingMessage &message,
                                const std::string &base, gateway::AnswerHook hook = {}) {
    MqttTake take;
    std::optional<gateway::MqttCommand> command = gateway::ReadMqttCommand(message, base);
    if (!command) return take;
    take.command = true;
    take.resultTopic = command->resultTopic;
    if (command->refusal) {
        take.answer = gateway::AnswerJson(*command->refusal);
        return take;
    }
    gateway::Decision decision = desk.Take(*command->request, std::move(hook));
    if (decision.answer) take.answer = gateway::AnswerJson(*decision.answer);
    if (decision.how == gateway::Dispatched::kQueued) {
        take.line = decision.line;
        take.write = std::move(decision.write);
    }
    return take;
}

}  // namespace cnet::test

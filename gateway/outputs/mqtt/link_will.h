// The last will of a link's sessions: what the broker publishes when the
// gateway goes without a word, and what a clean stop says in its place.
// A link has one will source: the status topic's retained "offline", or
// a session protocol's own (Sparkplug's NDEATH, numbered per CONNECT).
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace cnet::gateway::inline mqtt {

struct Will {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retained = false;
};

class WillSource {
public:
    virtual ~WillSource() = default;
    // The will of the next CONNECT, asked for before each attempt.
    virtual Will ForAttempt() = 0;
    // That attempt's CONNECT went out on a connected socket: a will the
    // broker may now hold (and a number it carries is used).
    virtual void Sent() {}
};

// The status topic's "offline", retained, at the link's QoS.
class StatusWill final : public WillSource {
public:
    StatusWill(std::string statusTopic, int qos) : will_{std::move(statusTopic), "offline", qos, true} {}
    Will ForAttempt() override { return will_; }

private:
    Will will_;
};

// A session protocol's will (QoS 1, not retained): its payload made for
// each attempt by `next`, which gives the same one until `sent` is told
// that its CONNECT went out.
class SessionWill final : public WillSource {
public:
    SessionWill(std::string topic, std::function<std::string()> next, std::function<void()> sent)
        : topic_(std::move(topic)), next_(std::move(next)), sent_(std::move(sent)) {}
    Will ForAttempt() override { return {topic_, next_(), 1, false}; }
    void Sent() override {
        if (sent_) sent_();
    }

private:
    std::string topic_;
    std::function<std::string()> next_;
    std::function<void()> sent_;
};

}  // namespace cnet::gateway::inline mqtt

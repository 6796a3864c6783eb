// What the outputs hand a link, kept while it has no connection: the last
// value of every retained topic (published again on every connection) and
// the messages that are not retained, a bounded number, sent once the
// connection is up. Nothing is handed to the library before the broker
// accepted the connection.
//
// One mutex guards all of it and whether the connection is up, so that a
// message published while the connection comes up is either kept and sent
// then, or sent after, never both.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gateway/outputs/mqtt/mqtt_transport.h"
#include "gateway/outputs/mqtt/spool.h"

namespace cnet::gateway::inline mqtt {

// A retained sample, its topic kept by the caller.
struct RetainedSample {
    const std::string *topic;
    std::string payload;
};

class Outbox {
public:
    Outbox(MqttTransport &transport, int qos) : transport_(transport), qos_(qos) {}

    // Thread-safe, all of them.
    // Retained messages are remembered and published again after a
    // reconnect; while offline only the last of each is kept.
    void Publish(const std::string &topic, const std::string &payload, bool retained);
    // Retained samples, under one hold of the lock.
    void PublishRetained(const std::vector<RetainedSample> &samples);
    // A retained value that goes out through the spool: remembered, and
    // published again from here only once the spool holds none of its
    // topic (the spool's come in order).
    void KeepSpooled(const std::string &topic, const std::string &payload);
    // Not retained, with correlation data (MQTT 5), kept for the
    // connection when there is none.
    void Send(const std::string &topic, const std::string &payload, std::vector<uint8_t> correlationData);
    // Sent now when up and open to live messages; false (and nothing kept)
    // otherwise.
    bool PublishLive(const std::string &topic, const std::string &payload, int qos);
    // No live message goes out until the next connection is up (the session
    // is leaving).
    void CloseLive();

    // The connection is up: `first` is published first, then, with
    // `republish`, every retained value (less those `spool` still holds)
    // and what was kept.
    void Up(bool republish, const std::function<void()> &first, Spool *spool);
    void Down();
    bool up() const { return up_.load(); }

private:
    struct Outgoing {
        std::string topic;
        std::string payload;
        std::vector<uint8_t> correlationData;
    };
    // Under mutex_.
    void Hold(Outgoing message);

    MqttTransport &transport_;
    const int qos_;
    std::mutex mutex_;
    std::atomic<bool> up_{false};  // written under mutex_
    bool liveClosed_ = false;
    std::map<std::string, std::string> retained_;
    std::set<std::string> spooledTopics_;  // their last value is in the spool
    std::deque<Outgoing> held_;            // not retained, waiting for the connection
    bool heldOverflow_ = false;            // some were dropped in this outage (said once)
};

}  // namespace cnet::gateway::inline mqtt

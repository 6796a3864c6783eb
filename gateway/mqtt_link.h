// The gateway's connection to its MQTT broker (libmosquitto): MQTT 5 with
// 3.1.1 as fallback, a retained "offline" last will, reconnection with
// backoff for ever, and every retained topic published again after each
// reconnect.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/spool.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace cnet::gateway {

// A message that arrived on a subscribed topic.
struct IncomingMessage {
    std::string topic;
    std::string payload;
    std::string responseTopic;             // MQTT 5, or empty
    std::vector<uint8_t> correlationData;  // MQTT 5, or empty
    bool retained = false;                 // a retained message: an old command
};

class MqttLink {
public:
    using Handler = std::function<void(const IncomingMessage &message)>;

    // Throws std::runtime_error when the client cannot be set up (a TLS
    // file or the password file cannot be read).
    MqttLink(const BrokerConfig &broker, std::string statusTopic);
    ~MqttLink();  // publishes "offline" and disconnects
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    // Subscriptions made on every connect.
    void Subscribe(const std::string &filter) { filters_.push_back(filter); }
    void OnMessage(Handler handler) { handler_ = std::move(handler); }
    // Starts connecting in the background; reconnects for ever.
    void Start();

    // Thread-safe. Retained messages are remembered and published again
    // after a reconnect; while offline only the last of each is kept.
    void Publish(const std::string &topic, const std::string &payload, bool retained);
    // Samples go through the spool when there is one: stored first, sent
    // in order with QoS 1, removed when the broker acknowledged them.
    void UseSpool(Spool *spool) { spool_ = spool; }
    void PublishSample(const std::string &topic, const std::string &payload, bool retained);
    // Samples sent and acknowledged since the start.
    uint64_t delivered() const { return delivered_; }
    // The answer to a command: to its response topic with its correlation
    // data (MQTT 5), else to `fallbackTopic`.
    void Respond(const IncomingMessage &to, const std::string &fallbackTopic, const std::string &payload);

    bool connected() const { return connected_; }
    int protocolVersion() const { return protocol_; }

private:
    static void OnConnect(struct mosquitto *, void *self, int rc, int flags, const mosquitto_property *props);
    static void OnDisconnect(struct mosquitto *, void *self, int rc, const mosquitto_property *props);
    static void OnMessageArrived(struct mosquitto *, void *self, const struct mosquitto_message *message,
                                 const mosquitto_property *props);
    static void OnPublished(struct mosquitto *, void *self, int mid, int rc, const mosquitto_property *props);
    void SetWill();
    void Pump();

    BrokerConfig broker_;
    std::string statusTopic_;
    struct mosquitto *client_ = nullptr;
    std::vector<std::string> filters_;
    Handler handler_;
    std::mutex mutex_;
    std::map<std::string, std::string> retained_;
    std::set<std::string> spooledTopics_;  // their last value is in the spool, not republished here
    bool connected_ = false;
    int protocol_ = 5;

    // Delivery of spooled samples.
    Spool *spool_ = nullptr;
    std::thread pump_;
    std::thread connector_;
    std::mutex pumpMutex_;
    std::condition_variable pumpWake_;
    bool stopping_ = false;
    int64_t lastSent_ = 0;            // id of the last sample handed to the library
    std::map<int, int64_t> inFlight_;  // message id to sample id, until acknowledged
    uint64_t delivered_ = 0;
};

}  // namespace cnet::gateway

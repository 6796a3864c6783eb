// The gateway's connection to its MQTT broker (libmosquitto): MQTT 5 with
// 3.1.1 as fallback, a retained "offline" last will, reconnection with
// backoff for ever, and every retained topic published again after each
// reconnect.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/config.h"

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
    void SetWill();

    BrokerConfig broker_;
    std::string statusTopic_;
    struct mosquitto *client_ = nullptr;
    std::vector<std::string> filters_;
    Handler handler_;
    std::mutex mutex_;
    std::map<std::string, std::string> retained_;
    bool connected_ = false;
    int protocol_ = 5;
};

}  // namespace cnet::gateway

// One MQTT client over libmosquitto: the credentials and TLS, MQTT 5 with
// 3.1.1 as fallback, the will set for each CONNECT, and why an attempt or
// a session ended, in words. It knows nothing of brokers to choose from,
// of what is published or of the spool: it connects where it is told,
// runs the library's loop when it is asked to, and reports what the
// library says to its Events.
//
// Connect, Loop, Drop and Goodbye are the network thread's (the library's
// callbacks, and so the Events, come on that thread too); publishing,
// subscribing and protocol() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/outputs/mqtt/link_will.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace cnet::gateway::inline mqtt {

// A message that arrived on a subscribed topic.
struct IncomingMessage {
    std::string topic;
    std::string payload;
    std::string responseTopic;             // MQTT 5, or empty
    std::vector<uint8_t> correlationData;  // MQTT 5, or empty
    bool retained = false;                 // a retained message: an old command
};

class MqttTransport {
public:
    // What came from the broker, on the network thread.
    class Events {
    public:
        // The broker accepted the connection; `receiveMaximum` is what it
        // takes in flight (MQTT 5; 0 with 3.1.1).
        virtual void Accepted(unsigned receiveMaximum) = 0;
        virtual void Arrived(const IncomingMessage &message) = 0;
        // A QoS 1 message acknowledged, or a QoS 0 one written.
        virtual void Published(int mid) = 0;
        virtual void Subscribed(int mid) = 0;
        virtual void Unsubscribed(int mid) = 0;
        virtual void Disconnected() = 0;

    protected:
        ~Events() = default;
    };

    // Throws std::runtime_error when the client cannot be set up (a TLS
    // file or the password file cannot be read).
    MqttTransport(const BrokerConfig &broker, Events &events);
    ~MqttTransport();
    MqttTransport(const MqttTransport &) = delete;
    MqttTransport &operator=(const MqttTransport &) = delete;

    // 5, or 4 for 3.1.1 once a broker refused MQTT 5.
    int protocol() const { return protocol_.load(); }
    // The next broker may speak MQTT 5 where the last one did not.
    void SpeakMqtt5();

    // The will of the next CONNECT (kept for a protocol change, and said
    // by Goodbye).
    void SetWill(Will will);

    // One attempt: the TCP connection, made here and blocking so that its
    // failure comes back with its errno (the library's non-blocking TLS
    // connect loses a refusal and never gives up), and the CONNECT queued.
    // The TLS handshake and the CONNECT then go out in Loop.
    bool Connect(const BrokerAddress &address, int keepaliveSeconds);
    // Runs the library for at most `ms`: false once the connection ended.
    bool Loop(int ms);
    // The CONNECT of this attempt went out on the connected socket.
    bool ConnectSent();
    // This attempt was refused for MQTT 5 only: the same broker again, at
    // once, in 3.1.1.
    bool fellBack() const { return fellBack_; }
    // Why this attempt or its session ended from here on, in place of what
    // the library says (with what it said of errors, when `withLibrary`).
    void SetCause(const std::string &cause, bool withLibrary = false);
    // The broker refused this attempt (or a cause was set).
    bool refused() const { return !refusal_.empty(); }
    // The cause of the end, in words (the refusal, the errno, the library's
    // own messages).
    std::string Cause(const BrokerAddress &address) const;

    // Ends the connection without a DISCONNECT: a broker that hears again
    // (a frozen one, going on) sends the will.
    void Drop();
    // A clean goodbye: the broker does not send the will then, so its
    // message is published here (waiting for its acknowledgement at QoS 1,
    // bounded), then the disconnect; with `withWill` and MQTT 5, a
    // disconnect that asks for the will as well.
    void Goodbye(bool withWill);

    // Thread-safe; the library's result code.
    int Publish(const std::string &topic, const std::string &payload, int qos, bool retained, int *mid = nullptr);
    int PublishCorrelated(const std::string &topic, const std::string &payload, int qos,
                          const std::vector<uint8_t> &correlationData);
    // MQTT 5: retain-as-published, so that a retained command keeps its
    // flag also when it is published while subscribed (the broker clears it
    // otherwise). 3.1.1 knows no such option.
    int Subscribe(const std::string &filter, int *mid);
    int Unsubscribe(const std::string &filter, int *mid);

private:
    static void OnConnect(struct mosquitto *, void *self, int rc, int flags, const mosquitto_property *props);
    static void OnDisconnect(struct mosquitto *, void *self, int rc, const mosquitto_property *props);
    static void OnMessage(struct mosquitto *, void *self, const struct mosquitto_message *message,
                          const mosquitto_property *props);
    static void OnPublished(struct mosquitto *, void *self, int mid, int rc, const mosquitto_property *props);
    static void OnSubscribed(struct mosquitto *, void *self, int mid, int count, const int *granted,
                             const mosquitto_property *props);
    static void OnUnsubscribed(struct mosquitto *, void *self, int mid, const mosquitto_property *props);
    static void OnLog(struct mosquitto *, void *self, int level, const char *text);
    void ApplyWill();

    Events &events_;
    struct mosquitto *client_ = nullptr;
    std::atomic<int> protocol_{5};
    Will will_;
    bool haveWill_ = false;
    // The attempt under way (network thread).
    int rc_ = 0;
    int errno_ = 0;
    std::string refusal_;
    bool fellBack_ = false;
    std::atomic<int> goodbyeMid_{0};  // the goodbye at QoS 1, until acknowledged
    std::atomic<bool> goodbyeAcknowledged_{false};
    // What the library said of errors in this attempt: its log may come
    // from any thread that calls it.
    mutable std::mutex logMutex_;
    std::string libraryError_;
};

}  // namespace cnet::gateway::inline mqtt

// The gateway's connection to its MQTT broker (libmosquitto): MQTT 5 with
// 3.1.1 as fallback, a retained "offline" last will, reconnection with
// backoff for ever, and every retained topic published again after each
// reconnect. With a list of brokers, one that cannot be reached gives way
// to the next, in turn.
//
// One network thread of the link's own runs the library's loop: it
// connects (TLS handshake included), reads and writes, and on any failure
// tries again with backoff. Nothing is handed to the library before the
// broker accepted the connection: until then messages wait here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/outputs/mqtt/spool.h"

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

// A session protocol over the link (Sparkplug B): its own will, made
// afresh before every CONNECT, and word of each session's start and end.
struct SessionHooks {
    std::string willTopic;
    // The will's payload for the next CONNECT, asked for before each.
    std::function<std::string()> nextWill;
    // The broker accepted the connection and acknowledged every
    // subscription (network thread).
    std::function<void()> up;
    // The session ended, before any reconnect (network thread).
    std::function<void()> down;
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
    // Before Start: the will is the session's (QoS 1, not retained) and
    // stands for the status topic's "offline", also on a clean stop; the
    // status topic gets no "online" and no retained topic is published
    // again after a reconnect.
    void UseSession(SessionHooks hooks) { hooks_ = std::move(hooks); }
    // Thread-safe: sent now at `qos`, not retained, when connected; false
    // (and nothing kept for later) otherwise.
    bool PublishLive(const std::string &topic, const std::string &payload, int qos);
    // Thread-safe: the session's will goes out as a clean goodbye, the
    // link disconnects and tries the next broker (the next, or this one
    // again when alone). `why` is said on stderr.
    void Leave(const std::string &why);
    // Starts connecting in the background; reconnects for ever.
    void Start();
    // Publishes "offline", disconnects and ends the link's threads: no
    // message is handled after it returns. The destructor does it too.
    void Stop();

    // Thread-safe. Retained messages are remembered and published again
    // after a reconnect; while offline only the last of each is kept.
    void Publish(const std::string &topic, const std::string &payload, bool retained);
    // Samples go through the spool when there is one: stored first, sent
    // in order with QoS 1, removed when the broker acknowledged them.
    void UseSpool(Spool *spool) {
        spool_ = spool;
        // The spool commits in batches: the pump looks again after each.
        if (spool_ != nullptr) spool_->OnCommit([this] {
            { std::lock_guard lock(pumpMutex_); }
            pumpWake_.notify_all();
        });
    }
    void PublishSample(const std::string &topic, const std::string &payload, bool retained);
    // Retained samples read at once, as PublishSample each, under one
    // hold of the link's lock: the lines do not queue for it per value.
    struct Sample {
        const std::string *topic;
        std::string payload;
    };
    void PublishSamples(const std::vector<Sample> &samples);
    // Samples sent and acknowledged since the start.
    uint64_t delivered() const { return delivered_; }
    // The answer to a command: to its response topic with its correlation
    // data (MQTT 5), else to `fallbackTopic`.
    void Respond(const IncomingMessage &to, const std::string &fallbackTopic, const std::string &payload);

    bool connected() const { return connected_.load(); }
    // The broker connected to, or being tried.
    std::string currentUri() const {
        std::lock_guard lock(uriMutex_);
        return brokers_[current_].uri;
    }
    // Every broker of the list, in the order tried.
    std::vector<std::string> uris() const {
        std::vector<std::string> all;
        for (const BrokerAddress &b : brokers_) all.push_back(b.uri);
        return all;
    }
    int protocolVersion() const { return protocol_; }

private:
    static void OnConnect(struct mosquitto *, void *self, int rc, int flags, const mosquitto_property *props);
    static void OnDisconnect(struct mosquitto *, void *self, int rc, const mosquitto_property *props);
    static void OnMessageArrived(struct mosquitto *, void *self, const struct mosquitto_message *message,
                                 const mosquitto_property *props);
    static void OnPublished(struct mosquitto *, void *self, int mid, int rc, const mosquitto_property *props);
    static void OnSubscribed(struct mosquitto *, void *self, int mid, int count, const int *granted,
                             const mosquitto_property *props);
    static void OnLog(struct mosquitto *, void *self, int level, const char *text);
    // A session protocol's link: its will is the session's.
    bool Session() const { return static_cast<bool>(hooks_.nextWill); }
    // The will of the next CONNECT, which a clean stop says as its goodbye:
    // the session's (QoS 1, not retained) or the status topic's retained
    // "offline".
    struct Will {
        const std::string &topic;
        std::string_view payload;
        int qos;
        bool retained;
    };
    Will CurrentWill() const;
    void SetWill();
    void Pump();
    void Network();
    // One connection attempt and, when it succeeds, the session until it
    // ends; the cause of the end in words, or empty when stopping.
    std::string Session(bool &wasUp);
    void SayGoodbye();
    void Report(const std::string &cause, bool wasUp);
    // The current broker cannot be reached: the next one is tried.
    void NextBroker(const std::string &cause);
    // A message for later, while not connected (under mutex_).
    struct Outgoing {
        std::string topic;
        std::string payload;
        std::vector<uint8_t> correlationData;
    };
    void Hold(Outgoing message);
    void Send(const Outgoing &message);

    BrokerConfig broker_;
    std::vector<BrokerAddress> brokers_;  // at least one
    size_t current_ = 0;                  // changed by the network thread, under uriMutex_
    mutable std::mutex uriMutex_;
    std::string statusTopic_;
    struct mosquitto *client_ = nullptr;
    std::vector<std::string> filters_;
    Handler handler_;
    SessionHooks hooks_;
    std::string willPayload_;   // network thread
    std::set<int> subscribing_;  // subscriptions not yet acknowledged (network thread)
    std::atomic<bool> leave_{false};
    std::string leaveCause_;  // under causeMutex_
    std::mutex mutex_;
    std::map<std::string, std::string> retained_;
    std::set<std::string> spooledTopics_;  // their last value is in the spool, not republished here
    std::deque<Outgoing> held_;            // not retained, waiting for the connection
    bool heldOverflow_ = false;            // some were dropped in this outage (said once)
    std::atomic<bool> connected_{false};   // the broker accepted the connection (CONNACK)
    int protocol_ = 5;

    // Why the last attempt failed, as the library and the broker said it
    // (under causeMutex_).
    std::mutex causeMutex_;
    std::string libraryError_;
    std::string refusal_;
    bool retryAtOnce_ = false;  // a protocol fallback: no backoff
    std::atomic<int> goodbyeMid_{0};  // "offline" when stopping, until acknowledged
    std::atomic<bool> goodbyeAcknowledged_{false};
    std::string lastReported_;  // the cause said last (network thread): each is said once
    // The failures said since the last connection, by broker and cause
    // (network thread): a broker that stays away, alone or in a round of
    // brokers, is said once per cause, however often it is tried.
    std::set<std::pair<std::string, std::string>> said_;

    // Delivery of spooled samples.
    Spool *spool_ = nullptr;
    std::thread pump_;
    std::thread network_;
    std::mutex pumpMutex_;
    std::condition_variable pumpWake_;
    std::atomic<bool> stopping_{false};
    int64_t lastSent_ = 0;            // id of the last sample handed to the library
    uint64_t session_ = 0;            // counts the resets of lastSent_ and inFlight_
    // Message id and sample id, in the order sent, until acknowledged.
    std::deque<std::pair<int, int64_t>> inFlight_;
    // Samples in flight at most: the broker's receive maximum, bounded.
    size_t window_ = 64;
    uint64_t delivered_ = 0;
};

}  // namespace cnet::gateway::inline mqtt

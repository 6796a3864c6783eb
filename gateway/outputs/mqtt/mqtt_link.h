// The gateway's link to its MQTT brokers: what the outputs publish and
// receive, kept across outages. A retained "offline" last will (or a
// session protocol's own), reconnection with backoff for ever, and every
// retained topic published again after each reconnect; with a list of
// brokers, one that cannot be reached, or that stops answering, gives way
// to the next.
//
// The link puts together parts of one concern each: the MQTT client over
// libmosquitto (MqttTransport: credentials, TLS, the MQTT 5 to 3.1.1
// fallback), the choice of broker and the backoff (BrokerChooser), the
// watch on a broker that froze (Liveness), the will (WillSource), what
// waits for a connection (Outbox) and the delivery of spooled samples
// (SpoolPump). The link itself runs the session: it connects where the
// chooser says, with the will of the attempt, and tells each part of the
// session's start and end.
//
// Threads: a network thread of the link's own connects, runs the
// library's loop and every callback; the spool pump has its own. Each
// part that other threads call has one mutex of its own; the link's
// guards the requests to stop and to leave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/outputs/mqtt/broker_chooser.h"
#include "gateway/outputs/mqtt/link_will.h"
#include "gateway/outputs/mqtt/liveness.h"
#include "gateway/outputs/mqtt/mqtt_transport.h"
#include "gateway/outputs/mqtt/outbox.h"
#include "gateway/outputs/mqtt/spool.h"
#include "gateway/outputs/mqtt/spool_pump.h"

namespace cnet::gateway::inline mqtt {

// A session protocol over the link (Sparkplug B): its own will, and word
// of each session's start and end.
struct SessionHooks {
    std::string willTopic;
    // The will's payload for the next CONNECT, asked for before each
    // attempt: the same until willSent says that one went out.
    std::function<std::string()> nextWill;
    // The CONNECT with the last will made went out on a connected socket
    // (network thread). An attempt that ends before (refused, unreachable)
    // is not told.
    std::function<void()> willSent;
    // The broker accepted the connection and acknowledged every
    // subscription (network thread).
    std::function<void()> up;
    // The session ended, before any reconnect (network thread).
    std::function<void()> down;
};

class MqttLink final : private MqttTransport::Events {
public:
    using Handler = std::function<void(const IncomingMessage &message)>;

    // Throws std::runtime_error when the client cannot be set up (a TLS
    // file or the password file cannot be read).
    MqttLink(const BrokerConfig &broker, std::string statusTopic);
    ~MqttLink();  // publishes "offline" and disconnects
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    // Before Start. Subscriptions made on every connect.
    void Subscribe(const std::string &filter) { filters_.push_back(filter); }
    void OnMessage(Handler handler) { handler_ = std::move(handler); }
    // Before Start: the will is the session's (QoS 1, not retained) and
    // stands for the status topic's "offline", also on a clean stop; the
    // status topic gets no "online" and no retained topic is published
    // again after a reconnect.
    void UseSession(SessionHooks hooks);
    // Before Start. Samples go through the spool when there is one: stored
    // first, sent in order with QoS 1, removed when the broker acknowledged
    // them.
    void UseSpool(Spool *spool);

    // Starts connecting in the background; reconnects for ever.
    void Start();
    // Publishes "offline", disconnects and ends the link's threads: no
    // message is handled after it returns. The destructor does it too.
    void Stop();

    // Thread-safe: sent now at `qos`, not retained, when connected; false
    // (and nothing kept for later) otherwise.
    bool PublishLive(const std::string &topic, const std::string &payload, int qos);
    // Thread-safe: the session's will goes out as a clean goodbye, the
    // link disconnects and tries the next broker (the next, or this one
    // again when alone). `why` is said on stderr.
    void Leave(const std::string &why);
    // Thread-safe. Retained messages are remembered and published again
    // after a reconnect; while offline only the last of each is kept.
    void Publish(const std::string &topic, const std::string &payload, bool retained);
    void PublishSample(const std::string &topic, const std::string &payload, bool retained);
    // Retained samples read at once, as PublishSample each, under one
    // hold of the outbox's lock: the lines do not queue for it per value.
    using Sample = RetainedSample;
    void PublishSamples(const std::vector<Sample> &samples);
    // The answer to a command: to its response topic with its correlation
    // data (MQTT 5), else to `fallbackTopic`.
    void Respond(const IncomingMessage &to, const std::string &fallbackTopic, const std::string &payload);

    // Samples sent and acknowledged since the start.
    uint64_t delivered() const { return pump_ ? pump_->delivered() : 0; }
    bool connected() const { return outbox_.up(); }
    // The broker connected to, or being tried.
    std::string currentUri() const { return chooser_.currentUri(); }
    // Every broker of the list, in the order tried.
    std::vector<std::string> uris() const { return chooser_.uris(); }
    int protocolVersion() const { return transport_.protocol(); }

private:
    // MqttTransport::Events, on the network thread.
    void Accepted(unsigned receiveMaximum) override;
    void Arrived(const IncomingMessage &message) override;
    void Published(int mid) override;
    void Subscribed(int mid) override;
    void Unsubscribed(int mid) override;
    void Disconnected() override;

    // How an attempt and its session ended.
    struct Ending {
        BrokerChooser::End end = BrokerChooser::End::kFailed;
        bool wasUp = false;
        bool stopping = false;
        std::string cause;
    };
    void Network();
    // One connection attempt and, when it succeeds, the session until it
    // ends.
    Ending Attempt();
    // The attempt's CONNECT went out: its will counts from now on.
    void ConnectSent();
    // The session is over: nothing is handed to the library until the
    // next is up.
    void Down();

    BrokerConfig broker_;
    std::string statusTopic_;
    MqttTransport transport_;
    Outbox outbox_;
    BrokerChooser chooser_;
    std::unique_ptr<WillSource> will_;
    std::vector<std::string> filters_;
    Handler handler_;
    // A session protocol's (UseSession): none when it is the status topic's.
    std::function<void()> up_;
    std::function<void()> down_;
    bool session_ = false;
    Spool *spool_ = nullptr;
    std::unique_ptr<SpoolPump> pump_;
    std::thread network_;

    // The network thread's alone.
    Liveness liveness_;
    std::set<int> subscribing_;  // subscriptions not yet acknowledged
    int probeMid_ = 0;
    // A broker left for its silence (frozen, cut off) says the will of the
    // connection it lost whenever it comes back, and in a cluster that
    // "offline" reaches every node while the gateway is online on another:
    // until restateUntil_, "online" is said again every keepalive.
    std::chrono::steady_clock::time_point restateUntil_{};
    std::chrono::steady_clock::time_point nextRestate_{};
    bool connectSent_ = false;
    bool accepted_ = false;  // this attempt's connection was accepted

    // The requests to stop or leave.
    std::mutex mutex_;
    std::condition_variable wake_;  // a stop, for the network thread's waits
    bool stopping_ = false;
    bool leave_ = false;
    std::string leaveCause_;
};

}  // namespace cnet::gateway::inline mqtt

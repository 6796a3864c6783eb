#include "gateway/outputs/mqtt/mqtt_link.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>

#include "gateway/core/log.h"

namespace cnet::gateway::inline mqtt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kOnline[] = "online";
// How long "online" is said again after a broker was left for its silence.
constexpr auto kRestateFor = std::chrono::hours(1);
// Spooled samples in flight at most: as many as the broker's receive
// maximum (MQTT 5) allows, up to kMostInFlight; 3.1.1 has no such figure.
constexpr size_t kMostInFlight = 1000;
constexpr size_t kWindow311 = 64;

std::string Seconds(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace

MqttLink::MqttLink(const BrokerConfig &broker, std::string statusTopic)
    : broker_(broker),
      statusTopic_(std::move(statusTopic)),
      transport_(broker_, *this),
      outbox_(transport_, broker_.qos),
      chooser_(broker_),
      will_(std::make_unique<StatusWill>(statusTopic_, broker_.qos)),
      liveness_(std::chrono::seconds(broker_.keepaliveSeconds)) {}

MqttLink::~MqttLink() { Stop(); }

void MqttLink::UseSession(SessionHooks hooks) {
    session_ = true;
    up_ = std::move(hooks.up);
    down_ = std::move(hooks.down);
    will_ = std::make_unique<SessionWill>(std::move(hooks.willTopic), std::move(hooks.nextWill),
                                          std::move(hooks.willSent));
}

void MqttLink::UseSpool(Spool *spool) {
    spool_ = spool;
    pump_.reset();
    if (spool_ == nullptr) return;
    pump_ = std::make_unique<SpoolPump>(*spool_, [this](const SpooledSample &sample, int &mid) {
        return transport_.Publish(sample.topic, sample.payload, 1, sample.retained, &mid) == MOSQ_ERR_SUCCESS;
    });
}

void MqttLink::Start() {
    network_ = std::thread([this] { Network(); });
    if (pump_) pump_->Start();
}

void MqttLink::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The network thread says goodbye ("offline", then a clean disconnect)
    // when it was connected.
    if (network_.joinable()) network_.join();
    if (pump_) pump_->Stop();
}

// Connects, runs the session, and after any failure (refused, TLS, the
// broker away, gone or frozen) tries again where and when the chooser
// says, for ever.
void MqttLink::Network() {
    for (;;) {
        const Ending ending = Attempt();
        if (ending.stopping) return;
        const BrokerChooser::Next next = chooser_.After(ending.end, ending.wasUp, ending.cause);
        if (next.moved) transport_.SpeakMqtt5();
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, next.wait, [this] { return stopping_; })) return;
    }
}

MqttLink::Ending MqttLink::Attempt() {
    Ending ending;
    // Every attempt has its will made afresh; a session protocol's counts
    // only once its CONNECT went out (ConnectSent).
    transport_.SetWill(will_->ForAttempt());
    {
        std::lock_guard lock(mutex_);
        leave_ = false;
    }
    connectSent_ = false;
    accepted_ = false;
    const BrokerAddress target = chooser_.current();
    const int answerWithin = std::max(broker_.keepaliveSeconds, 5);
    bool left = false;
    if (transport_.Connect(target, broker_.keepaliveSeconds)) {
        const Clock::time_point answerBy = Clock::now() + std::chrono::seconds(answerWithin);
        for (;;) {
            std::string leaveCause;
            {
                std::lock_guard lock(mutex_);
                ending.stopping = stopping_;
                left = leave_;
                leaveCause = leaveCause_;
            }
            if (ending.stopping) {
                if (outbox_.up()) transport_.Goodbye(session_);
                outbox_.Down();
                return ending;
            }
            if (left) {
                if (outbox_.up()) transport_.Goodbye(session_);
                transport_.SetCause(leaveCause);
                ending.end = BrokerChooser::End::kLeft;
                break;
            }
            if (!transport_.Loop(200)) {
                ending.end = accepted_ ? BrokerChooser::End::kLost : BrokerChooser::End::kFailed;
                break;
            }
            if (!connectSent_ && transport_.ConnectSent()) ConnectSent();
            const Clock::time_point now = Clock::now();
            if (!accepted_) {
                if (now < answerBy) continue;
                if (!transport_.refused()) {
                    transport_.SetCause("no answer from the broker in " + std::to_string(answerWithin) + " s", true);
                }
                ending.end = BrokerChooser::End::kFailed;
                break;
            }
            if (!outbox_.up()) continue;  // accepted and lost: the loop says so next
            if (!session_ && now < restateUntil_ && now >= nextRestate_) {
                transport_.Publish(statusTopic_, kOnline, broker_.qos, true);
                nextRestate_ = now + std::chrono::seconds(std::max(broker_.keepaliveSeconds, 1));
            }
            const Liveness::Step step = liveness_.Check(now);
            if (step == Liveness::Step::kProbe) {
                // Any answer will do: an unsubscribe from a filter the link
                // never subscribed to costs the broker nothing.
                transport_.Unsubscribe(statusTopic_ + "/liveness", &probeMid_);
            } else if (step == Liveness::Step::kSilent) {
                transport_.SetCause("nothing heard from the broker in " + Seconds(liveness_.silentAfter()) + " s");
                transport_.Drop();
                ending.end = BrokerChooser::End::kSilent;
                restateUntil_ = now + kRestateFor;
                nextRestate_ = now + std::chrono::seconds(std::max(broker_.keepaliveSeconds, 1));
                break;
            }
        }
    }
    if (transport_.fellBack() && !left) ending.end = BrokerChooser::End::kFallback;
    ending.wasUp = accepted_;
    Down();
    if (down_) down_();
    ending.cause = transport_.Cause(target);
    return ending;
}

void MqttLink::ConnectSent() {
    if (connectSent_) return;
    connectSent_ = true;
    will_->Sent();
}

void MqttLink::Down() {
    outbox_.Down();
    // What was not acknowledged is sent again, in order, after the reconnect.
    if (pump_) pump_->Down();
}

void MqttLink::Accepted(unsigned receiveMaximum) {
    accepted_ = true;
    ConnectSent();  // its acceptance came: it went out
    liveness_.Heard(Clock::now());
    chooser_.Connected(transport_.protocol() == 5 ? "5" : "3.1.1");
    const size_t window = receiveMaximum == 0 ? kWindow311 : std::clamp<size_t>(receiveMaximum, 1, kMostInFlight);
    subscribing_.clear();
    for (const std::string &filter : filters_) {
        int mid = 0;
        transport_.Subscribe(filter, &mid);
        subscribing_.insert(mid);
    }
    // A session protocol's session starts once its subscriptions are in
    // place (Subscribed): it always has some. Otherwise "online", every
    // retained value and what waited (spooled samples come through the
    // pump, in order).
    outbox_.Up(!session_, [this] { transport_.Publish(statusTopic_, kOnline, broker_.qos, true); }, spool_);
    if (pump_) pump_->Up(window);
}

void MqttLink::Subscribed(int mid) {
    liveness_.Heard(Clock::now());
    if (subscribing_.erase(mid) == 0 || !subscribing_.empty()) return;
    if (up_ && outbox_.up()) up_();
}

void MqttLink::Unsubscribed(int) { liveness_.Heard(Clock::now()); }

void MqttLink::Published(int mid) {
    // A sample's acknowledgement is word from the broker; a QoS 0 message
    // is reported when written, and tells nothing.
    if (pump_ && pump_->Acknowledged(mid)) liveness_.Heard(Clock::now());
}

void MqttLink::Arrived(const IncomingMessage &message) {
    liveness_.Heard(Clock::now());
    if (handler_) handler_(message);
}

void MqttLink::Disconnected() { Down(); }

bool MqttLink::PublishLive(const std::string &topic, const std::string &payload, int qos) {
    return outbox_.PublishLive(topic, payload, qos);
}

void MqttLink::Leave(const std::string &why) {
    outbox_.CloseLive();
    std::lock_guard lock(mutex_);
    leaveCause_ = why;
    leave_ = true;
}

void MqttLink::PublishSample(const std::string &topic, const std::string &payload, bool retained) {
    if (spool_ == nullptr) {
        outbox_.Publish(topic, payload, retained);
        return;
    }
    if (retained) outbox_.KeepSpooled(topic, payload);
    spool_->Append(topic, payload, retained);  // the pump is woken when it is committed
}

void MqttLink::PublishSamples(const std::vector<Sample> &samples) {
    if (spool_ == nullptr) {
        outbox_.PublishRetained(samples);
        return;
    }
    for (const Sample &sample : samples) PublishSample(*sample.topic, sample.payload, true);
}

void MqttLink::Publish(const std::string &topic, const std::string &payload, bool retained) {
    outbox_.Publish(topic, payload, retained);
}

void MqttLink::Respond(const IncomingMessage &to, const std::string &fallbackTopic, const std::string &payload) {
    if (to.responseTopic.empty()) {
        outbox_.Send(fallbackTopic, payload, {});
    } else {
        outbox_.Send(to.responseTopic, payload, to.correlationData);
    }
}

}  // namespace cnet::gateway::inline mqtt

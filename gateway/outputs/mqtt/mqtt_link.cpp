#include "gateway/outputs/mqtt/mqtt_link.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>

#include "gateway/core/log.h"

namespace cnet::gateway::inline mqtt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kOnline[] = "online";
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

bool MqttLink::StopRequested() {
    std::lock_guard lock(mutex_);
    return stopping_;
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
                if (connected_) transport_.Goodbye(session_);
                std::lock_guard lock(mutex_);
                connected_ = false;
                return ending;
            }
            if (left) {
                if (connected_) transport_.Goodbye(session_);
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
            if (!connected_) continue;  // accepted and lost: the loop says so next
            const Liveness::Step step = liveness_.Check(now);
            if (step == Liveness::Step::kProbe) {
                // Any answer will do: an unsubscribe from a filter the link
                // never subscribed to costs the broker nothing.
                transport_.Unsubscribe(statusTopic_ + "/liveness", &probeMid_);
            } else if (step == Liveness::Step::kSilent) {
                transport_.SetCause("nothing heard from the broker in " + Seconds(liveness_.silentAfter()) + " s");
                transport_.Drop();
                ending.end = BrokerChooser::End::kSilent;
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
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
    }
    // What was not acknowledged is sent again, in order, after the reconnect.
    if (pump_) pump_->Down();
}

void MqttLink::Accepted(unsigned receiveMaximum) {
    accepted_ = true;
    ConnectSent();  // its acceptance came: it went out
    liveness_.Heard(Clock::now());
    chooser_.Connected(transport_.protocol() == 5 ? "5" : "3.1.1");
    const size_t window = receiveMaximum == 0 ? kWindow311 : std::clamp<size_t>(receiveMaximum, 1, kMostInFlight);
    {
        // Under mutex_: a message published meanwhile is either held (and
        // sent here) or sent after this, never both.
        std::lock_guard lock(mutex_);
        connected_ = true;
        subscribing_.clear();
        for (const std::string &filter : filters_) {
            int mid = 0;
            transport_.Subscribe(filter, &mid);
            subscribing_.insert(mid);
        }
        // A session protocol's session starts once its subscriptions are in
        // place (Subscribed): it always has some.
        if (!session_) {
            transport_.Publish(statusTopic_, kOnline, broker_.qos, true);
            // What subscribers rely on being there: again after every
            // reconnect. (Spooled samples come through the pump, in order.)
            for (const auto &[topic, payload] : retained_) {
                // A topic with samples still in the spool gets its newest
                // value from there, after the older ones, so that each tag
                // stays in order.
                if (spool_ != nullptr && spooledTopics_.count(topic) != 0 && spool_->Holds(topic)) continue;
                transport_.Publish(topic, payload, broker_.qos, true);
            }
            while (!held_.empty()) {
                Send(held_.front());
                held_.pop_front();
            }
            heldOverflow_ = false;
        }
    }
    if (pump_) pump_->Up(window);
}

void MqttLink::Subscribed(int mid) {
    liveness_.Heard(Clock::now());
    if (subscribing_.erase(mid) == 0 || !subscribing_.empty()) return;
    if (up_ && connected_) up_();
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
    std::lock_guard lock(mutex_);
    if (!connected_ || leave_) return false;
    return transport_.Publish(topic, payload, qos, false) == MOSQ_ERR_SUCCESS;
}

void MqttLink::Leave(const std::string &why) {
    std::lock_guard lock(mutex_);
    leaveCause_ = why;
    leave_ = true;
}

void MqttLink::PublishSample(const std::string &topic, const std::string &payload, bool retained) {
    if (spool_ == nullptr) {
        Publish(topic, payload, retained);
        return;
    }
    if (retained) {
        std::lock_guard lock(mutex_);
        retained_[topic] = payload;
        spooledTopics_.insert(topic);
    }
    spool_->Append(topic, payload, retained);  // the pump is woken when it is committed
}

void MqttLink::PublishSamples(const std::vector<Sample> &samples) {
    if (spool_ != nullptr) {
        for (const Sample &sample : samples) PublishSample(*sample.topic, sample.payload, true);
        return;
    }
    std::lock_guard lock(mutex_);
    for (const Sample &sample : samples) {
        retained_[*sample.topic] = sample.payload;  // sent on (re)connect when not now
        if (connected_) transport_.Publish(*sample.topic, sample.payload, broker_.qos, true);
    }
}

void MqttLink::Publish(const std::string &topic, const std::string &payload, bool retained) {
    std::lock_guard lock(mutex_);
    if (retained) retained_[topic] = payload;  // sent on (re)connect when not now
    if (!connected_) {
        if (!retained) Hold({topic, payload, {}});
        return;
    }
    const int rc = transport_.Publish(topic, payload, broker_.qos, retained);
    if (rc != MOSQ_ERR_SUCCESS && !retained) Hold({topic, payload, {}});
}

void MqttLink::Respond(const IncomingMessage &to, const std::string &fallbackTopic, const std::string &payload) {
    Outgoing answer{to.responseTopic.empty() ? fallbackTopic : to.responseTopic, payload,
                    to.responseTopic.empty() ? std::vector<uint8_t>{} : to.correlationData};
    std::lock_guard lock(mutex_);
    if (!connected_) {
        Hold(std::move(answer));
        return;
    }
    Send(answer);
}

// Kept for the next connection, a bounded number: the oldest go first,
// which is said once per outage.
void MqttLink::Hold(Outgoing message) {
    constexpr size_t kMostHeld = 1000;
    if (held_.size() >= kMostHeld) {
        held_.pop_front();
        if (!heldOverflow_) {
            heldOverflow_ = true;
            Logf("not connected to the broker: more than %zu messages waiting, dropping the oldest", kMostHeld);
        }
    }
    held_.push_back(std::move(message));
}

void MqttLink::Send(const Outgoing &message) {
    transport_.PublishCorrelated(message.topic, message.payload, broker_.qos, message.correlationData);
}

}  // namespace cnet::gateway::inline mqtt

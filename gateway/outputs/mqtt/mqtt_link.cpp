#include "gateway/outputs/mqtt/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <stdexcept>

#include "base/bounded_file.h"
#include "gateway/core/backoff.h"
#include "gateway/core/log.h"

namespace cnet::gateway::inline mqtt {
namespace {

// libmosquitto keeps global state of its own: set up once per process.
void InitLibrary() {
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

constexpr char kOnline[] = "online";
// Spooled samples in flight at most: as many as the broker's receive
// maximum (MQTT 5) allows, up to kMostInFlight; 3.1.1 has no such figure.
constexpr size_t kMostInFlight = 1000;
constexpr size_t kWindow311 = 64;
constexpr char kOffline[] = "offline";

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

MqttLink::MqttLink(const BrokerConfig &broker, std::string statusTopic)
    : broker_(broker), brokers_(broker.addresses), statusTopic_(std::move(statusTopic)) {
    if (brokers_.empty()) brokers_.push_back({broker_.uri, broker_.host, broker_.port, broker_.tls});
    InitLibrary();
    // A clean session: commands sent while the gateway was away are not
    // kept for it, so none is ever carried out late. What the gateway
    // sends survives an outage in its own spool.
    client_ = mosquitto_new(broker_.clientId.c_str(), true, this);
    if (client_ == nullptr) throw std::runtime_error("cannot create the MQTT client");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The library's own bound on QoS 1 messages in flight (20 by default),
    // lowered to the broker's receive maximum on connect.
    mosquitto_int_option(client_, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(kMostInFlight));
    mosquitto_connect_v5_callback_set(client_, &MqttLink::OnConnect);
    mosquitto_disconnect_v5_callback_set(client_, &MqttLink::OnDisconnect);
    mosquitto_message_v5_callback_set(client_, &MqttLink::OnMessageArrived);
    mosquitto_publish_v5_callback_set(client_, &MqttLink::OnPublished);
    mosquitto_subscribe_v5_callback_set(client_, &MqttLink::OnSubscribed);
    mosquitto_log_callback_set(client_, &MqttLink::OnLog);
    // The library's loop runs on the link's network thread, and only
    // there: other threads queue their packets for it.
    mosquitto_threaded_set(client_, true);
    if (!broker_.username.empty()) {
        std::string password;
        if (!broker_.passwordFile.empty()) {
            try {
                password = Trimmed(base::ReadRegularFile(broker_.passwordFile, 4096, "MQTT password file"));
            } catch (const base::FileError &e) {
                mosquitto_destroy(client_);
                throw std::runtime_error(e.what());
            }
        }
        // From a file, or else the environment: never the command line or
        // the configuration file.
        const char *fromEnvironment = std::getenv("CNETGW_MQTT_PASSWORD");
        if (broker_.passwordFile.empty() && fromEnvironment != nullptr) password = fromEnvironment;
        mosquitto_username_pw_set(client_, broker_.username.c_str(),
                                  password.empty() && fromEnvironment == nullptr ? nullptr : password.c_str());
    }
    if (broker_.tls) {
        const int rc = mosquitto_tls_set(client_, broker_.caFile.empty() ? nullptr : broker_.caFile.c_str(),
                                         broker_.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                                         broker_.certFile.empty() ? nullptr : broker_.certFile.c_str(),
                                         broker_.keyFile.empty() ? nullptr : broker_.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(client_);
            throw std::runtime_error(std::string("cannot set up TLS for the broker: ") + mosquitto_strerror(rc));
        }
        // The broker's certificate and name are checked unless the
        // configuration says otherwise, loudly.
        if (broker_.tlsInsecure) {
            Logf("warning: tls_insecure is set: the broker's certificate name is not checked");
            mosquitto_tls_insecure_set(client_, true);
        }
    }
    SetWill();
}

MqttLink::~MqttLink() {
    Stop();
    mosquitto_destroy(client_);
}

void MqttLink::Stop() {
    // The spool must not call into a link that is going away.
    if (spool_ != nullptr) spool_->OnCommit(nullptr);
    {
        std::lock_guard lock(pumpMutex_);
        stopping_ = true;
    }
    pumpWake_.notify_all();
    // The network thread says goodbye ("offline", then a clean disconnect)
    // when it was connected.
    if (network_.joinable()) network_.join();
    if (pump_.joinable()) pump_.join();
}

MqttLink::Will MqttLink::CurrentWill() const {
    if (Session()) return {hooks_.willTopic, willPayload_, 1, false};
    return {statusTopic_, std::string_view(kOffline, sizeof kOffline - 1), broker_.qos, true};
}

void MqttLink::SetWill() {
    if (Session() && willPayload_.empty()) return;  // made before the first CONNECT
    const Will will = CurrentWill();
    const int length = static_cast<int>(will.payload.size());
    if (protocol_ == 5) {
        mosquitto_will_set_v5(client_, will.topic.c_str(), length, will.payload.data(), will.qos, will.retained,
                              nullptr);
    } else {
        mosquitto_will_set(client_, will.topic.c_str(), length, will.payload.data(), will.qos, will.retained);
    }
}

void MqttLink::Start() {
    network_ = std::thread([this] { Network(); });
    if (spool_ != nullptr) pump_ = std::thread([this] { Pump(); });
}

// Connects, runs the session, and after any failure (refused, TLS, the
// broker away or gone) tries again with backoff, for ever. A connection
// that was up starts the backoff afresh.
void MqttLink::Network() {
    Backoff backoff;
    while (!stopping_) {
        bool wasUp = false;
        const std::string cause = Session(wasUp);
        if (stopping_) break;
        if (wasUp) backoff.Reset();
        // Left on purpose (a session protocol's choice): the next broker
        // at once, or this one again after the backoff when it is alone.
        const bool left = leave_.exchange(false);
        bool atOnce = false;
        {
            std::lock_guard lock(causeMutex_);
            atOnce = retryAtOnce_;
        }
        if (atOnce && !left) continue;  // the same broker, in MQTT 3.1.1
        // A broker that was up is tried again first; one that cannot be
        // reached gives way to the next.
        if ((left || !wasUp) && brokers_.size() > 1) {
            NextBroker(cause);
            if (left) continue;
        } else {
            Report(cause, wasUp);
        }
        std::unique_lock lock(pumpMutex_);
        if (pumpWake_.wait_for(lock, backoff.Next(), [this] { return stopping_.load(); })) break;
    }
}

std::string MqttLink::Session(bool &wasUp) {
    {
        std::lock_guard lock(causeMutex_);
        libraryError_.clear();
        refusal_.clear();
        retryAtOnce_ = false;
    }
    // The TCP connection is made here, blocking, so that its failure
    // comes back with its errno (the library's non-blocking TLS connect
    // loses a refusal and never gives up). The TLS handshake and the MQTT
    // connect then run in the loop, bounded by the keepalive.
    if (Session()) {
        // Every CONNECT has a will of its own (a new session number).
        willPayload_ = hooks_.nextWill();
        SetWill();
    }
    leave_ = false;
    errno = 0;
    const BrokerAddress &target = brokers_[current_];
    int rc = mosquitto_connect(client_, target.host.c_str(), target.port, broker_.keepaliveSeconds);
    int error = errno;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(broker_.keepaliveSeconds, 5));
    if (rc == MOSQ_ERR_SUCCESS) {
        for (;;) {
            if (connected_) wasUp = true;
            if (stopping_) {
                SayGoodbye();
                return "";
            }
            if (leave_) {
                SayGoodbye();
                std::lock_guard lock(causeMutex_);
                refusal_ = leaveCause_;
                break;
            }
            errno = 0;
            rc = mosquitto_loop(client_, 200, 1);
            error = errno;
            if (rc != MOSQ_ERR_SUCCESS) break;
            if (!wasUp && std::chrono::steady_clock::now() >= deadline) {
                std::lock_guard lock(causeMutex_);
                if (refusal_.empty()) {
                    refusal_ = "no answer from the broker in " + std::to_string(std::max(broker_.keepaliveSeconds, 5)) + " s";
                    if (!libraryError_.empty()) refusal_ += ": " + libraryError_;
                }
                break;
            }
        }
    }
    if (connected_) wasUp = true;
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
    }
    if (hooks_.down) hooks_.down();
    {
        // What was not acknowledged is sent again, in order, after the reconnect.
        std::lock_guard lock(pumpMutex_);
        inFlight_.clear();
        lastSent_ = 0;
        ++session_;
    }

    std::lock_guard lock(causeMutex_);
    std::string cause;
    if (!refusal_.empty()) {
        cause = refusal_;
    } else {
        switch (rc) {
        case MOSQ_ERR_ERRNO:
            cause = error != 0 ? std::strerror(error) : "the connection failed";
            break;
        case MOSQ_ERR_TLS:
            cause = "TLS failure";
            break;
        case MOSQ_ERR_CONN_LOST:
            cause = "the connection was lost";
            break;
        case MOSQ_ERR_KEEPALIVE:
            cause = "the broker stopped answering";
            break;
        case MOSQ_ERR_EAI:
            cause = "cannot resolve " + target.host;
            break;
        case MOSQ_ERR_PROTOCOL:
            cause = "protocol error";
            break;
        default:
            cause = mosquitto_strerror(rc);
            break;
        }
        if (!libraryError_.empty()) cause += ": " + libraryError_;
    }
    return cause;
}

// A clean goodbye: the broker does not send the will then, so it is said
// here, and the library is run until the disconnect is out (bounded).
void MqttLink::SayGoodbye() {
    if (!connected_) return;
    // With QoS 1 the disconnect waits for the broker's acknowledgement of
    // "offline": a disconnect right behind it can make the broker drop the
    // connection as broken and send the will as well.
    int mid = 0;
    goodbyeAcknowledged_ = false;
    // What the will would have said: "offline", or the session's death
    // certificate.
    const Will will = CurrentWill();
    mosquitto_publish(client_, &mid, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(),
                      will.qos, will.retained);
    goodbyeMid_ = mid;
    const int goodbyeQos = will.qos;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (goodbyeQos > 0 && !goodbyeAcknowledged_ && std::chrono::steady_clock::now() < end &&
           mosquitto_loop(client_, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
    if (Session() && protocol_ == 5) {
        mosquitto_disconnect_v5(client_, 0x04, nullptr);  // MQTT 5: "disconnect with will message"
    } else {
        mosquitto_disconnect(client_);
    }
    while (std::chrono::steady_clock::now() < end && mosquitto_loop(client_, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
    std::lock_guard lock(mutex_);
    connected_ = false;
}

// Said once per change: a lost connection each time, a failure to
// connect once per cause until the connection is up again (a broker that
// stays away can fail in turns of two ways).
void MqttLink::Report(const std::string &cause, bool wasUp) {
    const std::string &uri = brokers_[current_].uri;
    lastReported_ = cause;
    if (wasUp) {
        Logf("lost the connection to %s: %s; reconnecting", uri.c_str(), cause.c_str());
    } else if (said_.emplace(uri, cause).second) {
        Logf("cannot connect to %s: %s; trying again with backoff (up to 30 s)",
                     uri.c_str(), cause.c_str());
    }
}

// Said once per broker and cause: brokers that stay down, tried in turn,
// are not said again on every round.
void MqttLink::NextBroker(const std::string &cause) {
    const std::string from = brokers_[current_].uri;
    {
        std::lock_guard lock(uriMutex_);
        current_ = (current_ + 1) % brokers_.size();
    }
    if (said_.emplace(from, cause).second) {
        Logf("broker %s unreachable (%s); trying %s", from.c_str(), cause.c_str(),
                     brokers_[current_].uri.c_str());
    }
    lastReported_ = cause;
    // The next broker may speak MQTT 5 where this one did not.
    if (protocol_ != 5) {
        protocol_ = 5;
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        SetWill();
    }
}

void MqttLink::OnLog(struct mosquitto *, void *self, int level, const char *text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
    auto &link = *static_cast<MqttLink *>(self);
    std::string line = text;
    if (line.rfind("Error: ", 0) == 0) line.erase(0, 7);
    std::lock_guard lock(link.causeMutex_);
    if (link.libraryError_.find(line) != std::string::npos) return;
    link.libraryError_ += (link.libraryError_.empty() ? "" : "; ") + line;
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
        if (!connected_) continue;
        mosquitto_publish(client_, nullptr, sample.topic->c_str(), static_cast<int>(sample.payload.size()),
                          sample.payload.data(), broker_.qos, true);
    }
}

// Hands spooled samples to the library in order, a window at a time, while
// connected; a sample leaves the spool only when the broker acknowledged it.
// Each wake-up hands over all the window has room for.
void MqttLink::Pump() {
    std::unique_lock lock(pumpMutex_);
    while (!stopping_) {
        // Refilled as soon as the window has room. Waiting for half of it
        // to be acknowledged stalls on TCP: the broker holds back its
        // acknowledgements after the first (Nagle) until this side's TCP
        // acknowledges that one, which, with nothing to send, it does only
        // after its delayed-ACK timer (40 ms on Linux): at the broker's
        // default of 20 in flight, 20 samples per 40 ms. A publish sent at
        // once carries that acknowledgement, and the rest follow.
        if (!connected_ || inFlight_.size() >= window_) {
            pumpWake_.wait_for(lock, std::chrono::milliseconds(200));
            continue;
        }
        const int64_t after = lastSent_;
        const uint64_t session = session_;
        const size_t room = window_ - inFlight_.size();
        // Read without the lock, so that acknowledgements go on meanwhile.
        lock.unlock();
        const std::vector<SpooledSample> next = spool_->After(after, room);
        lock.lock();
        // A reconnect meanwhile starts again from the oldest.
        if (session != session_ || after != lastSent_) continue;
        if (next.empty()) {
            pumpWake_.wait_for(lock, std::chrono::milliseconds(200));
            continue;
        }
        // Under the lock: an acknowledgement finds its sample in inFlight_.
        for (const SpooledSample &sample : next) {
            int mid = 0;
            if (mosquitto_publish(client_, &mid, sample.topic.c_str(), static_cast<int>(sample.payload.size()),
                                  sample.payload.data(), 1, sample.retained) != MOSQ_ERR_SUCCESS) {
                break;  // not connected after all: tried again from lastSent_
            }
            inFlight_.emplace_back(mid, sample.id);
            lastSent_ = sample.id;
        }
    }
}

void MqttLink::OnPublished(struct mosquitto *, void *self, int mid, int, const mosquitto_property *) {
    auto &link = *static_cast<MqttLink *>(self);
    if (mid == link.goodbyeMid_ && mid != 0) link.goodbyeAcknowledged_ = true;
    if (link.spool_ == nullptr) return;
    int64_t id = 0;
    bool refill = false;
    {
        std::lock_guard lock(link.pumpMutex_);
        // Acknowledged in the order sent, nearly always: the oldest first.
        auto found = link.inFlight_.begin();
        while (found != link.inFlight_.end() && found->first != mid) ++found;
        if (found == link.inFlight_.end()) return;
        id = found->second;
        if (found == link.inFlight_.begin()) {
            link.inFlight_.pop_front();
        } else {
            link.inFlight_.erase(found);
        }
        ++link.delivered_;
        refill = link.inFlight_.size() + 1 == link.window_;  // the window was full
    }
    link.spool_->Remove(id);
    if (refill) link.pumpWake_.notify_all();
}

void MqttLink::OnConnect(struct mosquitto *client, void *self, int rc, int, const mosquitto_property *props) {
    auto &link = *static_cast<MqttLink *>(self);
    if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || (rc == 1 && link.protocol_ == 5)) {
        // An MQTT 3.1.1 broker: speak that from now on.
        link.protocol_ = 4;
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        link.SetWill();
        Logf("the broker does not speak MQTT 5: using 3.1.1");
        std::lock_guard lock(link.causeMutex_);
        link.refusal_ = "the broker does not speak MQTT 5";
        link.retryAtOnce_ = true;
        return;
    }
    if (rc != 0) {
        std::lock_guard lock(link.causeMutex_);
        link.refusal_ = std::string("the broker refused the connection: ") +
                        (link.protocol_ == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
        return;
    }
    if (link.lastReported_ != "connected") {
        link.lastReported_ = "connected";
        Logf("connected to %s (MQTT %s)", link.brokers_[link.current_].uri.c_str(),
                     link.protocol_ == 5 ? "5" : "3.1.1");
    }
    link.said_.clear();
    {
        // The window: what the broker takes in flight (65,535 when it does
        // not say), up to kMostInFlight.
        uint16_t receiveMaximum = 65535;
        if (link.protocol_ == 5) mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false);
        std::lock_guard lock(link.pumpMutex_);
        link.window_ = link.protocol_ == 5 ? std::clamp<size_t>(receiveMaximum, 1, kMostInFlight) : kWindow311;
    }
    // Under mutex_: a message published meanwhile is either held (and sent
    // here) or sent after this, never both.
    std::lock_guard lock(link.mutex_);
    link.connected_ = true;
    // MQTT 5: retain-as-published, so that a retained command keeps its
    // flag also when it is published while the gateway is subscribed (the
    // broker clears it otherwise). 3.1.1 knows no such option.
    link.subscribing_.clear();
    for (const std::string &filter : link.filters_) {
        int mid = 0;
        if (link.protocol_ == 5) {
            mosquitto_subscribe_v5(client, &mid, filter.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
        } else {
            mosquitto_subscribe(client, &mid, filter.c_str(), 1);
        }
        link.subscribing_.insert(mid);
    }
    if (link.Session()) {
        // The session starts once its subscriptions are in place
        // (OnSubscribed): a session protocol always has some.
        return;
    }
    mosquitto_publish(client, nullptr, link.statusTopic_.c_str(), sizeof kOnline - 1, kOnline, link.broker_.qos,
                      true);
    // What subscribers rely on being there: again after every reconnect.
    // (Spooled samples come through the pump, in order.)
    for (const auto &[topic, payload] : link.retained_) {
        // A topic with samples still in the spool gets its newest value
        // from there, after the older ones, so that each tag stays in order.
        if (link.spool_ != nullptr && link.spooledTopics_.count(topic) != 0 && link.spool_->Holds(topic)) continue;
        mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                          link.broker_.qos, true);
    }
    while (!link.held_.empty()) {
        link.Send(link.held_.front());
        link.held_.pop_front();
    }
    link.heldOverflow_ = false;
    link.pumpWake_.notify_all();
}

void MqttLink::OnSubscribed(struct mosquitto *, void *self, int mid, int, const int *, const mosquitto_property *) {
    auto &link = *static_cast<MqttLink *>(self);
    if (link.subscribing_.erase(mid) == 0 || !link.subscribing_.empty()) return;
    if (link.hooks_.up && link.connected_) link.hooks_.up();
}

bool MqttLink::PublishLive(const std::string &topic, const std::string &payload, int qos) {
    std::lock_guard lock(mutex_);
    if (!connected_ || leave_) return false;
    return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                             false) == MOSQ_ERR_SUCCESS;
}

void MqttLink::Leave(const std::string &why) {
    {
        std::lock_guard lock(causeMutex_);
        leaveCause_ = why;
    }
    leave_ = true;
}

void MqttLink::OnDisconnect(struct mosquitto *, void *self, int, const mosquitto_property *) {
    auto &link = *static_cast<MqttLink *>(self);
    {
        std::lock_guard lock(link.mutex_);
        link.connected_ = false;
    }
    // What was not acknowledged is sent again, in order, after the reconnect.
    std::lock_guard lock(link.pumpMutex_);
    link.inFlight_.clear();
    link.lastSent_ = 0;
    ++link.session_;
}

void MqttLink::OnMessageArrived(struct mosquitto *, void *self, const struct mosquitto_message *message,
                                const mosquitto_property *props) {
    auto &link = *static_cast<MqttLink *>(self);
    if (!link.handler_ || message == nullptr || message->topic == nullptr) return;
    IncomingMessage in;
    in.topic = message->topic;
    in.retained = message->retain;
    if (message->payload != nullptr && message->payloadlen > 0) {
        in.payload.assign(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
    }
    char *responseTopic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false) != nullptr &&
        responseTopic != nullptr) {
        in.responseTopic = responseTopic;
        free(responseTopic);
    }
    void *correlation = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false) != nullptr &&
        correlation != nullptr) {
        in.correlationData.assign(static_cast<uint8_t *>(correlation), static_cast<uint8_t *>(correlation) + length);
        free(correlation);
    }
    link.handler_(in);
}

void MqttLink::Publish(const std::string &topic, const std::string &payload, bool retained) {
    std::lock_guard lock(mutex_);
    if (retained) retained_[topic] = payload;  // sent on (re)connect when not now
    if (!connected_) {
        if (!retained) Hold({topic, payload, {}});
        return;
    }
    const int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), broker_.qos, retained);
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
            Logf("not connected to the broker: more than %zu messages waiting, dropping the oldest",
                         kMostHeld);
        }
    }
    held_.push_back(std::move(message));
}

void MqttLink::Send(const Outgoing &message) {
    mosquitto_property *props = nullptr;
    if (!message.correlationData.empty()) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, message.correlationData.data(),
                                      static_cast<uint16_t>(message.correlationData.size()));
    }
    mosquitto_publish_v5(client_, nullptr, message.topic.c_str(), static_cast<int>(message.payload.size()),
                         message.payload.data(), broker_.qos, false, props);
    mosquitto_property_free_all(&props);
}

}  // namespace cnet::gateway::inline mqtt

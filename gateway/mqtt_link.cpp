#include "gateway/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tools/common/bounded_file.h"

namespace cnet::gateway {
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
constexpr char kOffline[] = "offline";

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

MqttLink::MqttLink(const BrokerConfig &broker, std::string statusTopic)
    : broker_(broker), statusTopic_(std::move(statusTopic)) {
    InitLibrary();
    // A clean session: commands sent while the gateway was away are not
    // kept for it, so none is ever carried out late. What the gateway
    // sends survives an outage in its own spool.
    client_ = mosquitto_new(broker_.clientId.c_str(), true, this);
    if (client_ == nullptr) throw std::runtime_error("cannot create the MQTT client");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(client_, &MqttLink::OnConnect);
    mosquitto_disconnect_v5_callback_set(client_, &MqttLink::OnDisconnect);
    mosquitto_message_v5_callback_set(client_, &MqttLink::OnMessageArrived);
    mosquitto_publish_v5_callback_set(client_, &MqttLink::OnPublished);
    mosquitto_reconnect_delay_set(client_, 1, 30, true);
    if (!broker_.username.empty()) {
        std::string password;
        if (!broker_.passwordFile.empty()) {
            try {
                password = Trimmed(tools::ReadRegularFile(broker_.passwordFile, 4096, "MQTT password file"));
            } catch (const tools::FileError &e) {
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
            std::fprintf(stderr, "cnetgw: warning: tls_insecure is set: the broker's certificate name is not checked\n");
            mosquitto_tls_insecure_set(client_, true);
        }
    }
    SetWill();
}

MqttLink::~MqttLink() {
    {
        std::lock_guard lock(pumpMutex_);
        stopping_ = true;
    }
    pumpWake_.notify_all();
    if (connector_.joinable()) connector_.join();
    if (pump_.joinable()) pump_.join();
    if (connected_) {
        // A clean goodbye: the will is not sent then, so say it here.
        mosquitto_publish(client_, nullptr, statusTopic_.c_str(), sizeof kOffline - 1, kOffline, broker_.qos, true);
        mosquitto_disconnect(client_);
    }
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
}

void MqttLink::SetWill() {
    if (protocol_ == 5) {
        mosquitto_will_set_v5(client_, statusTopic_.c_str(), sizeof kOffline - 1, kOffline, broker_.qos, true,
                              nullptr);
    } else {
        mosquitto_will_set(client_, statusTopic_.c_str(), sizeof kOffline - 1, kOffline, broker_.qos, true);
    }
}

void MqttLink::Start() {
    // The library reconnects by itself once it has been connected; a
    // broker that is away at the start is tried here, with backoff, until
    // it answers.
    connector_ = std::thread([this] {
        std::chrono::milliseconds backoff(500);
        for (;;) {
            if (mosquitto_connect_async(client_, broker_.host.c_str(), broker_.port, broker_.keepaliveSeconds) ==
                MOSQ_ERR_SUCCESS) {
                break;
            }
            std::unique_lock lock(pumpMutex_);
            if (pumpWake_.wait_for(lock, backoff, [this] { return stopping_; })) return;
            backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
        }
        mosquitto_loop_start(client_);
    });
    if (spool_ != nullptr) pump_ = std::thread([this] { Pump(); });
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
    spool_->Append(topic, payload, retained);
    pumpWake_.notify_all();
}

// Hands spooled samples to the library in order, a window at a time, while
// connected; a sample leaves the spool only when the broker acknowledged it.
void MqttLink::Pump() {
    constexpr size_t kWindow = 64;
    std::unique_lock lock(pumpMutex_);
    while (!stopping_) {
        if (!connected_ || inFlight_.size() >= kWindow) {
            pumpWake_.wait_for(lock, std::chrono::milliseconds(200));
            continue;
        }
        const std::vector<SpooledSample> next = spool_->After(lastSent_, kWindow - inFlight_.size());
        if (next.empty()) {
            pumpWake_.wait_for(lock, std::chrono::milliseconds(200));
            continue;
        }
        for (const SpooledSample &sample : next) {
            int mid = 0;
            if (mosquitto_publish(client_, &mid, sample.topic.c_str(), static_cast<int>(sample.payload.size()),
                                  sample.payload.data(), 1, sample.retained) != MOSQ_ERR_SUCCESS) {
                break;  // not connected after all: tried again from lastSent_
            }
            inFlight_[mid] = sample.id;
            lastSent_ = sample.id;
        }
    }
}

void MqttLink::OnPublished(struct mosquitto *, void *self, int mid, int, const mosquitto_property *) {
    auto &link = *static_cast<MqttLink *>(self);
    if (link.spool_ == nullptr) return;
    int64_t id = 0;
    {
        std::lock_guard lock(link.pumpMutex_);
        const auto found = link.inFlight_.find(mid);
        if (found == link.inFlight_.end()) return;
        id = found->second;
        link.inFlight_.erase(found);
        ++link.delivered_;
    }
    link.spool_->Remove(id);
    link.pumpWake_.notify_all();
}

void MqttLink::OnConnect(struct mosquitto *client, void *self, int rc, int, const mosquitto_property *) {
    auto &link = *static_cast<MqttLink *>(self);
    if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || (rc == 1 && link.protocol_ == 5)) {
        // An MQTT 3.1.1 broker: speak that from now on.
        link.protocol_ = 4;
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        link.SetWill();
        std::fprintf(stderr, "cnetgw: the broker does not speak MQTT 5: using 3.1.1\n");
        return;  // the loop reconnects
    }
    if (rc != 0) {
        std::fprintf(stderr, "cnetgw: the broker refused the connection: %s\n", mosquitto_reason_string(rc));
        return;
    }
    std::lock_guard lock(link.mutex_);
    link.connected_ = true;
    // MQTT 5: retain-as-published, so that a retained command keeps its
    // flag also when it is published while the gateway is subscribed (the
    // broker clears it otherwise). 3.1.1 knows no such option.
    for (const std::string &filter : link.filters_) {
        if (link.protocol_ == 5) {
            mosquitto_subscribe_v5(client, nullptr, filter.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
        } else {
            mosquitto_subscribe(client, nullptr, filter.c_str(), 1);
        }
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
    link.pumpWake_.notify_all();
}

void MqttLink::OnDisconnect(struct mosquitto *, void *self, int, const mosquitto_property *) {
    auto &link = *static_cast<MqttLink *>(self);
    link.connected_ = false;
    // What was not acknowledged is sent again, in order, after the reconnect.
    std::lock_guard lock(link.pumpMutex_);
    link.inFlight_.clear();
    link.lastSent_ = 0;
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
    if (retained) {
        std::lock_guard lock(mutex_);
        retained_[topic] = payload;
    }
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), broker_.qos,
                      retained);
}

void MqttLink::Respond(const IncomingMessage &to, const std::string &fallbackTopic, const std::string &payload) {
    if (to.responseTopic.empty()) {
        Publish(fallbackTopic, payload, false);
        return;
    }
    mosquitto_property *props = nullptr;
    if (!to.correlationData.empty()) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, to.correlationData.data(),
                                      static_cast<uint16_t>(to.correlationData.size()));
    }
    mosquitto_publish_v5(client_, nullptr, to.responseTopic.c_str(), static_cast<int>(payload.size()), payload.data(),
                         broker_.qos, false, props);
    mosquitto_property_free_all(&props);
}

}  // namespace cnet::gateway

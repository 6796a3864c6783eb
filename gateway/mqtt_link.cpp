#include "gateway/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdio>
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
    // A persistent session: QoS 1 messages to the gateway wait for it.
    client_ = mosquitto_new(broker_.clientId.c_str(), false, this);
    if (client_ == nullptr) throw std::runtime_error("cannot create the MQTT client");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(client_, &MqttLink::OnConnect);
    mosquitto_disconnect_v5_callback_set(client_, &MqttLink::OnDisconnect);
    mosquitto_message_v5_callback_set(client_, &MqttLink::OnMessageArrived);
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
        mosquitto_username_pw_set(client_, broker_.username.c_str(),
                                  broker_.passwordFile.empty() ? nullptr : password.c_str());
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
    }
    SetWill();
}

MqttLink::~MqttLink() {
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
    mosquitto_connect_async(client_, broker_.host.c_str(), broker_.port, broker_.keepaliveSeconds);
    mosquitto_loop_start(client_);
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
    for (const std::string &filter : link.filters_) mosquitto_subscribe(client, nullptr, filter.c_str(), 1);
    mosquitto_publish(client, nullptr, link.statusTopic_.c_str(), sizeof kOnline - 1, kOnline, link.broker_.qos,
                      true);
    // What subscribers rely on being there: again after every reconnect.
    for (const auto &[topic, payload] : link.retained_) {
        mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                          link.broker_.qos, true);
    }
}

void MqttLink::OnDisconnect(struct mosquitto *, void *self, int, const mosquitto_property *) {
    static_cast<MqttLink *>(self)->connected_ = false;
}

void MqttLink::OnMessageArrived(struct mosquitto *, void *self, const struct mosquitto_message *message,
                                const mosquitto_property *props) {
    auto &link = *static_cast<MqttLink *>(self);
    if (!link.handler_ || message == nullptr || message->topic == nullptr) return;
    IncomingMessage in;
    in.topic = message->topic;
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

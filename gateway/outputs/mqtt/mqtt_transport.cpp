/*
 * Drives one libmosquitto client through its life: set-up in the constructor, then for each
 * attempt a will, Connect and repeated Loop calls, and at the end Goodbye or Drop. The library
 * answers through static callbacks, which find their object in the user pointer given to
 * mosquitto_new and hand most results on to events_. Connect and Loop leave their outcome in rc_
 * and errno_, the callbacks add refusal_ and libraryError_, and Cause turns these into one
 * sentence, so it describes the latest attempt. A broker that refuses MQTT 5 lowers protocol_ to
 * 4, which the next Connect then uses.
 */
#include "gateway/outputs/mqtt/mqtt_transport.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/bounded_file.h"
#include "gateway/core/log.h"

namespace cnet::gateway::inline mqtt {
namespace {

// libmosquitto keeps global state of its own: set up once per process.
void InitLibrary() {
    // A local static is initialised once even when several threads arrive together; the later ones
    // wait until the library is ready.
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

// The library's own bound on QoS 1 messages in flight (20 by default):
// the spool's window, which follows the broker's receive maximum, is the
// bound that counts.
constexpr int kLibraryMostInFlight = 1000;

// Strips line ends at the end only, since editors add one to a password file: "abc \r\n" becomes
// "abc ", with the space kept as part of the password.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

MqttTransport::MqttTransport(const BrokerConfig &broker, Events &events) : events_(events) {
    InitLibrary();
    // A clean session: commands sent while the gateway was away are not
    // kept for it, so none is ever carried out late. What the gateway
    // sends survives an outage in its own spool.
    client_ = mosquitto_new(broker.clientId.c_str(), true, this);
    if (client_ == nullptr) throw std::runtime_error("cannot create the MQTT client");
    // Must agree with the initial 5 in protocol_, which later decides how the will, subscriptions
    // and refusals are handled.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client_, MOSQ_OPT_SEND_MAXIMUM, kLibraryMostInFlight);
    // The v5 callbacks serve 3.1.1 sessions too; their property list is then null, and the
    // property readers below find nothing in it.
    mosquitto_connect_v5_callback_set(client_, &MqttTransport::OnConnect);
    mosquitto_disconnect_v5_callback_set(client_, &MqttTransport::OnDisconnect);
    mosquitto_message_v5_callback_set(client_, &MqttTransport::OnMessage);
    mosquitto_publish_v5_callback_set(client_, &MqttTransport::OnPublished);
    mosquitto_subscribe_v5_callback_set(client_, &MqttTransport::OnSubscribed);
    mosquitto_unsubscribe_v5_callback_set(client_, &MqttTransport::OnUnsubscribed);
    mosquitto_log_callback_set(client_, &MqttTransport::OnLog);
    // The library's loop runs on the network thread, and only there: other
    // threads queue their packets for it.
    mosquitto_threaded_set(client_, true);
    // Without a user name neither the file nor the environment is read, and the client connects
    // anonymously.
    if (!broker.username.empty()) {
        std::string password;
        if (!broker.passwordFile.empty()) {
            try {
                password = Trimmed(base::ReadRegularFile(broker.passwordFile, 4096, "MQTT password file"));
            } catch (const base::FileError &e) {
                // The destructor does not run for an object whose constructor throws, so the
                // client has to be freed here before the error goes on.
                mosquitto_destroy(client_);
                throw std::runtime_error(e.what());
            }
        }
        // From a file, or else the environment: never the command line or
        // the configuration file.
        const char *fromEnvironment = std::getenv("CNETGW_MQTT_PASSWORD");
        // A configured file wins: the variable counts only when no file is named.
        if (broker.passwordFile.empty() && fromEnvironment != nullptr) password = fromEnvironment;
        // A null password means a user name sent alone; a variable that is set but empty gives an
        // empty password instead.
        mosquitto_username_pw_set(client_, broker.username.c_str(),
                                  password.empty() && fromEnvironment == nullptr ? nullptr : password.c_str());
    }
    if (broker.tls) {
        // The library needs a CA file or a CA directory: without a configured file, the system's
        // directory is used. The certificate and key stay null unless the broker is to identify
        // the client by them.
        const int rc = mosquitto_tls_set(client_, broker.caFile.empty() ? nullptr : broker.caFile.c_str(),
                                         broker.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                                         broker.certFile.empty() ? nullptr : broker.certFile.c_str(),
                                         broker.keyFile.empty() ? nullptr : broker.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(client_);
            throw std::runtime_error(std::string("cannot set up TLS for the broker: ") + mosquitto_strerror(rc));
        }
        // The broker's certificate and name are checked unless the
        // configuration says otherwise, loudly.
        if (broker.tlsInsecure) {
            Logf("warning: tls_insecure is set: the broker's certificate name is not checked");
            mosquitto_tls_insecure_set(client_, true);
        }
    }
}

MqttTransport::~MqttTransport() { mosquitto_destroy(client_); }

// Call it between attempts: the version is settled when the CONNECT is made, so a session under
// way does not change. The will is registered again because the fallback had set it through the
// 3.1.1 call.
void MqttTransport::SpeakMqtt5() {
    if (protocol_ == 5) return;
    protocol_ = 5;
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    ApplyWill();
}

// Has to come before Connect, because the will travels inside the CONNECT packet.
void MqttTransport::SetWill(Will will) {
    will_ = std::move(will);
    haveWill_ = true;
    ApplyWill();
}

void MqttTransport::ApplyWill() {
    // A protocol change can come before the first SetWill; there is nothing to register then.
    if (!haveWill_) return;
    // The payload goes by length, not as a C string, so it may hold zero bytes.
    const int length = static_cast<int>(will_.payload.size());
    if (protocol_ == 5) {
        mosquitto_will_set_v5(client_, will_.topic.c_str(), length, will_.payload.data(), will_.qos, will_.retained,
                              nullptr);
    } else {
        mosquitto_will_set(client_, will_.topic.c_str(), length, will_.payload.data(), will_.qos, will_.retained);
    }
}

bool MqttTransport::Connect(const BrokerAddress &address, int keepaliveSeconds) {
    {
        // What the last attempt left is cleared before the library is called, since the call
        // itself can already log errors that belong to this attempt.
        std::lock_guard lock(logMutex_);
        libraryError_.clear();
    }
    refusal_.clear();
    fellBack_ = false;
    // Zeroed first so that an older failure is not taken for this one's, and copied right after
    // the call, before anything else can overwrite it.
    errno = 0;
    rc_ = mosquitto_connect(client_, address.host.c_str(), address.port, keepaliveSeconds);
    errno_ = errno;
    return rc_ == MOSQ_ERR_SUCCESS;
}

// Callbacks run inside this call, so by the time it returns false they may already have set
// refusal_. The saved rc_ is also what ConnectSent and Cause go by.
bool MqttTransport::Loop(int ms) {
    errno = 0;
    rc_ = mosquitto_loop(client_, ms, 1);
    errno_ = errno;
    return rc_ == MOSQ_ERR_SUCCESS;
}

// Nothing else is queued before the broker accepted the connection: an
// empty queue after a loop that went well is the CONNECT written.
bool MqttTransport::ConnectSent() { return rc_ == MOSQ_ERR_SUCCESS && !mosquitto_want_write(client_); }

// Because Cause looks at refusal_ first, the text set here hides rc_ until the next Connect clears
// it. The library's errors are copied as they stand now: cause "A" with a logged "B" becomes "A:
// B", and later messages are not added.
void MqttTransport::SetCause(const std::string &cause, bool withLibrary) {
    refusal_ = cause;
    std::lock_guard lock(logMutex_);
    if (withLibrary && !libraryError_.empty()) refusal_ += ": " + libraryError_;
}

std::string MqttTransport::Cause(const BrokerAddress &address) const {
    if (!refusal_.empty()) return refusal_;
    std::string cause;
    switch (rc_) {
        case MOSQ_ERR_ERRNO:
            // An errno of 0 would read as "Success" in the middle of a failure, hence the fixed
            // text.
            cause = errno_ != 0 ? std::strerror(errno_) : "the connection failed";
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
            cause = "cannot resolve " + address.host;
            break;
        case MOSQ_ERR_PROTOCOL:
            cause = "protocol error";
            break;
        default:
            cause = mosquitto_strerror(rc_);
            break;
    }
    // The logged errors give the detail behind a general code, as in "TLS failure: " followed by
    // the library's own words.
    std::lock_guard lock(logMutex_);
    if (!libraryError_.empty()) cause += ": " + libraryError_;
    return cause;
}

void MqttTransport::Drop() {
    // Only shut down, not closed: the descriptor belongs to the library, and closing it here could
    // let its number be reused while the library still holds it. It is -1 when there is no
    // connection.
    const int fd = mosquitto_socket(client_);
    // The library finds the socket shut at its next read and closes it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void MqttTransport::Goodbye(bool withWill) {
    // With QoS 1 the disconnect waits for the broker's acknowledgement of
    // the goodbye: a disconnect right behind it can make the broker drop
    // the connection as broken and send the will as well.
    int mid = 0;
    goodbyeAcknowledged_ = false;
    mosquitto_publish(client_, &mid, will_.topic.c_str(), static_cast<int>(will_.payload.size()),
                      will_.payload.data(), will_.qos, will_.retained);
    // The acknowledgement is handled in the loop below, on this same thread, so it cannot arrive
    // before the number is stored.
    goodbyeMid_ = mid;
    // One limit for both loops: if the acknowledgement takes 1.5 seconds, 0.5 remain for the
    // disconnect. At QoS 0 the first loop is skipped, as no acknowledgement comes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (will_.qos > 0 && !goodbyeAcknowledged_ && std::chrono::steady_clock::now() < end &&
           mosquitto_loop(client_, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
    // A 3.1.1 DISCONNECT carries no reason code, so there the request for the will falls back to a
    // plain disconnect.
    if (withWill && protocol_ == 5) {
        mosquitto_disconnect_v5(client_, 0x04, nullptr);  // MQTT 5: "disconnect with will message"
    } else {
        mosquitto_disconnect(client_);
    }
    // Runs until the library reports the connection ended, which is the expected way out here and
    // not an error.
    while (std::chrono::steady_clock::now() < end && mosquitto_loop(client_, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
}

int MqttTransport::Publish(const std::string &topic, const std::string &payload, int qos, bool retained, int *mid) {
    return mosquitto_publish(client_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                             retained);
}

int MqttTransport::PublishCorrelated(const std::string &topic, const std::string &payload, int qos,
                                     const std::vector<uint8_t> &correlationData) {
    mosquitto_property *props = nullptr;
    if (!correlationData.empty()) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlationData.data(),
                                      static_cast<uint16_t>(correlationData.size()));
    }
    const int rc = mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), qos, false, props);
    // The library does not take over the property list, so it is freed whatever the result; with
    // no correlation data it is still null.
    mosquitto_property_free_all(&props);
    return rc;
}

int MqttTransport::Subscribe(const std::string &filter, int *mid) {
    if (protocol_ == 5) return mosquitto_subscribe_v5(client_, mid, filter.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    return mosquitto_subscribe(client_, mid, filter.c_str(), 1);
}

int MqttTransport::Unsubscribe(const std::string &filter, int *mid) {
    return mosquitto_unsubscribe(client_, mid, filter.c_str());
}

void MqttTransport::OnLog(struct mosquitto *, void *self, int level, const char *text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
    auto &transport = *static_cast<MqttTransport *>(self);
    std::string line = text;
    if (line.rfind("Error: ", 0) == 0) line.erase(0, 7);
    std::lock_guard lock(transport.logMutex_);
    // The same error often comes again in one attempt. "Error: A", "Error: B" and "Error: A" again
    // leave "A; B"; a line contained in the text so far is dropped too.
    if (transport.libraryError_.find(line) != std::string::npos) return;
    transport.libraryError_ += (transport.libraryError_.empty() ? "" : "; ") + line;
}

void MqttTransport::OnConnect(struct mosquitto *client, void *self, int rc, int, const mosquitto_property *props) {
    auto &transport = *static_cast<MqttTransport *>(self);
    // A 3.1.1 broker answers in its own numbering, where 1 means an unacceptable protocol version.
    // Once protocol_ is 4, a 1 is an ordinary refusal, so it does not start another fallback.
    if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || (rc == 1 && transport.protocol_ == 5)) {
        // An MQTT 3.1.1 broker: speak that from now on.
        transport.protocol_ = 4;
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        transport.ApplyWill();
        Logf("the broker does not speak MQTT 5: using 3.1.1");
        transport.refusal_ = "the broker does not speak MQTT 5";
        transport.fellBack_ = true;
        return;
    }
    if (rc != 0) {
        transport.refusal_ = std::string("the broker refused the connection: ") +
                             (transport.protocol_ == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
        return;
    }
    // What the broker takes in flight (65,535 when it does not say).
    uint16_t receiveMaximum = 65535;
    if (transport.protocol_ == 5) {
        // Leaves the preset value alone when the property is absent: a broker that sends 20 gives
        // 20, a silent one 65,535.
        mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false);
    }
    transport.events_.Accepted(transport.protocol_ == 5 ? receiveMaximum : 0);
}

void MqttTransport::OnDisconnect(struct mosquitto *, void *self, int, const mosquitto_property *) {
    static_cast<MqttTransport *>(self)->events_.Disconnected();
}

void MqttTransport::OnMessage(struct mosquitto *, void *self, const struct mosquitto_message *message,
                              const mosquitto_property *props) {
    auto &transport = *static_cast<MqttTransport *>(self);
    if (message == nullptr || message->topic == nullptr) return;
    // Everything is copied, because the library frees the message once the callback returns.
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
        // The property readers return allocated copies that the caller must free.
        free(responseTopic);
    }
    void *correlation = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false) != nullptr &&
        correlation != nullptr) {
        in.correlationData.assign(static_cast<uint8_t *>(correlation), static_cast<uint8_t *>(correlation) + length);
        free(correlation);
    }
    transport.events_.Arrived(in);
}

void MqttTransport::OnPublished(struct mosquitto *, void *self, int mid, int, const mosquitto_property *) {
    auto &transport = *static_cast<MqttTransport *>(self);
    // Message numbers start at 1, so 0 stands for no goodbye sent. The goodbye's number is passed
    // on as well, and the listener has to cope with one it did not hand out.
    if (mid == transport.goodbyeMid_ && mid != 0) transport.goodbyeAcknowledged_ = true;
    transport.events_.Published(mid);
}

void MqttTransport::OnSubscribed(struct mosquitto *, void *self, int mid, int, const int *,
                                 const mosquitto_property *) {
    // The number is the one Subscribe wrote through its pointer, so the listener can match each
    // answer to its request.
    static_cast<MqttTransport *>(self)->events_.Subscribed(mid);
}

void MqttTransport::OnUnsubscribed(struct mosquitto *, void *self, int mid, const mosquitto_property *) {
    static_cast<MqttTransport *>(self)->events_.Unsubscribed(mid);
}

}  // namespace cnet::gateway::inline mqtt

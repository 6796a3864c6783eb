// What the gateway's tests share: Debian's mosquitto on a free loopback
// port, a subscriber that keeps every message, and a fixture that gives a
// test its own directory, a broker, cnetsim and cnetgw, and removes them.
#pragma once

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/free_port.h"

namespace cnet::test {

namespace gateway_fixture_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
}  // namespace gateway_fixture_detail
using namespace gateway_fixture_detail;

// Word `address` of the PLC's memory as cnetsim saved it (-1: not there).
inline long MemoryWord(const std::string &memory, int address) {
    const std::string key = "\"" + std::to_string(address) + "\":";
    const size_t at = memory.find(key);
    return at == std::string::npos ? -1 : std::stol(memory.substr(at + key.size()));
}

inline bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// GET `path` from a gateway on 127.0.0.1:port: the whole HTTP answer,
// empty when nothing listens. A gateway that does not answer within 5 s
// is a failure, not a hang.
inline std::string HttpGet(int port, const std::string &path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

inline std::string MetricsText(int port) { return HttpGet(port, "/metrics"); }

// mosquitto on 127.0.0.1 with a configuration of its own; `options` go
// with the listener (TLS, logging).
class Broker {
public:
    Broker(const fs::path &dir, int port, bool persistent = false, std::string options = "")
        : dir_(dir), port_(port), persistent_(persistent), options_(std::move(options)) {
        Start();
    }
    void Start() {
        const std::string conf = (dir_ / "mosquitto.conf").string();
        std::ofstream out(conf);
        out << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n" << options_;
        if (persistent_) {
            // Subscribers' sessions survive a restart; retained messages too.
            out << "persistence true\npersistence_location " << dir_.string() << "/\n";
        } else {
            out << "persistence false\n";
        }
        out.close();
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{MOSQUITTO_PATH, "-c", conf});
        for (int i = 0; i < 500 && !Accepts(port_); ++i) std::this_thread::sleep_for(20ms);
    }
    void Stop() {
        process_->Signal(SIGTERM);
        process_->Wait();
        process_.reset();
    }
    // Its log (mosquitto logs to stderr) up to `text`, waiting for it at
    // most `wait`; or everything read by then.
    std::string LogUntil(const std::string &text, std::chrono::milliseconds wait) {
        return process_->ReadUntil(text, wait);
    }
    // Stops it; the rest of its log.
    std::string StopAndLog() {
        process_->Signal(SIGTERM);
        std::string log = process_->RestOfOutput();
        process_->Wait();
        process_.reset();
        return log;
    }
    // Killed, as by a crash or the OOM killer: nothing it held in memory
    // survives; Start() brings it back on the same port.
    void Kill() {
        process_->Signal(SIGKILL);
        process_->Wait();
        process_.reset();
    }
    // Frozen: clients find it gone when their keepalive runs out; what it
    // held (sessions, queues) is there again when it goes on.
    void Pause() { process_->Signal(SIGSTOP); }
    void Resume() { process_->Signal(SIGCONT); }
    int port() const { return port_; }

private:
    fs::path dir_;
    int port_;
    bool persistent_;
    std::string options_;
    std::unique_ptr<ChildProcess> process_;
};

// A subscriber that keeps every message, by topic.
class Subscriber {
public:
    // With an id: a persistent session, which keeps what arrives while the
    // subscriber (or the broker) is away.
    // With `caFile`: over TLS, checking the broker's certificate with that
    // CA (not its name: the test's observer connects to every broker the
    // tests make), and with a client certificate when there is one.
    explicit Subscriber(int port, const std::string &filter, const char *id = nullptr, const std::string &caFile = "",
                        const std::string &certFile = "", const std::string &keyFile = "") {
        mosquitto_lib_init();
        client_ = mosquitto_new(id, id == nullptr, this);
        if (!caFile.empty()) {
            mosquitto_tls_set(client_, caFile.c_str(), nullptr, certFile.empty() ? nullptr : certFile.c_str(),
                              keyFile.empty() ? nullptr : keyFile.c_str(), nullptr);
            mosquitto_tls_insecure_set(client_, true);
        }
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_message_v5_callback_set(
            client_, [](mosquitto *, void *self, const mosquitto_message *m, const mosquitto_property *props) {
                auto &s = *static_cast<Subscriber *>(self);
                std::string payload(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
                void *correlation = nullptr;
                uint16_t length = 0;
                if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false)) {
                    payload += " correlation=" + std::string(static_cast<char *>(correlation), length);
                    free(correlation);
                }
                std::lock_guard lock(s.mutex_);
                s.messages_[m->topic].push_back({payload, m->retain});
                s.changed_.notify_all();
            });
        filter_ = filter;
        mosquitto_connect_callback_set(client_, [](mosquitto *c, void *self, int rc) {
            if (rc == 0) mosquitto_subscribe(c, nullptr, static_cast<Subscriber *>(self)->filter_.c_str(), 1);
        });
        mosquitto_reconnect_delay_set(client_, 1, 2, false);
        mosquitto_connect(client_, "127.0.0.1", port, 10);
        mosquitto_loop_start(client_);
    }
    ~Subscriber() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }
    void Publish(const std::string &topic, const std::string &payload) {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    }
    void PublishRetained(const std::string &topic, const std::string &payload) {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
    }
    // An MQTT 5 request: the answer goes to `responseTopic` with `correlation`.
    void Request(const std::string &topic, const std::string &payload, const std::string &responseTopic,
                 const std::string &correlation) {
        mosquitto_property *props = nullptr;
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                             false, props);
        mosquitto_property_free_all(&props);
    }
    // Waits until a message on `topic` satisfies `match`; its payload.
    std::string WaitFor(const std::string &topic, const std::function<bool(const std::string &)> &match,
                        std::chrono::milliseconds wait = 15000ms) {
        std::unique_lock lock(mutex_);
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            for (const auto &m : messages_[topic]) {
                if (match(m.payload)) return m.payload;
            }
            if (changed_.wait_until(lock, end) == std::cv_status::timeout) return "";
        }
    }
    // The same for messages after the first `skip` on the topic.
    std::string WaitForAfter(const std::string &topic, size_t skip, const std::string &part,
                             std::chrono::milliseconds wait = 15000ms) {
        std::unique_lock lock(mutex_);
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto &list = messages_[topic];
            for (size_t i = skip; i < list.size(); ++i) {
                if (list[i].payload.find(part) != std::string::npos) return list[i].payload;
            }
            if (changed_.wait_until(lock, end) == std::cv_status::timeout) return "";
        }
    }
    std::string WaitFor(const std::string &topic, const std::string &part, std::chrono::milliseconds wait = 15000ms) {
        return WaitFor(topic, [&](const std::string &p) { return p.find(part) != std::string::npos; }, wait);
    }
    // What arrived on `topic`; with `live`, only what was published while
    // subscribed (not the retained value a subscribe brings).
    std::vector<std::string> All(const std::string &topic, bool live = false) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> payloads;
        for (const auto &m : messages_[topic]) {
            if (!live || !m.retained) payloads.push_back(m.payload);
        }
        return payloads;
    }
    // An MQTT 5 request that expires after `seconds` if not delivered.
    void PublishExpiring(const std::string &topic, const std::string &payload, uint32_t seconds, bool retained) {
        mosquitto_property *props = nullptr;
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, seconds);
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                             retained, props);
        mosquitto_property_free_all(&props);
    }
    bool Retained(const std::string &topic) {
        std::lock_guard lock(mutex_);
        return !messages_[topic].empty() && messages_[topic].front().retained;
    }

private:
    struct Message {
        std::string payload;
        bool retained;
    };
    mosquitto *client_;
    std::string filter_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<Message>> messages_;
};

// What every gateway test has: a directory of its own, a broker, cnetsim
// and the gateway, stopped and removed at the end.
class GatewayFixture : public ::testing::Test {
protected:
    // The test's directory, and mosquitto on a free port; `options` make
    // the broker's listener options once the directory is there.
    void MakeDirectoryAndBroker(const std::string &kind,
                                const std::function<std::string()> &options = [] { return std::string(); }) {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');  // a parameterised test's "Name/2"
        dir_ = fs::temp_directory_path() / (kind + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // mosquitto started as root reads its files as the mosquitto user.
        fs::permissions(dir_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        broker_ = std::make_unique<Broker>(dir_, FreePort(), false, options());
        ASSERT_TRUE(Accepts(broker_->port())) << "mosquitto did not start";
    }
    void TearDown() override {
        // What the gateway said explains most failures.
        if (HasFailure() && gateway_) {
            gateway_->Signal(SIGKILL);
            std::fprintf(stderr, "--- cnetgw's output ---\n%s--- end ---\n", gateway_->RestOfOutput().c_str());
        }
        gateway_.reset();
        sim_.reset();
        broker_.reset();
        fs::remove_all(dir_);
    }
    void StartGateway() {
        // In the test's own directory, where the configuration is, and with
        // it the default command record's state folder.
        gateway_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{CNETGW_PATH, config_, "--driver", CNET_DRIVER_PATH}, dir_.string());
    }

    fs::path dir_;
    std::string config_;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<CnetsimProcess> sim_;
    std::unique_ptr<ChildProcess> gateway_;
};

}  // namespace cnet::test

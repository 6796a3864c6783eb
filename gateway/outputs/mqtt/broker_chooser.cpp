#include "gateway/outputs/mqtt/broker_chooser.h"

#include "gateway/core/log.h"

namespace cnet::gateway::inline mqtt {

BrokerChooser::BrokerChooser(const BrokerConfig &broker) : brokers_(broker.addresses) {
    if (brokers_.empty()) brokers_.push_back({broker.uri, broker.host, broker.port, broker.tls});
}

std::vector<std::string> BrokerChooser::uris() const {
    std::vector<std::string> all;
    for (const BrokerAddress &b : brokers_) all.push_back(b.uri);
    return all;
}

BrokerChooser::Next BrokerChooser::After(End end, bool wasUp, const std::string &cause) {
    if (wasUp) backoff_.Reset();
    const bool several = brokers_.size() > 1;
    switch (end) {
        case End::kFallback:
            return {};
        case End::kLeft:
            // The next broker at once, or this one again after the backoff
            // when it is alone.
            if (several) {
                MoveOn(cause, "unreachable");
                return {std::chrono::milliseconds(0), true};
            }
            Report(cause, wasUp);
            return {backoff_.Next(), false};
        case End::kSilent:
            // A frozen broker would take the TCP connection again and
            // answer nothing: the next one first, at once.
            if (several) {
                MoveOn(cause, "stopped answering");
                return {std::chrono::milliseconds(0), true};
            }
            Report(cause, wasUp);
            return {backoff_.Next(), false};
        case End::kLost:
            // A broker that was up is tried again first (it may be back at
            // once, after a restart).
            Report(cause, wasUp);
            return {backoff_.Next(), false};
        case End::kFailed:
            break;
    }
    if (several && !wasUp) {
        MoveOn(cause, "unreachable");
        return {backoff_.Next(), true};
    }
    Report(cause, wasUp);
    return {backoff_.Next(), false};
}

void BrokerChooser::Connected(const char *protocol) {
    if (lastReported_ != "connected") {
        lastReported_ = "connected";
        Logf("connected to %s (MQTT %s)", current().uri.c_str(), protocol);
    }
    said_.clear();
}

// Said once per broker and cause: brokers that stay down, tried in turn,
// are not said again on every round.
void BrokerChooser::MoveOn(const std::string &cause, const char *what) {
    const std::string from = current().uri;
    current_ = (current_.load() + 1) % brokers_.size();
    if (said_.emplace(from, cause).second) {
        Logf("broker %s %s (%s); trying %s", from.c_str(), what, cause.c_str(), current().uri.c_str());
    }
    lastReported_ = cause;
}

// Said once per change: a lost connection each time, a failure to connect
// once per cause until the connection is up again (a broker that stays
// away can fail in turns of two ways).
void BrokerChooser::Report(const std::string &cause, bool wasUp) {
    const std::string &uri = current().uri;
    lastReported_ = cause;
    if (wasUp) {
        Logf("lost the connection to %s: %s; reconnecting", uri.c_str(), cause.c_str());
    } else if (said_.emplace(uri, cause).second) {
        Logf("cannot connect to %s: %s; trying again with backoff (up to 30 s)", uri.c_str(), cause.c_str());
    }
}

}  // namespace cnet::gateway::inline mqtt

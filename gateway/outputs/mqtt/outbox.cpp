#include "gateway/outputs/mqtt/outbox.h"

#include <mosquitto.h>

#include "gateway/core/log.h"

namespace cnet::gateway::inline mqtt {

void Outbox::Publish(const std::string &topic, const std::string &payload, bool retained) {
    std::lock_guard lock(mutex_);
    if (retained) retained_[topic] = payload;  // sent on (re)connect when not now
    if (!up_) {
        if (!retained) Hold({topic, payload, {}});
        return;
    }
    const int rc = transport_.Publish(topic, payload, qos_, retained);
    if (rc != MOSQ_ERR_SUCCESS && !retained) Hold({topic, payload, {}});
}

void Outbox::PublishRetained(const std::vector<RetainedSample> &samples) {
    std::lock_guard lock(mutex_);
    for (const RetainedSample &sample : samples) {
        retained_[*sample.topic] = sample.payload;  // sent on (re)connect when not now
        if (up_) transport_.Publish(*sample.topic, sample.payload, qos_, true);
    }
}

void Outbox::KeepSpooled(const std::string &topic, const std::string &payload) {
    std::lock_guard lock(mutex_);
    retained_[topic] = payload;
    spooledTopics_.insert(topic);
}

void Outbox::Send(const std::string &topic, const std::string &payload, std::vector<uint8_t> correlationData) {
    std::lock_guard lock(mutex_);
    if (!up_) {
        Hold({topic, payload, std::move(correlationData)});
        return;
    }
    transport_.PublishCorrelated(topic, payload, qos_, correlationData);
}

bool Outbox::PublishLive(const std::string &topic, const std::string &payload, int qos) {
    std::lock_guard lock(mutex_);
    if (!up_ || liveClosed_) return false;
    return transport_.Publish(topic, payload, qos, false) == MOSQ_ERR_SUCCESS;
}

void Outbox::CloseLive() {
    std::lock_guard lock(mutex_);
    liveClosed_ = true;
}

void Outbox::Up(bool republish, const std::function<void()> &first, Spool *spool) {
    std::lock_guard lock(mutex_);
    up_ = true;
    liveClosed_ = false;
    if (!republish) return;
    if (first) first();
    // What subscribers rely on being there: again after every reconnect.
    for (const auto &[topic, payload] : retained_) {
        // A topic with samples still in the spool gets its newest value
        // from there, after the older ones, so that each tag stays in order.
        if (spool != nullptr && spooledTopics_.count(topic) != 0 && spool->Holds(topic)) continue;
        transport_.Publish(topic, payload, qos_, true);
    }
    while (!held_.empty()) {
        transport_.PublishCorrelated(held_.front().topic, held_.front().payload, qos_, held_.front().correlationData);
        held_.pop_front();
    }
    heldOverflow_ = false;
}

void Outbox::Down() {
    std::lock_guard lock(mutex_);
    up_ = false;
}

// Kept for the next connection, a bounded number: the oldest go first,
// which is said once per outage.
void Outbox::Hold(Outgoing message) {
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

}  // namespace cnet::gateway::inline mqtt

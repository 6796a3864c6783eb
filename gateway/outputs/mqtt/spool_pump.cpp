#include "gateway/outputs/mqtt/spool_pump.h"

#include <chrono>
#include <vector>

namespace cnet::gateway::inline mqtt {

SpoolPump::SpoolPump(Spool &spool, Send send) : spool_(spool), send_(std::move(send)) {}

SpoolPump::~SpoolPump() { Stop(); }

void SpoolPump::Start() {
    // The spool commits in batches: the pump looks again after each.
    spool_.OnCommit([this] { Wake(); });
    thread_ = std::thread([this] { Run(); });
}

void SpoolPump::Stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // once: the spool may be gone by a second call
        stopping_ = true;
    }
    // The spool must not call into a pump that is going away.
    spool_.OnCommit(nullptr);
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SpoolPump::Wake() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
}

void SpoolPump::Up(size_t window) {
    {
        std::lock_guard lock(mutex_);
        up_ = true;
        window_ = window;
    }
    wake_.notify_all();
}

void SpoolPump::Down() {
    std::lock_guard lock(mutex_);
    up_ = false;
    inFlight_.clear();
    lastSent_ = 0;
    ++session_;
}

bool SpoolPump::Acknowledged(int mid) {
    int64_t id = 0;
    bool refill = false;
    {
        std::lock_guard lock(mutex_);
        // Acknowledged in the order sent, nearly always: the oldest first.
        auto found = inFlight_.begin();
        while (found != inFlight_.end() && found->first != mid) ++found;
        if (found == inFlight_.end()) return false;
        id = found->second;
        if (found == inFlight_.begin()) {
            inFlight_.pop_front();
        } else {
            inFlight_.erase(found);
        }
        ++delivered_;
        refill = inFlight_.size() + 1 == window_;  // the window was full
    }
    spool_.Remove(id);
    if (refill) wake_.notify_all();
    return true;
}

// Each wake-up hands over all the window has room for.
void SpoolPump::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Refilled as soon as the window has room. Waiting for half of it
        // to be acknowledged stalls on TCP: the broker holds back its
        // acknowledgements after the first (Nagle) until this side's TCP
        // acknowledges that one, which, with nothing to send, it does only
        // after its delayed-ACK timer (40 ms on Linux): at the broker's
        // default of 20 in flight, 20 samples per 40 ms. A publish sent at
        // once carries that acknowledgement, and the rest follow.
        if (!up_ || inFlight_.size() >= window_) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            continue;
        }
        const int64_t after = lastSent_;
        const uint64_t session = session_;
        const size_t room = window_ - inFlight_.size();
        // Read without the lock, so that acknowledgements go on meanwhile.
        lock.unlock();
        const std::vector<SpooledSample> next = spool_.After(after, room);
        lock.lock();
        // A reconnect meanwhile starts again from the oldest.
        if (session != session_ || after != lastSent_) continue;
        if (next.empty()) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            continue;
        }
        // Under the lock: an acknowledgement finds its sample in inFlight_.
        for (const SpooledSample &sample : next) {
            int mid = 0;
            if (!send_(sample, mid)) break;  // not up after all: tried again from lastSent_
            inFlight_.emplace_back(mid, sample.id);
            lastSent_ = sample.id;
        }
    }
}

}  // namespace cnet::gateway::inline mqtt

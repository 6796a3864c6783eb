// Delivery of spooled samples: a thread of its own hands them to the
// session in order, a window at a time, while the session is up; a
// sample leaves the spool only once the broker acknowledged it. After a
// reconnect what was not acknowledged goes again, from the oldest.
//
// One mutex guards all of its state; the send function is called under
// it, so that an acknowledgement always finds its sample.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "gateway/outputs/mqtt/spool.h"

namespace cnet::gateway::inline mqtt {

class SpoolPump {
public:
    // Hands a sample to the session at QoS 1: its message id, or false
    // when the session cannot take it.
    using Send = std::function<bool(const SpooledSample &sample, int &mid)>;

    SpoolPump(Spool &spool, Send send);
    ~SpoolPump();  // Stop()
    SpoolPump(const SpoolPump &) = delete;
    SpoolPump &operator=(const SpoolPump &) = delete;

    void Start();
    // Ends the thread; the spool no longer calls in.
    void Stop();
    // The session is up and takes `window` samples in flight.
    void Up(size_t window);
    // The session ended: what was not acknowledged goes again after Up.
    void Down();
    // The broker acknowledged message `mid`: true when it was a sample's.
    bool Acknowledged(int mid);
    uint64_t delivered() const { return delivered_.load(); }

private:
    void Run();
    void Wake();

    Spool &spool_;
    Send send_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool up_ = false;
    size_t window_ = 64;
    int64_t lastSent_ = 0;  // id of the last sample handed to the session
    uint64_t session_ = 0;  // counts the resets of lastSent_ and inFlight_
    // Message id and sample id, in the order sent, until acknowledged.
    std::deque<std::pair<int, int64_t>> inFlight_;
    std::atomic<uint64_t> delivered_{0};
    std::thread thread_;
};

}  // namespace cnet::gateway::inline mqtt

// The writes of a line: queued from any thread, carried out by the line's
// thread between scans, each answered once (done, failed, or refused when
// the line cannot carry it out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "client/connection.h"
#include "gateway/core/commands.h"
#include "gateway/core/config.h"

namespace cnet::gateway::inline lines {

class WriteQueue {
public:
    void Push(WriteCommand command);
    std::optional<WriteCommand> Pop();
    // Every write queued answered with `code` and `why`; none waits for ever.
    void RefuseAll(const std::string &why, const std::string &code);
    // Until `when`, a write is queued, Wake is called or `stopping()`.
    template <typename Stopping>
    void WaitUntil(std::chrono::steady_clock::time_point when, Stopping &&stopping) {
        std::unique_lock lock(mutex_);
        while (!stopping() && queue_.empty() && std::chrono::steady_clock::now() < when) {
            // Woken at least every 100 ms: a stop by a signal notifies nobody.
            wake_.wait_until(lock, std::min(when, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
        }
    }
    // Under the lock: a waiter that has just found nothing to do is
    // already waiting, and hears it.
    void Wake() {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<WriteCommand> queue_;
};

// Carries out `command` on `line` through `connection`: the driver's
// result, and the outcome its asker is told (with what a failure left in
// the PLC).
struct WriteDone {
    int32_t result = DRV_OK;
    WriteOutcome outcome;
};
WriteDone CarryOutWrite(client::Connection &connection, const LineConfig &line, const WriteCommand &command);

}  // namespace cnet::gateway::inline lines

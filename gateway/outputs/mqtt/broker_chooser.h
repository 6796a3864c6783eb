// Which broker of the list a link tries next, and when: the one in use
// until it cannot be reached, then the next, in turn; a broker that was
// up and was lost is tried again first, one that froze (connected, but
// silent) gives way to the next at once. The wait between attempts is the
// gateway's backoff, started afresh by a connection that was up. What
// happens is said on stderr once per change, not per attempt.
//
// Driven by the link's network thread alone; currentUri() and uris() may
// be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gateway/core/backoff.h"
#include "gateway/core/config.h"

namespace cnet::gateway::inline mqtt {

class BrokerChooser {
public:
    // How an attempt, or the session it began, ended.
    enum class End {
        kFailed,    // no connection: refused, unreachable, no answer to the CONNECT
        kLost,      // the connection that was up ended
        kSilent,    // the broker that was up stopped answering (frozen)
        kLeft,      // the session protocol left on purpose
        kFallback,  // the broker wants MQTT 3.1.1: the same one again, at once
    };
    struct Next {
        std::chrono::milliseconds wait{0};
        bool moved = false;  // another broker than the last one
    };

    explicit BrokerChooser(const BrokerConfig &broker);

    const BrokerAddress &current() const { return brokers_[current_.load()]; }
    std::string currentUri() const { return current().uri; }
    std::vector<std::string> uris() const;

    // After an attempt or a session: the broker to try next (current())
    // and the wait before it. `wasUp`: the broker had accepted the
    // connection.
    Next After(End end, bool wasUp, const std::string &cause);
    // The broker accepted the connection (said when it is news).
    void Connected(const char *protocol);

private:
    void MoveOn(const std::string &cause, const char *what);
    void Report(const std::string &cause, bool wasUp);

    std::vector<BrokerAddress> brokers_;  // at least one; never changed after construction
    std::atomic<size_t> current_{0};
    Backoff backoff_;
    std::string lastReported_;  // the cause said last: each is said once
    // The failures said since the last connection, by broker and cause: a
    // broker that stays away, alone or in a round of brokers, is said once
    // per cause, however often it is tried.
    std::set<std::pair<std::string, std::string>> said_;
};

}  // namespace cnet::gateway::inline mqtt

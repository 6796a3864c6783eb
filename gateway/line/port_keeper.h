// A line's port: opened at the start and again after it failed, with a
// backoff of at most the line's shortest scan interval, so that a port
// that comes back is found within one scan; its state ("running", "port
// error" and the cause) as the line's status gives it. Each loss and
// return is said once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/connection.h"
#include "gateway/core/backoff.h"
#include "gateway/core/config.h"
#include "gateway/line/line_events.h"

namespace cnet::gateway::inline lines {

class PortKeeper {
public:
    PortKeeper(const LineConfig &line, client::ConnectionOptions options);

    // The connection, open; null while the port is not.
    client::Connection *connection() { return connection_.get(); }
    LineState state() const { return state_; }
    // Why the line is not running; empty: it is.
    const std::string &cause() const { return cause_; }

    // Opens the port when it is not open. `changed`: the state or its cause
    // is not what it was (a status goes out at once).
    struct Opened {
        bool open = false;
        bool changed = false;
    };
    Opened Open();
    // How long to wait before the next attempt to open it.
    std::chrono::milliseconds Wait() { return reconnect_.Next(); }
    // After a request that failed with `result`: whether the port failed
    // (hung up, vanished), not the station.
    bool Failed(int32_t result);
    // The port dropped after Failed, to be opened again as at the start:
    // "port error" with the cause until it opens. The cause.
    const std::string &Lose();
    // The line ends: the port released, the state "stopped" for `why`.
    void Close(const std::string &why);

private:
    const LineConfig &line_;
    client::ConnectionOptions options_;
    std::unique_ptr<client::Connection> connection_;
    LineState state_ = LineState::kStarting;
    std::string cause_;
    Backoff reconnect_;
    bool opened_ = false;  // the port was open once (a return is said as such)
    std::string lostCause_;  // how the last request found it failed
};

}  // namespace cnet::gateway::inline lines

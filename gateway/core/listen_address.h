// Where the gateway's HTTP server and metrics endpoint listen: an IPv4
// address or [IPv6] with a port, checked when the configuration is read.
#pragma once

#include <string>
#include <string_view>

#include "gateway/core/result.h"

namespace cnet::gateway::inline model {

// Where to listen: an IPv4 address or [IPv6] with a port.
struct ListenAddress {
    std::string host;  // "127.0.0.1", "::1"
    int port = 0;
    bool v6 = false;
    // As written: "127.0.0.1:8080", "[::1]:8080".
    std::string Text() const;
};

// "127.0.0.1:8080", "0.0.0.0:8080", "[::1]:8080" or "localhost:8080";
// a failure naming the text and what is wrong with it for anything else.
Result<ListenAddress> ParseListenAddress(std::string_view text);

// Whether `address` can be listened on, found by binding a socket to it
// and letting it go; else why not (in use, permission, no such address).
Result<> CanListen(const ListenAddress &address);

// Whether an address listened on is the machine's own (127.0.0.0/8, ::1).
bool IsLoopback(const ListenAddress &address);
}  // namespace cnet::gateway::inline model

// Where the gateway's HTTP server and metrics endpoint listen: an IPv4
// address or [IPv6] with a port, checked when the configuration is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
// nullopt with the reason in `why` for anything else.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string *why = nullptr);

// Why `address` cannot be listened on (in use, permission, no such
// address), found by binding a socket to it and letting it go; empty when
// it can be.
std::string ListenProblem(const ListenAddress &address);

// Whether an address listened on is the machine's own (127.0.0.0/8, ::1).
bool IsLoopback(const ListenAddress &address);
}  // namespace cnet::gateway::inline model

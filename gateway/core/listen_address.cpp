/*
 * Turns the text of a listen setting into a host, a port and an address family, writes it back as
 * text, and tries out whether a socket can be bound there. ParseListenAddress stores the host
 * without its brackets and in numeric form, which the inet_pton calls in CanListen need and which
 * Text relies on when it puts the brackets back. Failures come back as text in a Result, and no
 * state is kept between calls.
 */
#include "gateway/core/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/option_values.h"

namespace cnet::gateway::inline model {
// A server library says only that it could not bind: the cause comes from
// a socket of our own.
Result<> CanListen(const ListenAddress &address) {
    const int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(std::strerror(errno));
    // With SO_REUSEADDR, connections of an earlier server still in TIME_WAIT do not make the port
    // look taken right after a restart.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int result;
    if (address.v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(address.port));
        ::inet_pton(AF_INET6, address.host.c_str(), &a.sin6_addr);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        // IPV6_V6ONLY has to be set before the bind: [::]:8080 then claims the IPv6 port alone and
        // does not clash with an IPv4 socket on 8080.
        result = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(address.port));
        ::inet_pton(AF_INET, address.host.c_str(), &a.sin_addr);
        result = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result == 0) return {};
    switch (error) {
        case EADDRINUSE:
            return Fail("the port is in use by another program");
        case EACCES:
        case EPERM:
            return Fail("permission denied (ports below 1024 need privileges; use a higher port)");
        case EADDRNOTAVAIL:
            return Fail("no interface of this machine has that address");
        default:
            return Fail(std::strerror(error));
    }
}

std::string ListenAddress::Text() const {
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
    const auto fail = [text](const std::string &reason) -> Result<ListenAddress> {
        return Fail("'" + std::string(text) + "' is not an address to listen on: " + reason +
                    " (give HOST:PORT, such as 127.0.0.1:8080 or [::1]:8080)");
    };
    ListenAddress address;
    std::string_view port;
    if (!text.empty() && text[0] == '[') {
        // In "[::1]:8080" the bracket closes at 4, so the host is the 3 characters from 1 and the
        // port starts at 6.
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return fail("the IPv6 address has no ']'");
        address.host = std::string(text.substr(1, close - 1));
        address.v6 = true;
        // The size is tested first, so that a text ending in ']' is not read past its end.
        if (close + 1 >= text.size() || text[close + 1] != ':') return fail("no :PORT after the address");
        port = text.substr(close + 2);
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1) return fail("not an IPv6 address");
    } else {
        // The last colon is taken, so "::1:8080" leaves "::1" as host and gets the hint about
        // brackets below.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail("no :PORT");
        address.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        // inet_pton reads only numeric addresses, and no name is looked up.
        if (address.host == "localhost") address.host = "127.0.0.1";
        in_addr parsed{};
        if (::inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) {
            return fail(address.host.find(':') != std::string::npos ? "an IPv6 address goes in brackets"
                                                                    : "not a numeric IPv4 address or localhost");
        }
    }
    try {
        // ParseInteger reports a bad number by throwing, which becomes a failure here; 0 is
        // refused, so no port is left to the system to pick.
        address.port = static_cast<int>(base::ParseInteger(std::string(port), 1, 65535, "port"));
    } catch (const base::UsageError &) {
        return fail("the port must be a number from 1 to 65535");
    }
    return address;
}

bool IsLoopback(const ListenAddress &address) {
    return address.v6 ? address.host == "::1" : address.host.rfind("127.", 0) == 0 || address.host == "localhost";
}

}  // namespace cnet::gateway::inline model

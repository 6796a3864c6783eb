/*
 * Offers a byte line over TCP to one client at a time. Listen binds an IPv4 address and gives the
 * listening socket to the new object. Connections are accepted and bytes received only inside
 * ReadByte, so a client is taken only while the caller keeps calling it. Received bytes wait in a
 * buffer that DropClient empties, and WriteAll answers whichever client is connected at that
 * moment.
 */
#include "host/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/descriptor_io.h"
#include "host/host_error.h"

namespace cnet::host {

std::unique_ptr<TcpServerLine> TcpServerLine::Listen(const std::string &where, bool refuseSecond) {
    std::string host = "127.0.0.1", port = where;
    if (const size_t colon = where.rfind(':'); colon != std::string::npos) {
        host = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    const long number = port.empty() || port.find_first_not_of("0123456789") != std::string::npos ? -1 : std::stol(port);
    if (number < 0 || number > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        throw HostError("bad TCP address '" + where + "': expected [IPv4ADDRESS:]PORT");
    }
    addr.sin_port = htons(static_cast<uint16_t>(number));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        // Read before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw HostError("cannot listen on " + where + ": " + why);
    }
    // Port 0 passes the range check and lets the system choose one; reading the bound address back
    // puts the real port into the line's address.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return std::unique_ptr<TcpServerLine>(
        new TcpServerLine(fd, host + ":" + std::to_string(ntohs(addr.sin_port)), refuseSecond));
}

TcpServerLine::~TcpServerLine() {
    DropClient();
    ::close(listener_);
}

void TcpServerLine::DropClient() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    // Bytes left from the old client must not be read as the next one's.
    inputHead_ = inputEnd_ = 0;
}

int TcpServerLine::ReadByte(uint8_t &byte, int timeoutMs) {
    if (inputHead_ < inputEnd_) {
        byte = input_[inputHead_++];
        return 1;
    }
    // A waiting client stays in the queue until the one served has gone.
    const short listen = client_ < 0 || refuseSecond_ ? POLLIN : 0;
    pollfd p[2] = {{listener_, listen, 0}, {client_, POLLIN, 0}};
    const int n = ::poll(p, client_ >= 0 ? 2 : 1, timeoutMs);
    if (n <= 0) return 0;  // the wait passed, or a signal
    if (p[0].revents & POLLIN) {
        const int incoming = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (incoming >= 0) {
            if (client_ < 0) {
                const int on = 1;
                ::setsockopt(incoming, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                client_ = incoming;
            } else {
                ::close(incoming);  // busy: one client at a time
            }
        }
    }
    // After a poll of the listener alone, p[1].revents is still 0, so a client accepted just now
    // is first read on the next call.
    if (client_ < 0 || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) return 0;
    const ssize_t got = ::recv(client_, input_, sizeof input_, 0);
    if (got > 0) {
        // The first byte is returned now: after a receive of 8, the next seven calls take theirs
        // from the buffer without polling.
        inputHead_ = 1;
        inputEnd_ = static_cast<size_t>(got);
        byte = input_[0];
        return 1;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) DropClient();  // gone: serve the next
    return 0;
}

bool TcpServerLine::WriteAll(std::span<const uint8_t> bytes) {
    if (client_ < 0) return true;  // nobody to answer
    // A client that does not take everything within a second is dropped, and the caller still gets
    // true.
    if (!WriteAllBefore(client_, bytes, std::chrono::steady_clock::now() + std::chrono::seconds(1), true)) DropClient();
    return true;
}

}  // namespace cnet::host

#include "host/tcp_port.h"

#include <fcntl.h>
#include <netdb.h>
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
namespace {

constexpr int kConnectTimeoutMs = 3000;

// "tcp://HOST:PORT" or "tcp://[V6]:PORT" to its host and port.
bool Split(const std::string &name, std::string &host, std::string &port) {
    std::string rest = name.substr(6);
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find("]:");
        if (close == std::string::npos) return false;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    return !host.empty() && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

void Tune(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A device server that vanishes without a word is found out.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle = 10, interval = 5, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

bool TcpPort::Names(const std::string &name) { return name.rfind("tcp://", 0) == 0; }

int TcpPort::Connect(const std::string &host, const std::string &port, std::string &why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        why = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    why = "no address";
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, kConnectTimeoutMs);
            int error = 0;
            socklen_t len = sizeof error;
            if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                rc = 0;
            } else {
                errno = rc == 0 ? ETIMEDOUT : (error != 0 ? error : errno);
                rc = -1;
            }
        }
        if (rc != 0) {
            why = std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) Tune(fd);
    return fd;
}

std::unique_ptr<TcpPort> TcpPort::Open(const std::string &name, int32_t baud) {
    std::string host, port, why;
    if (!Split(name, host, port)) throw HostError("bad TCP line '" + name + "': expected tcp://HOST:PORT");
    const int fd = Connect(host, port, why);
    if (fd < 0) throw HostError("cannot connect to " + name + ": " + why);
    return std::unique_ptr<TcpPort>(new TcpPort(fd, name, host, port, baud));
}

TcpPort::~TcpPort() { ::close(fd_); }

bool TcpPort::WriteAll(std::span<const uint8_t> bytes) {
    const bool sent = WriteAllBefore(fd_, bytes, std::chrono::steady_clock::now() + std::chrono::seconds(2), true);
    if (!sent) Fail(errno);
    return sent;
}

void TcpPort::DiscardInput() {
    ClearBuffer();
    uint8_t drop[256];
    for (;;) {
        const ssize_t n = ::recv(fd_, drop, sizeof drop, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) Fail(0);  // the server closed the connection
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Fail(errno);
        return;
    }
}

bool TcpPort::ArrivedNow() {
    const int got = TakeInNow([this](std::span<uint8_t> into) -> int {
        const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {  // the server closed the connection
            errno = 0;
            return -1;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    });
    return got > 0;
}

bool TcpPort::Reopen() {
    std::string why;
    const int fd = Connect(host_, port_, why);
    if (fd < 0) return false;
    ::close(fd_);
    fd_ = fd;
    connected_ = std::chrono::steady_clock::now();
    Reopened();
    return true;
}

std::string TcpPort::DescribeFailure(int error) const {
    const bool closed = error == 0 || error == EPIPE || error == ECONNRESET;
    // Nothing ever came from the server, and it closed soon after it took
    // the connection: a device server that serves one client at a time
    // does that to a second one.
    if (closed && bytesIn() == 0 && std::chrono::steady_clock::now() - connected_ < kClosedAtOnce) {
        return "the server closed the connection at once (busy with another client?)";
    }
    if (error == ECONNRESET) return "the connection was reset by the other side";
    if (closed) return "the connection was closed by the other side";
    if (error == ETIMEDOUT) return "the connection did not take the bytes in time";
    return LinePort::DescribeFailure(error);
}

}  // namespace cnet::host

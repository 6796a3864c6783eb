// A serial line behind a serial device server that exposes it as a raw TCP
// port: "tcp://HOST:PORT". Bytes go through unchanged; the server's own
// line settings govern the wire.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/line_port.h"

namespace cnet::host {

class TcpPort : public DescriptorPort {
public:
    // Whether `name` names a TCP line ("tcp://...").
    static bool Names(const std::string &name);
    // Connects (within a few seconds), with TCP_NODELAY and keepalive.
    // `baud` is the serial line's speed at the device server, which the
    // driver's waits follow. Throws HostError naming the address.
    static std::unique_ptr<TcpPort> Open(const std::string &name, int32_t baud);
    ~TcpPort() override;
    TcpPort(const TcpPort &) = delete;
    TcpPort &operator=(const TcpPort &) = delete;

    bool WriteAll(std::span<const uint8_t> bytes) override;
    void DiscardInput() override;
    bool Reopen() override;
    bool carriesFramesAtOnce() const override { return true; }

protected:
    std::string DescribeFailure(int error) const override;
    // One non-blocking receive into the buffer: what arrived, and a server
    // that closed the connection, found in one system call.
    bool ArrivedNow() override;

public:
    int32_t baud() const override { return baud_; }
    // The device server's framing is its own: 10 bits, as 8N1 takes.
    std::chrono::nanoseconds characterTime() const override {
        const int64_t baud = baud_ > 0 ? baud_ : 9600;
        return std::chrono::nanoseconds((10 * int64_t{1'000'000'000} + baud - 1) / baud);
    }
    std::string Describe() const override { return name_; }

private:
    TcpPort(int fd, std::string name, std::string host, std::string port, int32_t baud)
        : DescriptorPort(fd), name_(std::move(name)), host_(std::move(host)), port_(std::move(port)), baud_(baud) {}
    static int Connect(const std::string &host, const std::string &port, std::string &why);

    // A close this soon after connecting, before the server sent anything,
    // is a refusal rather than an end.
    static constexpr std::chrono::seconds kClosedAtOnce{2};

    std::string name_, host_, port_;
    int32_t baud_;
    std::chrono::steady_clock::time_point connected_ = std::chrono::steady_clock::now();
};

}  // namespace cnet::host

// The other side of a TCP line, as a serial device server offers it: a
// listening socket that serves one client at a time. A second client waits
// in the queue or is refused, as the server is told.
#pragma once

#include <memory>
#include <string>

#include "host/line.h"

namespace cnet::host {

class TcpServerLine : public Line {
public:
    // "PORT" or "ADDR:PORT" (default address 127.0.0.1). Throws HostError.
    static std::unique_ptr<TcpServerLine> Listen(const std::string &where, bool refuseSecond);
    ~TcpServerLine() override;
    TcpServerLine(const TcpServerLine &) = delete;
    TcpServerLine &operator=(const TcpServerLine &) = delete;

    // A byte from the client; 0 also while no client is connected, or when
    // the client has just gone (the next one is then served).
    int ReadByte(uint8_t &byte, int timeoutMs) override;
    bool WriteAll(std::span<const uint8_t> bytes) override;
    std::string Describe() const override { return "tcp " + address_; }
    const std::string &address() const { return address_; }

private:
    TcpServerLine(int listener, std::string address, bool refuseSecond)
        : listener_(listener), address_(std::move(address)), refuseSecond_(refuseSecond) {}
    void DropClient();

    int listener_;
    int client_ = -1;
    // What the client sent and was not served yet: a request comes in one
    // read, not one system call per byte.
    uint8_t input_[256];
    size_t inputHead_ = 0, inputEnd_ = 0;
    std::string address_;
    bool refuseSecond_;
};

}  // namespace cnet::host

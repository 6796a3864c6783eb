#include "host/serial_host.h"

#include <cstdarg>
#include <cstdio>
#include <thread>

namespace cnet::host {
namespace {

thread_local SerialHost *tLogHost = nullptr;

}  // namespace

SerialHost::SerialHost(SerialPort &port) : port_(port), previous_(tLogHost) {
    record_.host = this;
    record_.device.uart = &uart_;
    record_.device.baudRate = port.line().baud;
    uart_.Send = &SerialHost::Send;
    uart_.Recv = &SerialHost::Recv;
    uart_.SetTimeParam = &SerialHost::SetTimeParam;
    uart_.Delay = &SerialHost::Delay;
    uart_.Log = &SerialHost::Log;
    tLogHost = this;
}

SerialHost::~SerialHost() {
    if (tLogHost == this) tLogHost = previous_;
}

int32_t SerialHost::Send(CommDevice *device, const uint8_t *data, int32_t length) {
    SerialHost &host = Of(device);
    if (data == nullptr) {
        // Before every attempt: a late answer to an earlier request must never
        // be taken for the answer to this one.
        host.port_.DiscardInput();
        return 0;
    }
    if (length < 0) return -1;
    const std::span<const uint8_t> bytes(data, static_cast<size_t>(length));
    if (host.trace_) host.trace_(Direction::kSent, bytes, std::chrono::system_clock::now());
    return host.port_.WriteAll(bytes) ? length : -1;
}

int32_t SerialHost::Recv(CommDevice *device, uint8_t *buffer, int32_t length) {
    SerialHost &host = Of(device);
    if (length < 1) return 0;
    const int wait = host.waitMs_ > 0 ? host.waitMs_ : host.defaultWaitMs_;
    uint8_t byte;
    const int got = host.port_.ReadByte(byte, wait);
    if (got != 1) return got;
    buffer[0] = byte;
    if (host.trace_) host.trace_(Direction::kReceived, {buffer, 1}, std::chrono::system_clock::now());
    return 1;
}

void SerialHost::SetTimeParam(CommDevice *device, int32_t, int32_t, int32_t wait, int32_t, int32_t) {
    Of(device).waitMs_ = wait;
}

void SerialHost::Delay(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SerialHost::Log(int32_t, int32_t, int32_t, const char *format, ...) {
    SerialHost *host = tLogHost;
    if (host == nullptr || !host->log_ || format == nullptr) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    host->log_(line);
}

}  // namespace cnet::host

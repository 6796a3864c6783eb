// The Uart callbacks over a serial port, for one CommDevice: what a panel
// runtime lends the driver, built for Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "driver/cnet_driver.h"
#include "host/serial_port.h"

namespace cnet::host {

enum class Direction { kSent, kReceived };

// Sees every byte that goes over the line, with the time it went.
using TraceHook = std::function<void(Direction direction, std::span<const uint8_t> bytes,
                                     std::chrono::system_clock::time_point when)>;
using LogSink = std::function<void(std::string_view line)>;

class SerialHost {
public:
    explicit SerialHost(SerialPort &port);
    ~SerialHost();
    SerialHost(const SerialHost &) = delete;
    SerialHost &operator=(const SerialHost &) = delete;

    // The record to hand to the driver's exports; its uart points at this
    // host's table. Timing, limits and the configuration are the caller's.
    CommDevice &device() { return record_.device; }
    SerialPort &port() { return port_; }

    // The driver's waits are in milliseconds. A first-byte wait of 0 (no
    // response timeout set) waits this long instead.
    void SetDefaultWait(int milliseconds) { defaultWaitMs_ = milliseconds; }
    void SetTrace(TraceHook hook) { trace_ = std::move(hook); }
    // Log and Delay carry no device: the driver's log lines go to the sink
    // of the host most recently made on the calling thread.
    void SetLogSink(LogSink sink) { log_ = std::move(sink); }

private:
    struct Record {
        CommDevice device;  // first: the callbacks find the host from the record
        SerialHost *host;
    };
    static SerialHost &Of(CommDevice *device) { return *reinterpret_cast<Record *>(device)->host; }
    static int32_t Send(CommDevice *device, const uint8_t *data, int32_t length);
    static int32_t Recv(CommDevice *device, uint8_t *buffer, int32_t length);
    static void SetTimeParam(CommDevice *device, int32_t, int32_t, int32_t wait, int32_t, int32_t);
    static void Delay(uint32_t milliseconds);
    static void Log(int32_t level, int32_t, int32_t, const char *format, ...);

    SerialPort &port_;
    Record record_{};
    Uart uart_{};
    int waitMs_ = 0;
    int defaultWaitMs_ = 1000;
    TraceHook trace_;
    LogSink log_;
    SerialHost *previous_;  // the thread's log host before this one
};

}  // namespace cnet::host

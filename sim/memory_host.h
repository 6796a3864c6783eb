// A host whose serial line is a Simulator in memory: Send hands the frame to
// the simulator, Recv plays its reply one byte per call. The real driver
// runs against it with no serial port.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>

#include <cnet_driver.h>
#include "host/line_events.h"
#include "sim/simulator.h"

namespace cnet::sim {

class MemoryHost {
public:
    explicit MemoryHost(Simulator &simulator);
    MemoryHost(const MemoryHost &) = delete;
    MemoryHost &operator=(const MemoryHost &) = delete;

    // The device record to hand to the driver's exports. Its uart points at
    // this host's table; timing and limits are the caller's to set.
    CommDevice &device() { return record_.device; }
    Uart &uart() { return uart_; }

    uint64_t framesSent() const { return framesSent_; }

    // Sees every byte that goes over the in-memory line: sent = true for the
    // driver's frames, false for the bytes it receives.
    using Observer = std::function<void(bool sent, std::span<const uint8_t> bytes)>;
    void SetObserver(Observer observer) { observer_ = std::move(observer); }
    // The same events as the serial host gives (host::LineEvent).
    void SetLineHook(host::LineHook hook) { line_ = std::move(hook); }

private:
    struct Record {
        CommDevice device;  // first: the callbacks find the host from it
        MemoryHost *host;
    };
    static MemoryHost &Of(CommDevice *device) { return *reinterpret_cast<Record *>(device)->host; }
    static int32_t Send(CommDevice *device, const uint8_t *data, int32_t length);
    static int32_t Recv(CommDevice *device, uint8_t *buffer, int32_t length);
    static void SetTimeParam(CommDevice *device, int32_t, int32_t, int32_t wait, int32_t, int32_t);
    static void Delay(uint32_t) {}

    Simulator &simulator_;
    Record record_{};
    Uart uart_{};
    std::deque<Segment> input_;  // the reply not yet received
    size_t played_ = 0;          // bytes of the first segment already received
    int32_t wait_ = 0;           // last set by SetTimeParam, in ms; 0: the host's default
    uint64_t framesSent_ = 0;
    Observer observer_;
    host::LineHook line_;
    void Emit(host::LineEventKind kind, std::span<const uint8_t> bytes = {}, int32_t value = 0) {
        if (line_) line_({kind, bytes, value, std::chrono::system_clock::now()});
    }
};

}  // namespace cnet::sim

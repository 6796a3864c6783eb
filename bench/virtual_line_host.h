// A host whose serial line runs on a virtual clock: every byte sent or
// received costs one character time, a Recv that finds nothing costs the
// wait last set, and the simulated PLC answers after a turnaround. The
// driver runs at full speed while the clock tells how long the line took.
#pragma once

#include <cstdint>
#include <deque>

#include "driver/cnet_driver.h"
#include "sim/simulator.h"

namespace cnet::bench {

struct LineCosts {
    int32_t baud = 9600;
    int bitsPerCharacter = 10;  // 11 with parity or two stop bits
    double turnaroundMs = 5.0;
};

class VirtualLineHost {
public:
    VirtualLineHost(sim::Simulator &simulator, const LineCosts &costs);
    VirtualLineHost(const VirtualLineHost &) = delete;
    VirtualLineHost &operator=(const VirtualLineHost &) = delete;

    CommDevice &device() { return record_.device; }

    double nowMs() const { return nowMs_; }
    uint64_t frames() const { return frames_; }
    uint64_t bytesOnWire() const { return bytes_; }
    uint64_t turnarounds() const { return turnarounds_; }
    double characterMs() const { return characterMs_; }
    // The least time the line needs for what went over it so far.
    double WireBoundMs() const {
        return static_cast<double>(bytes_) * characterMs_ + turnarounds_ * costs_.turnaroundMs;
    }

private:
    struct Record {
        CommDevice device;
        VirtualLineHost *host;
    };
    struct Arrival {
        double atMs;  // the byte is complete at this time
        uint8_t byte;
    };
    static VirtualLineHost &Of(CommDevice *device) { return *reinterpret_cast<Record *>(device)->host; }
    static int32_t Send(CommDevice *device, const uint8_t *data, int32_t length);
    static int32_t Recv(CommDevice *device, uint8_t *buffer, int32_t length);
    static void SetTimeParam(CommDevice *device, int32_t, int32_t, int32_t wait, int32_t, int32_t);

    sim::Simulator &simulator_;
    LineCosts costs_;
    double characterMs_;
    Record record_{};
    Uart uart_{};
    std::deque<Arrival> input_;
    double nowMs_ = 0;
    int32_t waitMs_ = 0;
    uint64_t frames_ = 0, bytes_ = 0, turnarounds_ = 0;
};

}  // namespace cnet::bench

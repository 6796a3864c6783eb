// A host whose serial line runs on a virtual clock: every byte sent or
// received costs one character time, a Recv that finds nothing costs the
// wait last set, and the simulated PLC answers after a turnaround. The
// driver runs at full speed while the clock tells how long the line took.
//
// It keeps time as a line does: an answer that is late is still late after
// the data-less Send, which discards only what has arrived by then. It
// recovers the line as the serial host does: after an exchange that did not
// end with one whole answer, it discards what arrives until the line has
// been silent for the recovery interval, and a frame waits for the answers
// the line still owes that could pass for its own (AnswerLedger).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <cnet_driver.h>
#include "host/answer_ledger.h"
#include "sim/simulator.h"

namespace cnet::sim {

struct LineCosts {
    int32_t baud = 9600;
    int bitsPerCharacter = 10;  // 11 with parity or two stop bits
    double turnaroundMs = 5.0;
};

class VirtualLineHost {
public:
    VirtualLineHost(Simulator &simulator, const LineCosts &costs);
    VirtualLineHost(const VirtualLineHost &) = delete;
    VirtualLineHost &operator=(const VirtualLineHost &) = delete;

    CommDevice &device() { return record_.device; }

    // Below 0 (the default): the device's responseTimeout; 0: off.
    void SetRecovery(int32_t intervalMs, int32_t maxMs = 5000) {
        recoveryMs_ = intervalMs;
        maxRecoveryMs_ = maxMs;
    }

    double nowMs() const { return nowMs_; }
    uint64_t frames() const { return frames_; }
    uint64_t bytesOnWire() const { return bytes_; }
    uint64_t turnarounds() const { return turnarounds_; }
    uint64_t recoveries() const { return recoveries_; }
    double recoveryMs() const { return recoveryTotalMs_; }
    // Frames that waited for owed answers, and how long they waited in all.
    uint64_t owedWaits() const { return owedWaits_; }
    double owedWaitMs() const { return owedWaitTotalMs_; }
    // Frames not sent because owed answers could still come at the bound.
    uint64_t notInStep() const { return notInStep_; }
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

    void DiscardArrived();
    void WaitForQuiet();
    // Takes the front byte off the line into the books.
    void TakeFront();
    bool WaitForOwedAnswers(std::span<const uint8_t> frame);
    int32_t RecoveryIntervalMs() const;

    Simulator &simulator_;
    LineCosts costs_;
    double characterMs_;
    Record record_{};
    Uart uart_{};
    std::deque<Arrival> input_;
    std::vector<uint8_t> lastFrame_;
    std::vector<uint8_t> received_;
    double nowMs_ = 0;
    int32_t waitMs_ = 0;
    int32_t recoveryMs_ = -1;
    int32_t maxRecoveryMs_ = 5000;
    uint64_t frames_ = 0, bytes_ = 0, turnarounds_ = 0, recoveries_ = 0;
    double recoveryTotalMs_ = 0;
    host::AnswerLedger ledger_;
    bool lastClean_ = true;
    uint64_t sequence_ = 0, owedWaits_ = 0, notInStep_ = 0;
    double owedWaitTotalMs_ = 0;
};

}  // namespace cnet::sim

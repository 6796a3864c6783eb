// The Uart callbacks over a serial port, for one CommDevice: what a panel
// runtime lends the driver, built for Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <cnet_driver.h>
#include "host/answer_ledger.h"
#include "host/line_events.h"
#include "host/serial_port.h"

namespace cnet::host {

enum class Direction { kSent, kReceived };

// Sees every byte that goes over the line, with the time it went.
using TraceHook = std::function<void(Direction direction, std::span<const uint8_t> bytes,
                                     std::chrono::system_clock::time_point when)>;
using LogSink = std::function<void(std::string_view line)>;

class SerialHost {
public:
    explicit SerialHost(LinePort &port);
    // Lets the line go only once every answer it owes has come in or can no
    // longer come (see SettleOwedAnswers).
    ~SerialHost();
    SerialHost(const SerialHost &) = delete;
    SerialHost &operator=(const SerialHost &) = delete;

    // The record to hand to the driver's exports; its uart points at this
    // host's table. Timing, limits and the configuration are the caller's.
    CommDevice &device() { return record_.device; }
    LinePort &port() { return port_; }
    // For adapters that hear their own transmission: after each frame the
    // host reads back exactly the bytes it sent and compares them; a
    // difference (a collision on the bus) fails the send.
    void SetEcho(bool echo) { echo_ = echo; }

    // The driver's waits are in milliseconds. A first-byte wait of 0 (no
    // response timeout set) waits this long instead.
    //
    // Reception wakes once per answer rather than once per byte: the frame
    // sent tells how long its answer is, and once its first byte is in
    // (ACK or NAK) the host sleeps until the rest is due at the line's
    // speed, never past the driver's wait, and takes in what came in one
    // read; the driver's Recv calls are then served from that buffer.
    // When the rest is not all there (a shorter, damaged or paused answer)
    // the host waits byte-wise under the driver's wait, as it does for
    // bytes beyond the predicted end: the driver's reception and its check
    // decide, never the prediction.
    void SetDefaultWait(int milliseconds) { defaultWaitMs_ = milliseconds; }
    // Off: one wait per byte and waits in whole milliseconds only, the way
    // reception went before it was batched; a reference for benchmarks.
    void SetBatching(bool on) { batching_ = on; }

    // Line recovery: before an attempt that follows one whose answer did not
    // come back whole and clean (nothing, a damaged or foreign answer, bytes
    // left over), the host discards what arrives until the line has been
    // silent for the recovery interval, for at most maxMs, so that a late
    // answer cannot be taken for the next one. An interval below 0 (the
    // default) uses the device's responseTimeout; 0 turns recovery off.
    void SetRecovery(int intervalMs, int maxMs = kDefaultMaxRecoveryMs) {
        recoveryMs_ = intervalMs;
        maxRecoveryMs_ = maxMs;
    }
    static constexpr int kDefaultMaxRecoveryMs = 5000;
    // Quiet waits made so far, and how long they took in all.
    uint64_t recoveries() const { return recoveries_; }

    // Owed answers: every frame sent owes an answer, every whole answer that
    // comes back pays one off, whenever it comes (see AnswerLedger). A frame
    // waits for the owed answers that could pass for its own, or until they
    // cannot come any more; when that takes longer than the bound (at least
    // the recovery's maxMs), the frame is not sent and Send fails.
    // Call before each request, so that its frames are not taken for an
    // earlier request's even when their bytes are the same.
    void BeginRequest() { ledger_.BeginRequest(); }
    const AnswerLedger &ledger() const { return ledger_; }
    // Answers that came after their reception had given up, answers nobody
    // was owed, and frames that waited for owed answers.
    uint64_t lateAnswers() const { return lateAnswers_; }
    uint64_t extraAnswers() const { return extraAnswers_; }
    uint64_t owedWaits() const { return owedWaits_; }
    // Before the line goes to its next user (another program, or a new
    // host on the same port), the answers it still owes must have come in
    // or be past coming: the next user's ledger knows nothing of them, and
    // one arriving during its first request would pass for that request's
    // answer. While answers are owed, waits until the line has been silent
    // for the recovery interval and, for a station that has answered
    // before, until its owed answers cannot come any more (twice its
    // slowest answer after their frames, plus that interval), taking what
    // arrives; at most the recovery's maxMs. A station never heard from is
    // most likely not there: the silence is all it is waited for. A stop
    // or a failed port ends the wait. Returns the ms waited.
    int SettleOwedAnswers();
    // How long SettleOwedAnswers would wait at most, in ms (0: nothing owed).
    int OwedForMs();
    // How long a request to `station` would wait for the answers it still
    // owes before its first frame may go, in ms (0: none), so that a caller
    // with other stations on the line can serve them meanwhile.
    int StationWaitMs(uint8_t station);
    // Between requests: takes what has arrived by now (late answers paying
    // what they owe), without waiting. What it takes counts as come back
    // after the last frame: that exchange did not end clean.
    void TakeArrived();
    // Whether the destructor settles them (on by default).
    void SetSettleOnClose(bool on) { settleOnClose_ = on; }
    // Reopens of a port that had failed.
    uint64_t reopens() const { return reopens_; }
    void SetTrace(TraceHook hook) { trace_ = std::move(hook); }
    // Sees every call the driver makes and what the line did (see LineEvent).
    void SetLineHook(LineHook hook) { line_ = std::move(hook); }
    // Once *stop is set (by a signal handler), waits end at once and every
    // Send and Recv fails, so that a running request returns within a
    // slice of a wait.
    void SetStopFlag(const volatile std::sig_atomic_t *stop) {
        stop_ = stop;
        port_.SetStopFlag(stop);
    }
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

    // Whether the bytes received since the last frame are one whole answer
    // to it (ACK or NAK, its station and command, a matching check) and
    // nothing else.
    bool ExchangeWasClean();
    // Waits until no owed answer could pass for `frame`'s. False when the
    // wait hit its bound, the port failed or a stop was asked for.
    bool WaitForOwedAnswers(std::span<const uint8_t> frame);
    // Bytes taken off the line, by the driver or the host itself.
    void Account(std::span<const uint8_t> bytes);
    LinePort::ByteSink AccountSink() {
        return [this](std::span<const uint8_t> bytes) {
            Emit(LineEventKind::kTakenByHost, bytes);
            Account(bytes);
        };
    }
    int FirstByteWaitMs() const;
    // The wait last set (the default while none is), to the microsecond.
    std::chrono::steady_clock::duration Wait() const;
    // The next byte for the driver once the buffer is empty: 1, 0 when the
    // wait passed, -1 on a failure or a stop.
    int AwaitByte(uint8_t &byte);
    // A failed port is opened again, at most once per backoff step.
    bool EnsurePortOpen();
    int RecoveryIntervalMs();

    LinePort &port_;
    bool echo_ = false;
    bool ReadBackEcho(std::span<const uint8_t> frame);
    Record record_{};
    std::vector<uint8_t> lastFrame_;  // the last frame sent
    std::vector<uint8_t> received_;   // what came back since
    bool sendFailed_ = false;
    bool lastClean_ = true;  // the exchange before the frame being sent ended clean
    bool inputChecked_ = false;  // the call without data looked at the input just now
    AnswerLedger ledger_;
    uint64_t sequence_ = 0;  // frames sent
    uint64_t lateAnswers_ = 0;
    uint64_t extraAnswers_ = 0;
    uint64_t owedWaits_ = 0;
    bool settleOnClose_ = true;
    int recoveryMs_ = -1;
    int maxRecoveryMs_ = kDefaultMaxRecoveryMs;
    uint64_t recoveries_ = 0;
    uint64_t reopens_ = 0;
    std::chrono::steady_clock::time_point nextReopen_{};
    std::chrono::milliseconds reopenBackoff_{0};
    Uart uart_{};
    int waitMs_ = 0;
    // When the answer's first byte was served, and how many bytes had come by then.
    std::chrono::steady_clock::time_point answerStart_{};
    size_t answerStartCount_ = 0;
    bool caughtUp_ = false;  // the answer fell behind its pace once already
    bool batching_ = true;
    int defaultWaitMs_ = 1000;
    TraceHook trace_;
    LineHook line_;
    const volatile std::sig_atomic_t *stop_ = nullptr;
    void Emit(LineEventKind kind, std::span<const uint8_t> bytes = {}, int32_t value = 0, uint64_t sequence = 0);
    bool Stopped() const { return stop_ != nullptr && *stop_; }
    LogSink log_;
    SerialHost *previous_;  // the thread's log host before this one
};

}  // namespace cnet::host

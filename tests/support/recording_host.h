// A host for tests: implements the Uart table over a script, and records
// every callback the driver makes, in order.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <cnet_driver.h>

namespace cnet::test {

enum class CallKind { kSend, kRecv, kSetTimeParam, kDelay, kLog };

struct HostCall {
    CallKind kind = CallKind::kSend;
    int32_t value = 0;           // Send: length; Recv: result; SetTimeParam: wait; Delay: delay
    std::vector<uint8_t> bytes;  // Send: the bytes handed over
    std::string format;          // Log: the format string as passed
    std::string line;            // Log: the formatted line
    bool nullData = false;       // Send: called with a null data pointer
    // SetTimeParam: the other four arguments, in order (a, b, c, d).
    std::array<int32_t, 4> extra{};
};

// What the host does during one attempt, which starts with the Send that
// carries no data.
struct AttemptScript {
    std::vector<uint8_t> answer;         // played one byte per Recv
    int32_t afterAnswer = 0;             // Recv's result once the answer is used up: 0 or -1
    int32_t readyResult = 0;             // result of the Send without data
    std::optional<int32_t> frameResult;  // result of the frame's Send; default: its length
    std::optional<int32_t> recvResult;   // when set, every Recv returns this and stores a byte
};

// Plays `answer`, then Recv returns `afterAnswer` (0: the wait passes; -1: the port fails).
AttemptScript AnswerScript(const std::string &answer, int32_t afterAnswer = 0);

class RecordingHost {
public:
    RecordingHost();
    RecordingHost(const RecordingHost &) = delete;
    RecordingHost &operator=(const RecordingHost &) = delete;

    CommDevice &device() { return record_.device; }
    Uart &uart() { return uart_; }

    // Attempts play these scripts in order; after the last, the host answers
    // through the responder when one is set, otherwise it stays silent.
    void Then(AttemptScript script) { scripts_.push_back(std::move(script)); }
    void ThenAnswer(const std::string &answer);
    void ThenSilence() { Then(AttemptScript{}); }
    void SetResponder(std::function<std::vector<uint8_t>(const std::vector<uint8_t> &frame)> responder) {
        responder_ = std::move(responder);
    }

    const std::vector<HostCall> &calls() const { return calls_; }
    void ClearCalls() { calls_.clear(); }
    // Forgets the calls and the scripts not yet played.
    void Reset() {
        calls_.clear();
        scripts_.clear();
    }
    int Count(CallKind kind) const;
    std::vector<std::string> LogFormats() const;
    // The frames handed to Send, as text.
    std::vector<std::string> Frames() const;

private:
    struct Record {
        CommDevice device;  // first, so the callbacks find the host from the device
        RecordingHost *host;
    };
    static RecordingHost &Of(CommDevice *device);
    static int32_t Send(CommDevice *device, const uint8_t *data, int32_t length);
    static int32_t Recv(CommDevice *device, uint8_t *buffer, int32_t length);
    static void SetTimeParam(CommDevice *device, int32_t, int32_t, int32_t wait, int32_t, int32_t);
    static void Delay(uint32_t delay);
    static void Log(int32_t level, int32_t a, int32_t b, const char *format, ...);

    Record record_{};
    Uart uart_{};
    std::deque<AttemptScript> scripts_;
    AttemptScript current_;
    bool scripted_ = false;  // the current attempt plays a script, not the responder
    size_t played_ = 0;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> responder_;
    std::vector<HostCall> calls_;
};

// Frame text with control characters as <ENQ>, <EOT>, <ACK>, <NAK>, <ETX>
// turned into their bytes, and back.
std::string Wire(std::string text);
std::string Named(const std::string &bytes);

// An answer: the start as Wire() reads it, then ETX and a matching BCC.
std::string AnswerFrame(const std::string &start);
// A request: the start as Wire() reads it, then EOT and the BCC.
std::string RequestFrame(const std::string &start);

}  // namespace cnet::test

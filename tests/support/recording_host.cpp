/*
 * Plays a queue of scripted attempts to the driver through its callback table and keeps each call
 * in calls_. A Send with null data opens an attempt and takes the next script, or a blank one when
 * the queue is empty; the frame's Send may then ask the responder for an answer, and Recv hands it
 * out byte by byte. Send, Recv and SetTimeParam find their host through the device, while Delay
 * and Log use the thread's current host. The text helpers build frames to script and make recorded
 * bytes readable.
 */
#include "tests/support/recording_host.h"

#include <cstdarg>
#include <cstdio>

#include "protocol/cnet_text.h"

namespace cnet::test {
namespace {

// Delay carries no device; the host most recently made on this thread
// records it.
thread_local RecordingHost *tCurrentHost = nullptr;

HostCall MakeCall(CallKind kind, int32_t value) {
    HostCall call;
    call.kind = kind;
    call.value = value;
    return call;
}

}  // namespace

RecordingHost::RecordingHost() {
    record_.host = this;
    record_.device.uart = &uart_;
    record_.device.baudRate = 9600;
    record_.device.retryCount = 1;
    uart_.Send = &RecordingHost::Send;
    uart_.Recv = &RecordingHost::Recv;
    uart_.SetTimeParam = &RecordingHost::SetTimeParam;
    uart_.Delay = &RecordingHost::Delay;
    uart_.Log = &RecordingHost::Log;
    tCurrentHost = this;
}

// The cast holds because the device is the first member of Record; it must be the one device()
// returns, as a copy has no host pointer behind it.
RecordingHost &RecordingHost::Of(CommDevice *device) { return *reinterpret_cast<Record *>(device)->host; }

AttemptScript AnswerScript(const std::string &answer, int32_t afterAnswer) {
    AttemptScript script;
    script.answer.assign(answer.begin(), answer.end());
    script.afterAnswer = afterAnswer;
    return script;
}

void RecordingHost::ThenAnswer(const std::string &answer) { Then(AnswerScript(answer)); }

int32_t RecordingHost::Send(CommDevice *device, const uint8_t *data, int32_t length) {
    RecordingHost &host = Of(device);
    HostCall call = MakeCall(CallKind::kSend, length);
    call.nullData = data == nullptr;
    if (data != nullptr && length > 0) call.bytes.assign(data, data + length);
    host.calls_.push_back(call);

    if (data == nullptr) {  // a new attempt begins
        // Remembered for the whole attempt: taking the last script empties the queue, so a later
        // look at scripts_ could not tell that this attempt is scripted.
        host.scripted_ = !host.scripts_.empty();
        if (host.scripted_) {
            host.current_ = std::move(host.scripts_.front());
            host.scripts_.pop_front();
        } else {
            host.current_ = AttemptScript{};
        }
        host.played_ = 0;
        return host.current_.readyResult;
    }
    if (!host.scripted_ && host.responder_) {
        host.current_.answer = host.responder_(call.bytes);
    }
    // Unless the script sets a result, the whole frame counts as sent.
    return host.current_.frameResult.value_or(length);
}

int32_t RecordingHost::Recv(CommDevice *device, uint8_t *buffer, int32_t length) {
    RecordingHost &host = Of(device);
    int32_t result;
    // A set recvResult overrides the answer on every call, and one byte is stored whatever the
    // result is.
    if (host.current_.recvResult) {
        buffer[0] = 'x';
        result = *host.current_.recvResult;
    } else if (host.played_ < host.current_.answer.size() && length >= 1) {
        // One byte per call, however many were asked for: a three-byte answer takes three calls,
        // and the fourth gets afterAnswer.
        buffer[0] = host.current_.answer[host.played_++];
        result = 1;
    } else {
        result = host.current_.afterAnswer;
    }
    host.calls_.push_back(MakeCall(CallKind::kRecv, result));
    return result;
}

void RecordingHost::SetTimeParam(CommDevice *device, int32_t a, int32_t b, int32_t wait, int32_t c, int32_t d) {
    HostCall call = MakeCall(CallKind::kSetTimeParam, wait);
    call.extra = {a, b, c, d};
    Of(device).calls_.push_back(std::move(call));
}

void RecordingHost::Delay(uint32_t delay) {
    if (tCurrentHost != nullptr)
        tCurrentHost->calls_.push_back(MakeCall(CallKind::kDelay, static_cast<int32_t>(delay)));
}

void RecordingHost::Log(int32_t level, int32_t a, int32_t b, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // A line longer than 511 characters is cut here; the format string is kept in full.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    HostCall call = MakeCall(CallKind::kLog, level);
    call.format = format;
    call.line = line;
    // Any level or leading arguments other than 3, 0, 0 show up in the record.
    if (level != 3 || a != 0 || b != 0) call.line = "bad arguments: " + call.line;
    if (tCurrentHost != nullptr) tCurrentHost->calls_.push_back(std::move(call));
}

int RecordingHost::Count(CallKind kind) const {
    int n = 0;
    for (const auto &call : calls_) n += call.kind == kind;
    return n;
}

std::vector<std::string> RecordingHost::LogFormats() const {
    std::vector<std::string> formats;
    for (const auto &call : calls_) {
        if (call.kind == CallKind::kLog) formats.push_back(call.format);
    }
    return formats;
}

std::vector<std::string> RecordingHost::Frames() const {
    std::vector<std::string> frames;
    for (const auto &call : calls_) {
        // Sends without data only open an attempt, so they are no frames.
        if (call.kind == CallKind::kSend && !call.nullData)
            frames.emplace_back(call.bytes.begin(), call.bytes.end());
    }
    return frames;
}

namespace {
// Each name must be five characters long, because Wire() replaces exactly five.
constexpr std::pair<const char *, char> kNames[] = {
    {"<ENQ>", 0x05}, {"<EOT>", 0x04}, {"<ACK>", 0x06}, {"<NAK>", 0x15}, {"<ETX>", 0x03}};
}

std::string Wire(std::string text) {
    for (const auto &[name, byte] : kNames) {
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, 5, 1, byte);
    }
    return text;
}

std::string Named(const std::string &bytes) {
    std::string text;
    for (char c : bytes) {
        bool named = false;
        for (const auto &[name, byte] : kNames) {
            if (c == byte) {
                text += name;
                named = true;
            }
        }
        // Bytes outside the table pass unchanged, so 0x05 followed by "00" becomes "<ENQ>00".
        if (!named) text += c;
    }
    return text;
}

namespace {
// The check is computed over all of `body`, so callers append the closing ETX or EOT first; its
// two hex characters follow.
std::string WithBlockCheck(const std::string &body) {
    const auto bcc = protocol::BlockCheck({reinterpret_cast<const uint8_t *>(body.data()), body.size()});
    uint8_t hex[2];
    protocol::WriteHexByte(hex, bcc);
    return body + std::string(hex, hex + 2);
}
}  // namespace

std::string AnswerFrame(const std::string &start) { return WithBlockCheck(Wire(start) + '\x03'); }
std::string RequestFrame(const std::string &start) { return WithBlockCheck(Wire(start) + '\x04'); }

}  // namespace cnet::test

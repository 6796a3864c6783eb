#include "host/serial_host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "protocol/cnet_text.h"

namespace cnet::host {
namespace {

thread_local SerialHost *tLogHost = nullptr;

constexpr auto kFirstReopenBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxReopenBackoff = std::chrono::milliseconds(5000);

double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int32_t WholeMs(double ms) { return static_cast<int32_t>(std::min(ms + 0.5, 2e9)); }

}  // namespace

SerialHost::SerialHost(LinePort &port) : port_(port), previous_(tLogHost) {
    record_.host = this;
    record_.device.uart = &uart_;
    record_.device.baudRate = port.baud();
    uart_.Send = &SerialHost::Send;
    uart_.Recv = &SerialHost::Recv;
    uart_.SetTimeParam = &SerialHost::SetTimeParam;
    uart_.Delay = &SerialHost::Delay;
    uart_.Log = &SerialHost::Log;
    tLogHost = this;
}

SerialHost::~SerialHost() {
    // The hooks may belong to objects already going: the last wait is silent.
    line_ = nullptr;
    trace_ = nullptr;
    if (settleOnClose_) SettleOwedAnswers();
    if (tLogHost == this) tLogHost = previous_;
}

int SerialHost::OwedForMs() {
    const double now = NowMs();
    const std::optional<double> until = ledger_.HeardOwedUntil(now);
    if (!until) return 0;
    const double quiet = std::max(RecoveryIntervalMs(), 0);
    return WholeMs(std::min(std::max(*until - now, quiet), static_cast<double>(std::max(maxRecoveryMs_, 0))));
}

int SerialHost::StationWaitMs(uint8_t station) {
    const double now = NowMs();
    const std::optional<double> until = ledger_.StationBlockedUntil(station, now);
    return until && *until > now ? std::max(WholeMs(*until - now), 1) : 0;
}

void SerialHost::TakeArrived() {
    if (port_.failed()) return;
    uint8_t bytes[256];
    for (int i = 0; i < 64 && port_.HasPendingInput(); ++i) {
        const int got = port_.ReadSome(bytes, 0);
        if (got <= 0) break;
        const std::span<const uint8_t> taken(bytes, static_cast<size_t>(got));
        Emit(LineEventKind::kTakenByHost, taken);
        Account(taken);
        received_.insert(received_.end(), taken.begin(), taken.end());
    }
}

int SerialHost::SettleOwedAnswers() {
    const double start = NowMs();
    const double bound = start + std::max(maxRecoveryMs_, 0);
    const double quiet = std::max(RecoveryIntervalMs(), 0);
    double silentUntil = start + quiet;  // moves on with every byte that comes
    uint8_t bytes[256];
    for (std::optional<double> heard = ledger_.HeardOwedUntil(start); heard; heard = ledger_.HeardOwedUntil(NowMs())) {
        if (Stopped() || port_.failed()) break;
        const double now = NowMs();
        const double end = std::min(std::max(*heard, silentUntil), bound);
        if (now >= end) break;
        const int got = port_.ReadSome(bytes, static_cast<int>(end - now) + 1);
        if (got > 0) {
            Emit(LineEventKind::kTakenByHost, {bytes, static_cast<size_t>(got)});
            Account({bytes, static_cast<size_t>(got)});
            silentUntil = NowMs() + quiet;
        }
        if (got < 0) break;
    }
    return WholeMs(NowMs() - start);
}

void SerialHost::Emit(LineEventKind kind, std::span<const uint8_t> bytes, int32_t value, uint64_t sequence) {
    if (!line_) return;
    const std::string_view cause =
        kind == LineEventKind::kPortFailed && port_.failed() ? std::string_view(port_.failureCause()) : "";
    line_({kind, bytes, value, std::chrono::system_clock::now(), sequence, cause});
}

int SerialHost::FirstByteWaitMs() const {
    return record_.device.responseTimeout > 0 ? record_.device.responseTimeout : defaultWaitMs_;
}

void SerialHost::Account(std::span<const uint8_t> bytes) {
    ledger_.Received(bytes, NowMs());
    for (const LedgerEntry &entry : ledger_.TakeEntries()) {
        if (entry.kind == LedgerEntry::Kind::kExtra) {
            ++extraAnswers_;
            Emit(LineEventKind::kExtraAnswer, entry.answer);
        } else if (entry.late) {
            ++lateAnswers_;
            Emit(LineEventKind::kLateAnswer, entry.answer, WholeMs(entry.latencyMs), entry.sequence);
        }
    }
}

bool SerialHost::WaitForOwedAnswers(std::span<const uint8_t> frame) {
    const double start = NowMs();
    std::optional<double> until = ledger_.BlockedUntil(frame, start);
    if (!until) return true;
    ++owedWaits_;
    // Never shorter than what an answer of unknown latency may take, so that
    // only a station known to answer that late can make the wait fail.
    const double bound = start + std::max<double>(maxRecoveryMs_, AnswerLedger::kUnknownLatencyFactor * FirstByteWaitMs() +
                                                                       std::max(RecoveryIntervalMs(), 0));
    uint8_t bytes[256];
    while (until) {
        const double now = NowMs();
        const double end = std::min(*until, bound);
        if (now >= end) break;
        const int got = port_.ReadSome(bytes, static_cast<int>(end - now) + 1);
        if (got > 0) {
            Emit(LineEventKind::kTakenByHost, {bytes, static_cast<size_t>(got)});
            Account({bytes, static_cast<size_t>(got)});
        }
        if (got < 0 || Stopped()) break;
        until = ledger_.BlockedUntil(frame, NowMs());
    }
    Emit(LineEventKind::kOwedWait, {}, WholeMs(NowMs() - start));
    if (Stopped()) {
        Emit(LineEventKind::kInterrupted);
        return false;
    }
    if (port_.failed()) {
        Emit(LineEventKind::kPortFailed);
        return false;
    }
    if (until) {
        Emit(LineEventKind::kNotInStep, {}, static_cast<int32_t>(ledger_.BlockingCount(frame)));
        return false;
    }
    return true;
}

bool SerialHost::ExchangeWasClean() {
    if (lastFrame_.empty()) return true;  // nothing asked yet
    return !sendFailed_ && protocol::IsWholeAnswerTo(lastFrame_, received_) && !port_.HasPendingInput();
}

int SerialHost::RecoveryIntervalMs() {
    if (recoveryMs_ >= 0) return recoveryMs_;
    return record_.device.responseTimeout > 0 ? record_.device.responseTimeout : defaultWaitMs_;
}

bool SerialHost::EnsurePortOpen() {
    if (!port_.failed()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextReopen_) return false;
    if (port_.Reopen()) {
        ++reopens_;
        reopenBackoff_ = std::chrono::milliseconds(0);
        lastFrame_.clear();
        return true;
    }
    reopenBackoff_ = std::clamp(reopenBackoff_ * 2, kFirstReopenBackoff, kMaxReopenBackoff);
    nextReopen_ = now + reopenBackoff_;
    return false;
}

int32_t SerialHost::Send(CommDevice *device, const uint8_t *data, int32_t length) {
    SerialHost &host = Of(device);
    if (data == nullptr) {
        host.Emit(LineEventKind::kPrepare);
        if (host.Stopped()) {
            host.Emit(LineEventKind::kInterrupted);
            return -1;
        }
        // Before every attempt. A port that hung up is opened again first.
        if (!host.EnsurePortOpen()) {
            host.Emit(LineEventKind::kPortFailed);
            return -1;
        }
        // After an exchange that did not end clean, an answer may still be on
        // its way: wait for the line to fall silent. Either way a late answer
        // to an earlier request must never be taken for this one's.
        const int interval = host.RecoveryIntervalMs();
        host.lastClean_ = host.ExchangeWasClean();
        if (interval > 0 && !host.lastClean_) {
            ++host.recoveries_;
            const auto start = std::chrono::steady_clock::now();
            host.port_.WaitForQuiet(interval, std::max(host.maxRecoveryMs_, interval), host.AccountSink());
            host.Emit(LineEventKind::kQuietWait, {},
                      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
            if (host.Stopped()) {
                host.Emit(LineEventKind::kInterrupted);
                return -1;
            }
            if (host.port_.failed()) {
                host.Emit(LineEventKind::kPortFailed);
                return -1;
            }
        }
        // A clean exchange has just found nothing pending: there is nothing
        // to drain. Otherwise (the first frame, after a recovery) the line
        // is drained, every byte accounted for.
        const bool foundQuiet = host.lastClean_ && !host.lastFrame_.empty();
        if (!foundQuiet) host.port_.DrainInput(host.AccountSink());
        host.inputChecked_ = true;
        host.received_.clear();
        return 0;
    }
    if (length < 0) return -1;
    const std::span<const uint8_t> bytes(data, static_cast<size_t>(length));
    // After an accepted answer this is another frame, never a retry.
    if (host.lastClean_) host.ledger_.BeginRequest();
    host.ledger_.SetRecoveryMs(std::max(host.RecoveryIntervalMs(), 0));
    const uint64_t owedWaitsBefore = host.owedWaits_;
    const bool checked = host.inputChecked_;
    host.inputChecked_ = false;
    if (!host.WaitForOwedAnswers(bytes)) {
        host.sendFailed_ = true;
        return -1;
    }
    // The call without data found the line quiet or drained it just before,
    // with nothing in between: no second look. After a wait for owed
    // answers, a delay, or without that call, only what came since is left
    // to take.
    if ((!checked || host.owedWaits_ != owedWaitsBefore) && host.port_.HasPendingInput()) {
        host.port_.DrainInput(host.AccountSink());
    }
    if (host.trace_) host.trace_(Direction::kSent, bytes, std::chrono::system_clock::now());
    host.lastFrame_.assign(bytes.begin(), bytes.end());
    host.received_.clear();
    const uint64_t sequence = ++host.sequence_;
    host.Emit(LineEventKind::kFrameSent, bytes, 0, sequence);
    host.sendFailed_ = !host.port_.WriteAll(bytes);
    host.ledger_.FrameSent(sequence, bytes, NowMs(), host.FirstByteWaitMs());
    if (host.sendFailed_) {
        host.Emit(LineEventKind::kPortFailed);
        return -1;
    }
    if (host.echo_ && !host.ReadBackEcho(bytes)) {
        host.sendFailed_ = true;
        host.Emit(LineEventKind::kPortFailed);
        return -1;
    }
    // No PLC answers before it has heard the whole request: what came in
    // while the frame was on the wire is stale. A pty carries the frame at
    // once, and a quick peer's answer may already be there.
    if (!host.echo_ && !host.port_.carriesFramesAtOnce()) host.port_.DrainInput(host.AccountSink());
    return length;
}

bool SerialHost::ReadBackEcho(std::span<const uint8_t> frame) {
    // The frame's own time on the wire, and as long again, plus a margin.
    const int wait = std::max(50, static_cast<int>(2 * frame.size() * 11000 / std::max(port_.baud(), 1)) + 50);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    for (uint8_t expected : frame) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        uint8_t byte = 0;
        if (left.count() <= 0 || port_.ReadByte(byte, static_cast<int>(left.count())) != 1 || byte != expected) {
            return false;  // no echo, or another one: never handed to the driver as an answer
        }
    }
    return true;
}

std::chrono::steady_clock::duration SerialHost::Wait() const {
    if (waitMs_ <= 0) return std::chrono::milliseconds(defaultWaitMs_);
    return std::chrono::milliseconds(waitMs_);
}

int SerialHost::AwaitByte(uint8_t &byte) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + Wait();
    const size_t have = received_.size();
    const size_t expected = have > 0 && batching_ ? protocol::ExpectedAnswerLength(lastFrame_, received_[0]) : 0;
    if (expected > have) {
        // The rest is due (expected - n) characters after the n bytes that
        // came with the first, which were all in by then; a quarter of the
        // allowance (a character or 1 ms, whichever is more) covers a peer a
        // little behind its pace. Never past the driver's wait: a pause
        // longer than it still ends the answer.
        const auto character = port_.characterTime();
        const auto margin = std::max<Clock::duration>(character, std::chrono::milliseconds(1)) / 4;
        auto due = answerStart_ +
                   character * std::max<int64_t>(static_cast<int64_t>(expected) - static_cast<int64_t>(answerStartCount_), 0) +
                   margin;
        if (due <= start) {
            // Behind its pace. Once per answer the host waits for the next
            // bytes to come, whenever they do: a device server that held
            // them back (a TCP sender waiting for an acknowledgement of its
            // one-byte segments, which a read sends) delivers the rest at
            // once. After that the rest is due at the pace from now on.
            if (!caughtUp_) {
                caughtUp_ = true;
                return port_.ReadByteBefore(byte, deadline);
            }
            due = start + character * static_cast<int64_t>(expected - have) + margin;
        }
        const int got = port_.FillArrivedBy(std::min(due, deadline));
        if (got < 0) return -1;
        if (got > 0) return port_.TakeBuffered(byte) ? 1 : 0;
        if (Clock::now() >= deadline) return 0;  // the whole wait passed without a byte
    }
    return port_.ReadByteBefore(byte, deadline);
}

int32_t SerialHost::Recv(CommDevice *device, uint8_t *buffer, int32_t length) {
    SerialHost &host = Of(device);
    if (length < 1) return 0;
    uint8_t byte;
    const int got = host.port_.TakeBuffered(byte) ? 1 : host.AwaitByte(byte);
    if (got != 1) {
        if (got == 0) host.Emit(LineEventKind::kWaitPassed, {}, host.waitMs_ > 0 ? host.waitMs_ : host.defaultWaitMs_);
        else host.Emit(host.Stopped() ? LineEventKind::kInterrupted : LineEventKind::kPortFailed);
        return got;
    }
    buffer[0] = byte;
    if (host.received_.empty()) {
        // The answer's first byte, and what came with it: the rest is timed from here.
        host.answerStart_ = std::chrono::steady_clock::now();
        host.answerStartCount_ = 1 + host.port_.buffered();
        host.caughtUp_ = false;
    }
    host.Emit(LineEventKind::kReceived, {buffer, 1});
    if (host.received_.size() < 4096) host.received_.push_back(byte);
    host.Account({&byte, 1});
    if (host.trace_) host.trace_(Direction::kReceived, {buffer, 1}, std::chrono::system_clock::now());
    return 1;
}

void SerialHost::SetTimeParam(CommDevice *device, int32_t, int32_t, int32_t wait, int32_t, int32_t) {
    SerialHost &host = Of(device);
    host.waitMs_ = wait;
    host.Emit(LineEventKind::kWaitSet, {}, wait);
}

void SerialHost::Delay(uint32_t milliseconds) {
    // The host made last on this thread serves the device: a stop cuts the
    // delay short as it cuts waits.
    SerialHost *host = tLogHost;
    // Bytes may come in meanwhile: the frame that follows looks again.
    if (host != nullptr) host->inputChecked_ = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (host != nullptr && host->Stopped()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
    }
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

#include "host/serial_port.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <timeapi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "host/descriptor_io.h"  // kReadStopped, which the line ports share

namespace cnet::host {
namespace {

using Clock = std::chrono::steady_clock;

// The rates of the Linux build, so that a command line means the same on
// both; Windows drivers take these (and often more).
constexpr int32_t kRates[] = {50,     75,     110,    134,    150,    200,     300,     600,     1200,
                              1800,   2400,   4800,   9600,   19200,  38400,   57600,   115200,  230400,
                              460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000};

// A slice of a wait with a stop flag, as on Linux: a Ctrl-C is seen within
// one.
constexpr auto kSlice = std::chrono::milliseconds(20);

std::string SystemMessage(DWORD error) {
    char text[512];
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                     MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                                message.back() == ' ')) {
        message.pop_back();
    }
    if (message.empty()) message = "system error " + std::to_string(error);
    return message + " (error " + std::to_string(error) + ")";
}

bool IsComName(const std::string &name) {
    if (name.size() < 4 || name.size() > 6) return false;
    if (std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(name[2])) != 'M') {
        return false;
    }
    return std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) &&
           name[3] != '0';
}

// The COM ports the system knows, for the message about a missing one.
std::string KnownPorts() {
    std::string names(65536, '\0');
    const DWORD n = ::QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    std::string found;
    for (size_t at = 0; at < n && names[at] != '\0'; at += std::char_traits<char>::length(names.data() + at) + 1) {
        const std::string name(names.data() + at);
        if (IsComName(name)) found += (found.empty() ? "" : ", ") + name;
    }
    return found.empty() ? "the system lists no COM port" : "the ports there are " + found;
}

std::string SettingsText(const LineSettings &line) {
    return std::to_string(line.baud) + " baud, " + std::to_string(line.dataBits) + static_cast<char>(line.parity) +
           std::to_string(line.stopBits);
}

// A manual-reset event for one kind of overlapped call.
HANDLE NewEvent() { return ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// Whole milliseconds to the deadline, rounded up: a wait never ends early.
DWORD RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<DWORD>(std::min<int64_t>(left, 0x7fffffff)) : 0;
}

}  // namespace

struct SerialPort::System {
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE readDone = nullptr;
    HANDLE writeDone = nullptr;
    HANDLE holder = nullptr;  // the mutex that names the port as held
    DCB saved{};

    ~System() {
        if (port != INVALID_HANDLE_VALUE) {
            ::SetCommState(port, &saved);
            ::CloseHandle(port);
        }
        if (readDone != nullptr) ::CloseHandle(readDone);
        if (writeDone != nullptr) ::CloseHandle(writeDone);
        if (holder != nullptr) ::CloseHandle(holder);
    }
};

std::unique_ptr<SerialPort::System> SerialPort::OpenConfigured(const std::string &path, const LineSettings &line,
                                                              const Rs485Settings &rs485) {
    if (!IsStandardBaudRate(line.baud)) {
        throw HostError(
            "unsupported baud rate " + std::to_string(line.baud) +
            " (use a standard rate such as 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200)");
    }
    if (line.dataBits != 7 && line.dataBits != 8) throw HostError("data bits must be 7 or 8");
    if (line.stopBits != 1 && line.stopBits != 2) throw HostError("stop bits must be 1 or 2");
    if (rs485.enabled && (rs485.delayBeforeMs != 0 || rs485.delayAfterMs != 0)) {
        throw HostError(path + ": RS-485 delays before and after sending are not available on Windows (its "
                               "driver switches RTS around each write by itself)");
    }

    auto system = std::make_unique<System>();
    // One holder among the programs built with this port, on a name of the
    // port: wine does not refuse a second open of a COM port that is a
    // Linux tty, as Windows does.
    std::string lockName = "Local\\cnet-serial-port-";
    for (const char c : Win32DevicePath(path)) {
        lockName += c == '\\' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    system->holder = ::CreateMutexA(nullptr, FALSE, lockName.c_str());
    if (system->holder != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        throw HostError("port busy: " + path + " is in use by another program");
    }
    // No sharing: a second program, or a second handle of this one, is
    // refused while the port is held.
    system->port = ::CreateFileA(Win32DevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (system->port == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            throw HostError(path + ": no such port (" + KnownPorts() + ")");
        }
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            throw HostError("port busy: " + path + " is in use by another program");
        }
        throw HostError("cannot open " + path + ": " + SystemMessage(error));
    }
    if (!::GetCommState(system->port, &system->saved)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(system->port);
        system->port = INVALID_HANDLE_VALUE;
        throw HostError(path + " is not a serial port: " + SystemMessage(error));
    }

    DCB dcb = system->saved;
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = static_cast<DWORD>(line.baud);
    dcb.ByteSize = static_cast<BYTE>(line.dataBits);
    dcb.Parity = line.parity == Parity::kEven ? EVENPARITY : line.parity == Parity::kOdd ? ODDPARITY : NOPARITY;
    dcb.StopBits = line.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = line.parity != Parity::kNone;
    // No flow control of any kind, no character replaced or dropped, and a
    // line error does not stop the reads (ClearCommError clears it anyway).
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = rs485.enabled ? RTS_CONTROL_TOGGLE : RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;

    // No timeouts of the driver's: a read completes once it has the bytes
    // it asked for. A wait asks for one byte, timed here on the overlapped
    // call's event and ended with CancelIoEx, and then takes what else is
    // queued; so the first byte of an answer is seen when it comes. (The
    // usual "return at the first byte", MAXDWORD interval and multiplier,
    // is not what wine does: it waits for the whole total timeout there.)
    // Writes are bounded by WriteAll the same way.
    COMMTIMEOUTS timeouts{};

    DCB applied{};
    applied.DCBlength = sizeof applied;
    // SetCommState may take part of the settings: what the port has now
    // is read back.
    const bool set = ::SetCommState(system->port, &dcb);
    const DWORD error = set ? 0 : ::GetLastError();
    const bool configured = set && ::GetCommState(system->port, &applied) && applied.BaudRate == dcb.BaudRate &&
                            applied.ByteSize == dcb.ByteSize && applied.Parity == dcb.Parity &&
                            applied.StopBits == dcb.StopBits;
    if (!configured) {
        throw HostError(path + " refused the line settings " + SettingsText(line) +
                        (error != 0 ? ": " + SystemMessage(error) : std::string()));
    }
    if (!::SetCommTimeouts(system->port, &timeouts)) ThrowSystemError(path + ": cannot set the timeouts");
    system->readDone = NewEvent();
    system->writeDone = NewEvent();
    if (system->readDone == nullptr || system->writeDone == nullptr) ThrowSystemError("cannot create an event");
    ::PurgeComm(system->port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return system;
}

std::unique_ptr<SerialPort> SerialPort::Open(const std::string &path, const LineSettings &line,
                                             const Rs485Settings &rs485) {
    return std::unique_ptr<SerialPort>(new SerialPort(OpenConfigured(path, line, rs485), path, line, rs485));
}

SerialPort::SerialPort(std::unique_ptr<System> system, std::string path, const LineSettings &line,
                       const Rs485Settings &rs485)
    : system_(std::move(system)), path_(std::move(path)), line_(line), rs485_(rs485) {
    // The system's timer ticks every 15.6 ms by default; the waits of a
    // character's time need it at 1 ms while the port is open.
    ::timeBeginPeriod(1);
}

SerialPort::~SerialPort() { ::timeEndPeriod(1); }

bool SerialPort::Reopen() {
    // The port is held without sharing: the old handle must go before the
    // port can be opened again.
    system_.reset();
    try {
        system_ = OpenConfigured(path_, line_, rs485_);
    } catch (const HostError &) {
        return false;
    }
    lastError_ = 0;
    Reopened();
    return true;
}

std::chrono::nanoseconds SerialPort::characterTime() const {
    const int64_t baud = line_.baud > 0 ? line_.baud : 9600;
    return std::chrono::nanoseconds((BitsPerCharacter(line_) * int64_t{1'000'000'000} + baud - 1) / baud);
}

int SerialPort::Failed(unsigned long error) {
    lastError_ = error;
    errno = EIO;
    return -1;
}

std::string SerialPort::DescribeFailure(int error) const {
    switch (lastError_) {
        case 0:
            return error == ETIMEDOUT ? "the port did not take the bytes in time (flow control held?)"
                                      : LinePort::DescribeFailure(error);
        case ERROR_DEVICE_REMOVED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_HANDLE:
        case ERROR_DEV_NOT_EXIST:
            return "the device went away (a USB adapter unplugged?): " + SystemMessage(lastError_);
        case ERROR_IO_DEVICE:
        case ERROR_BROKEN_PIPE:
        case ERROR_NOT_READY:
            // wine reports a Linux pty whose other side closed as a broken
            // pipe or a device not ready (EIO on the slave).
            return "the device hung up (a USB adapter unplugged? under wine: the program on the pty's other side "
                   "gone?): " + SystemMessage(lastError_);
        default:
            return "the port failed: " + SystemMessage(lastError_);
    }
}

bool SerialPort::ArrivedNow() {
    if (system_ == nullptr) return false;
    DWORD errors = 0;
    COMSTAT status{};
    return ::ClearCommError(system_->port, &errors, &status) && status.cbInQue > 0;
}

int SerialPort::TakeQueued(std::span<uint8_t> into) {
    if (system_ == nullptr) return Failed(ERROR_INVALID_HANDLE);
    DWORD errors = 0;
    COMSTAT status{};
    // Also clears a framing, parity or overrun error, which would otherwise
    // hold the reads back.
    if (!::ClearCommError(system_->port, &errors, &status)) return Failed(::GetLastError());
    if (status.cbInQue == 0) return 0;
    OVERLAPPED call{};
    call.hEvent = system_->readDone;
    ::ResetEvent(call.hEvent);
    const DWORD want = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(into.size()));
    DWORD got = 0;
    // The bytes are queued: the read completes at once, or very soon after
    // it was queued.
    if (!::ReadFile(system_->port, into.data(), want, nullptr, &call) && ::GetLastError() != ERROR_IO_PENDING) {
        return Failed(::GetLastError());
    }
    if (!::GetOverlappedResult(system_->port, &call, &got, TRUE)) return Failed(::GetLastError());
    return static_cast<int>(got);
}

int SerialPort::ReadBefore(std::span<uint8_t> into, Clock::time_point deadline, const volatile std::sig_atomic_t *stop) {
    for (;;) {
        if (stop != nullptr && *stop) return kReadStopped;
        const int queued = TakeQueued(into);
        if (queued != 0 || Clock::now() >= deadline) return queued;
        const int got = AwaitFirstByte(into, deadline, stop);
        if (got != 0) return got;
        // Nothing by the deadline, or a read that ended with nothing before
        // it: the wait never ends early, so it goes on until it is due.
    }
}

int SerialPort::AwaitFirstByte(std::span<uint8_t> into, Clock::time_point deadline,
                               const volatile std::sig_atomic_t *stop) {
    // A read of one byte, which completes when it comes, timed here on its
    // event: whole milliseconds rounded up, so it never ends before the
    // deadline (Win32 waits have no finer grain).
    OVERLAPPED call{};
    call.hEvent = system_->readDone;
    ::ResetEvent(call.hEvent);
    DWORD got = 0;
    if (::ReadFile(system_->port, into.data(), 1, nullptr, &call)) {
        if (!::GetOverlappedResult(system_->port, &call, &got, FALSE)) return Failed(::GetLastError());
        if (got == 0) ::Sleep(1);  // a read that returns at once with nothing is no reason to spin
        return WithQueued(into, got);
    }
    if (::GetLastError() != ERROR_IO_PENDING) return Failed(::GetLastError());
    bool stopped = false;
    for (;;) {
        if (stop != nullptr && *stop) {
            stopped = true;
            break;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        const DWORD ms = stop != nullptr && left > 2 * kSlice ? static_cast<DWORD>(kSlice.count())
                                                                : RemainingMs(deadline);
        const DWORD woke = ::WaitForSingleObject(call.hEvent, ms);
        if (woke == WAIT_OBJECT_0) break;
        if (woke != WAIT_TIMEOUT) {
            const DWORD error = ::GetLastError();
            ::CancelIoEx(system_->port, &call);
            ::GetOverlappedResult(system_->port, &call, &got, TRUE);
            return Failed(error);
        }
    }
    // Time is up (or a stop was asked for): the read is cancelled, unless it
    // completed meanwhile, in which case its bytes count.
    if (::WaitForSingleObject(call.hEvent, 0) != WAIT_OBJECT_0) ::CancelIoEx(system_->port, &call);
    if (!::GetOverlappedResult(system_->port, &call, &got, TRUE)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_OPERATION_ABORTED) return Failed(error);
        got = 0;
    }
    if (got > 0) return WithQueued(into, got);
    return stopped ? kReadStopped : 0;
}

int SerialPort::WithQueued(std::span<uint8_t> into, unsigned long got) {
    if (got == 0 || got >= into.size()) return static_cast<int>(got);
    const int more = TakeQueued(into.subspan(got));
    // A failure right after a byte came is met again by the next read; the
    // byte is served first.
    return static_cast<int>(got) + std::max(more, 0);
}

int SerialPort::ReadArrivedAt(std::span<uint8_t> into, Clock::time_point until, const volatile std::sig_atomic_t *stop) {
    for (;;) {
        if (stop != nullptr && *stop) return kReadStopped;
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) break;
        // Sleep in whole milliseconds at the 1 ms timer period, rounded
        // up: the read never comes before `until`.
        const auto ms = stop != nullptr && left > 2 * kSlice ? kSlice.count() : RemainingMs(until);
        ::Sleep(static_cast<DWORD>(ms));
    }
    return TakeQueued(into);
}

bool SerialPort::WriteAll(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (system_ == nullptr) {
        Failed(ERROR_INVALID_HANDLE);
        Fail(errno);
        return false;
    }
    // Generous: the bytes' own time on the line, plus a second.
    const int64_t bound = static_cast<int64_t>(bytes.size()) * CharacterMicros(line_) + 1'000'000;
    const auto deadline = Clock::now() + std::chrono::microseconds(bound);
    OVERLAPPED call{};
    call.hEvent = system_->writeDone;
    ::ResetEvent(call.hEvent);
    DWORD written = 0;
    bool sent = true;
    lastError_ = 0;
    if (!::WriteFile(system_->port, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &call) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        Failed(::GetLastError());
        sent = false;
    } else if (::WaitForSingleObject(call.hEvent, RemainingMs(deadline)) != WAIT_OBJECT_0) {
        ::CancelIoEx(system_->port, &call);
        ::GetOverlappedResult(system_->port, &call, &written, TRUE);
        errno = ETIMEDOUT;
        sent = false;
    } else if (!::GetOverlappedResult(system_->port, &call, &written, FALSE)) {
        Failed(::GetLastError());
        sent = false;
    } else if (written != bytes.size()) {
        errno = ETIMEDOUT;
        sent = false;
    }
    // A completed write has left the program; the driver may still hold
    // some in its output queue, which empties at the line's speed.
    while (sent) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(system_->port, &errors, &status)) {
            Failed(::GetLastError());
            sent = false;
        } else if (status.cbOutQue == 0) {
            break;
        } else if (Clock::now() >= deadline) {
            errno = ETIMEDOUT;
            sent = false;
        } else {
            ::Sleep(1);
        }
    }
    if (!sent) Fail(errno);
    return sent;
}

void SerialPort::DiscardInput() {
    if (system_ != nullptr) ::PurgeComm(system_->port, PURGE_RXCLEAR);
    ClearBuffer();
}

std::string Win32DevicePath(const std::string &name) { return IsComName(name) ? "\\\\.\\" + name : name; }

bool IsStandardBaudRate(int32_t baud) { return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates); }

void ThrowSystemError(const std::string &what) { throw HostError(what + ": " + SystemMessage(::GetLastError())); }

}  // namespace cnet::host

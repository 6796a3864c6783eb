// cnet._cnet: the client connection and the simulator, for Python. The
// pure-Python package cnet wraps it; what it returns is what cnetctl and
// cnetsim would show, through the same client and simulator code.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cnet_driver.h>

#include "base/option_values.h"
#include "client/attempt_trace.h"
#include "client/connection.h"
#include "client/output.h"
#include "client/plc_address.h"
#include "client/value_codec.h"
#include "client/value_io.h"
#include "core/result_codes.h"
#include "host/driver_library.h"
#include "host/host_error.h"
#include "host/line_options.h"
#include "host/pty.h"
#include "host/tcp_port.h"
#include "host/tcp_server.h"
#include "sim/fault_syntax.h"
#include "sim/line_server.h"
#include "sim/live_values.h"
#include "sim/simulator.h"

#include <dlfcn.h>
#include <filesystem>

namespace py = pybind11;
using namespace cnet;

namespace {

// A failure on its way to Python as one of the package's exceptions
// (cnet._errors): the class's name, the message the tools print, and the
// details the class carries.
struct Failure {
    // Must be the exact name of a class in cnet._errors: the translator at the end of the module
    // looks the class up by this string.
    std::string kind;
    std::string message;
    std::string cause;    // PortError: missing, busy, permission, refused, hung up, failed
    std::string nakCode;  // PlcRefused: the PLC's four hex digits
};

// Carries no Python state, so it may be thrown with or without the GIL. The Python exception is
// built from it only when it reaches the module's translator.
[[noreturn]] void Fail(std::string kind, std::string message, std::string cause = {}, std::string nakCode = {}) {
    throw Failure{std::move(kind), std::move(message), std::move(cause), std::move(nakCode)};
}

// Why a port could not be opened, in a word, from the host's message.
std::string PortCause(const std::string &message) {
    // The cause is found by case-sensitive search in the message text, so rewording a host message
    // can change the cause Python sees. "No such file or directory" gives missing; a text that
    // matches nothing gives failed. The cause "hung up" does not come from here but from
    // PyConnection::Describe.
    if (message.find("No such file") != std::string::npos) return "missing";
    if (message.find("port busy") != std::string::npos) return "busy";
    if (message.find("permission denied") != std::string::npos ||
        message.find("Permission denied") != std::string::npos) {
        return "permission";
    }
    if (message.find("Connection refused") != std::string::npos) return "refused";
    return "failed";
}

// The C++ failures of the layers below, as Failures. Call inside a catch.
[[noreturn]] void Rethrow() {
    try {
        // Throws the exception now being handled once more, so that the clauses below can sort it
        // by type. Without a current exception this would end the process. A type that no clause
        // names leaves the function unchanged.
        throw;
    } catch (const Failure &) {
        // An already converted failure passes as it is, so Fail may be used inside a try block
        // whose catch calls Rethrow.
        throw;
    } catch (const base::UsageError &e) {
        const std::string what = e.what();
        // One C++ type serves two Python classes, and the start of the message decides: "COUNT:
        // must be ..." becomes an AddressError, while a text with COUNT further in stays a
        // UsageError.
        Fail(what.rfind("bad address", 0) == 0 || what.rfind("COUNT", 0) == 0 ? "AddressError" : "UsageError", what);
    } catch (const client::ToolError &e) {
        switch (e.exitCode()) {
            case client::kExitConfigError:
                // The cases need no break, since Fail never returns.
                Fail("ConfigError", e.what());
            case client::kExitPortError:
                Fail("PortError", e.what(), PortCause(e.what()));
            case client::kExitNoResponse:
                Fail("NoAnswer", e.what());
            case client::kExitBadAnswer:
                Fail("BadAnswer", e.what());
            case client::kExitUsage:
                Fail("UsageError", e.what());
            default:
                Fail("Error", e.what());
        }
    } catch (const host::DriverLoadError &e) {
        Fail("Error", e.what());
    } catch (const host::HostError &e) {
        Fail("PortError", e.what(), PortCause(e.what()));
    }
}

// ---- Ctrl-C during a request ------------------------------------------
// Python's own SIGINT handler only notes the signal; a request waiting on
// the line, without the GIL, would not see it. For the length of a request
// made on the main thread, a handler of ours sets the connection's stop
// flag (the host's waits end within a slice) and then calls Python's, so
// that the KeyboardInterrupt follows once the request has returned.
std::atomic<volatile std::sig_atomic_t *> gInterrupted{nullptr};
// The SIGINT action that was in force before ours. It is written before OnInterrupt is installed,
// because the handler reads it without any check that it was set.
struct sigaction gPythonHandler;
// Set once at module import; 0 until then.
unsigned long gMainThread = 0;

// Runs as a signal handler, so it only stores to a flag and passes the signal on. The flag is set
// first, then the earlier handler is called in the form it was registered with: three arguments
// with SA_SIGINFO, otherwise one.
void OnInterrupt(int signal, siginfo_t *info, void *context) {
    if (volatile std::sig_atomic_t *flag = gInterrupted.load()) *flag = signal;
    if ((gPythonHandler.sa_flags & SA_SIGINFO) != 0) {
        if (gPythonHandler.sa_sigaction != nullptr) gPythonHandler.sa_sigaction(signal, info, context);
    } else if (gPythonHandler.sa_handler != SIG_DFL && gPythonHandler.sa_handler != SIG_IGN) {
        gPythonHandler.sa_handler(signal);
    }
}

// Lives for the length of one request. The saved action and the flag pointer are globals, so only
// one scope may have the handler installed at a time; the limit to the main thread ensures this.
class InterruptScope {
public:
    // With the GIL: whether this is Python's main thread.
    static bool OnMainThread() { return PyThread_get_thread_ident() == gMainThread; }

    InterruptScope(volatile std::sig_atomic_t &flag, bool mainThread) {
        // Cleared on every thread, so a stop left from an earlier request cannot end this one.
        flag = 0;
        // Python runs its signal handlers on the main thread only, so a request made on another
        // thread leaves SIGINT alone.
        if (!mainThread) return;
        struct sigaction current {};
        if (::sigaction(SIGINT, nullptr, &current) != 0) return;
        // With the default action or an ignored SIGINT there is no handler to pass the signal to,
        // and the process keeps the behaviour it chose.
        const bool handled = (current.sa_flags & SA_SIGINFO) != 0
                                 ? current.sa_sigaction != nullptr
                                 : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        // If OnInterrupt is already installed, saving it as the earlier handler would make it call
        // itself without end.
        if (!handled || ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &OnInterrupt)) return;
        // The order matters: the saved action and the flag pointer must both be in place before
        // sigaction makes OnInterrupt reachable.
        gPythonHandler = current;
        gInterrupted.store(&flag);
        struct sigaction ours {};
        ours.sa_sigaction = &OnInterrupt;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK;  // no SA_RESTART: a wait ends at once
        sigemptyset(&ours.sa_mask);
        installed_ = ::sigaction(SIGINT, &ours, nullptr) == 0;
        // Without our handler the destructor does nothing, so the pointer to the connection's flag
        // is taken back here.
        if (!installed_) gInterrupted.store(nullptr);
    }
    ~InterruptScope() {
        // Only a scope that replaced the handler restores it; otherwise gPythonHandler could hold
        // an action from an earlier request. The action goes back first and the pointer is cleared
        // after it, so the flag is no longer reachable once the scope has ended.
        if (!installed_) return;
        ::sigaction(SIGINT, &gPythonHandler, nullptr);
        gInterrupted.store(nullptr);
    }
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

private:
    bool installed_ = false;
};

// ---- Values ------------------------------------------------------------

int16_t CheckStation(int station) {
    // The range fits the two hex digits a frame has for the station. It also leaves negative
    // values free, which Run uses to mean that no station was given.
    if (station < 0 || station > 255) Fail("UsageError", "station " + std::to_string(station) + ": must be 0 to 255");
    return static_cast<int16_t>(station);
}

// The value type and word order of one call, parsed together so that a bad name of either fails
// before a plan is made.
struct Typed {
    client::ValueType type;
    client::WordOrder order;
};

Typed ParseTyped(const std::string &type, const std::string &order) {
    try {
        return {client::ParseValueType(type), client::ParseWordOrder(order)};
    } catch (...) {
        Rethrow();
    }
}

client::PlcAddress ParseAddressOrFail(const std::string &text) {
    try {
        return client::ParseAddress(text);
    } catch (...) {
        Rethrow();
    }
}

uint32_t HexPattern(const std::string &hex) {
    uint32_t value = 0;
    // Skips the "0x", which from_chars does not accept in base 16: "0x3F800000" gives 0x3F800000.
    // The text must hold at least those two characters. Digits that do not parse leave the value
    // at 0.
    std::from_chars(hex.data() + 2, hex.data() + hex.size(), value, 16);
    return value;
}

// A decoded value as Python's: int, float, bool, or the text of hex and ascii.
py::object ToPython(const client::PlcAddress &address, client::ValueType type, const client::DecodedValue &value) {
    // Bits and contacts ignore the value type and always become True or False.
    if (address.kind != client::AddressKind::kWord) return py::bool_(value.text == "1");
    switch (type) {
        case client::ValueType::kU16:
        case client::ValueType::kS16:
        case client::ValueType::kU32:
        case client::ValueType::kS32: {
            // Wide enough for both ends of the 32-bit types, 4294967295 and -2147483648, so one
            // branch serves all four integer types.
            long long number = 0;
            std::from_chars(value.text.data(), value.text.data() + value.text.size(), number);
            return py::int_(number);
        }
        case client::ValueType::kF32:
            // From the bit pattern: exactly the PLC's float, NaN and infinity too.
            return py::float_(static_cast<double>(std::bit_cast<float>(HexPattern(value.hex))));
        case client::ValueType::kHex:
            return py::str(value.text);
        case client::ValueType::kAscii:
            // The characters as the PLC holds them (the table's text puts dots for the unprintable).
            return py::module_::import("json").attr("loads")(value.json);
    }
    return py::none();
}

// Creates Python objects, so it needs the GIL; callers gather the rows first and convert them
// after their locks are released.
py::list RowsToPython(const client::PlcAddress &address, client::ValueType type, const std::vector<client::Row> &rows) {
    py::list out;
    for (const client::Row &row : rows) out.append(ToPython(address, type, row.value));
    return out;
}

// ---- The connection ----------------------------------------------------

// Where the driver is: the build tree's lib/ beside python/, else where the
// package installs it (the default of the tools, from /usr/bin/python3).
std::string DriverBesideModule() {
    // dladdr on a function of this module yields the path of the module's own shared object,
    // wherever it was loaded from. A module at build/python/cnet/_cnet.so leads to
    // build/lib/libcnetdriver.so.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&DriverBesideModule), &info) != 0 && info.dli_fname != nullptr) {
        namespace fs = std::filesystem;
        std::error_code error;
        const fs::path built = fs::path(info.dli_fname).parent_path() / "../../lib/libcnetdriver.so";
        // The error_code forms keep a file system failure from throwing; when the existence check
        // fails, the default path is used.
        if (fs::exists(built, error)) return fs::weakly_canonical(built, error).string();
    }
    return host::DefaultDriverPath();
}

// A snapshot of the trace in plain C++ types. It is filled under the connection's mutex without
// the GIL and turned into Python objects later, with the GIL and without the mutex.
struct AttemptCopy {
    std::vector<client::AttemptRecord> attempts;
    std::vector<client::LateAnswer> late;
    double elapsed = 0;
    int32_t result = DRV_OK;
};

// Seconds since the epoch with a fraction, the scale of Python's time.time().
double Seconds(std::chrono::system_clock::time_point when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

py::bytes Bytes(const std::vector<uint8_t> &bytes) {
    return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Wraps one client::Connection for use from several Python threads. Arguments are parsed with the
// GIL held; then Run releases the GIL, takes the mutex and does the requests, and results or
// failures become Python objects only after both steps are undone. Close and LastTrace take the
// same two in the same order. After Close the object stays usable, but requests fail with "the
// connection is closed".
class PyConnection {
public:
    PyConnection(const std::string &port, int baud, const std::string &parity, int dataBits, int stopBits, int station,
                 int retries, int timeoutMs, int charTimeoutMs, int sendDelayMs, int recoveryMs, bool rs485,
                 int rs485Before, int rs485After, bool echo, const std::string &configFile,
                 const std::string &document, const std::string &driver, const std::string &capture) {
        client::ConnectionOptions o;
        o.port = port;
        o.station = CheckStation(station);
        o.retries = retries;
        o.timeoutMs = timeoutMs;
        o.charTimeoutMs = charTimeoutMs;
        o.sendDelayMs = static_cast<uint32_t>(sendDelayMs);
        o.recoveryMs = recoveryMs;
        o.rs485.enabled = rs485;
        o.rs485.delayBeforeMs = rs485Before;
        o.rs485.delayAfterMs = rs485After;
        o.echo = echo;
        o.configFile = configFile;
        o.document = document;
        // A path given by the caller wins; the search beside the module runs only without one.
        o.driverPath = driver.empty() ? DriverBesideModule() : driver;
        o.captureFile = capture;
        o.quiet = true;
        o.program = "cnet";
        o.timeoutOption = "timeout (in ms)";
        // The connection gets the address of this object's own flag, the same one InterruptScope
        // hands to the signal handler. That is how Ctrl-C reaches a wait inside the connection.
        o.stop = &stop_;
        try {
            // Parsed before the port is opened, so bad line settings never touch the port.
            o.line = host::ParseLineOptions(baud, parity, dataBits, stopBits);
            // Opening may take time, so other Python threads run meanwhile. If it throws, leaving
            // the try block takes the GIL back before the catch clause runs.
            py::gil_scoped_release release;
            connection_ = std::make_unique<client::Connection>(o);
        } catch (...) {
            Rethrow();
        }
    }

    void Close() {
        // The GIL is released before the mutex is awaited, so a request under way on another
        // thread can finish and take the GIL back. Close therefore waits for that request. A
        // second Close finds a null pointer and does nothing.
        py::gil_scoped_release release;
        const std::lock_guard<std::mutex> lock(mutex_);
        connection_.reset();
    }
    bool closed() const { return connection_ == nullptr; }
    bool simulated() { return Open().simulated(); }
    int station() { return Open().options().station; }
    std::string port() { return Open().options().port; }

    py::list Read(const std::string &addressText, int count, const std::string &typeName, const std::string &orderName,
                  std::optional<int> station) {
        const client::PlcAddress address = ParseAddressOrFail(addressText);
        const Typed typed = ParseTyped(typeName, orderName);
        // Address, type and word order are all parsed before this point, so a mistake in them
        // causes no traffic on the line.
        return RowsToPython(address, typed.type, ReadRows(address, count, typed, station));
    }

    // The values as cnetctl prints them: "table", "json" or "csv".
    std::string ReadText(const std::string &addressText, int count, const std::string &typeName,
                         const std::string &orderName, std::optional<int> station, const std::string &formatName) {
        const client::PlcAddress address = ParseAddressOrFail(addressText);
        const Typed typed = ParseTyped(typeName, orderName);
        // The format name is checked before the read, so that a wrong one fails without sending a
        // request.
        client::Format format;
        try {
            format = client::ParseFormat(formatName);
        } catch (...) {
            Rethrow();
        }
        const std::vector<client::Row> rows = ReadRows(address, count, typed, station);
        char *text = nullptr;
        size_t size = 0;
        std::FILE *out = ::open_memstream(&text, &size);
        if (out == nullptr) Fail("Error", "out of memory");
        client::Printer(format, out).Rows(rows);
        // open_memstream guarantees the buffer pointer and size only after a flush or close, so
        // the stream must be closed before text is read. The buffer then belongs to the caller and
        // is released with free.
        std::fclose(out);
        std::string printed(text, size);
        std::free(text);
        return printed;
    }

    size_t Write(const std::string &addressText, const std::vector<std::string> &values, const std::string &typeName,
                 const std::string &orderName, std::optional<int> station) {
        const client::PlcAddress address = ParseAddressOrFail(addressText);
        const Typed typed = ParseTyped(typeName, orderName);
        // Refused here, before planning, so an empty list is an error and not a write of nothing.
        if (values.empty()) Fail("UsageError", "write: no value given");
        client::WritePlan plan;
        try {
            // All values are encoded before the first request goes out, so one bad value in the
            // list means that nothing is written.
            plan = client::PlanWrite(address, values, typed.type, typed.order);
        } catch (...) {
            Rethrow();
        }
        // check is called with request results and throws at the first failure. A write split over
        // several requests may thus have been done in part when the exception arrives.
        Run(station, [&](client::Connection &c, int16_t at, const client::ResultCheck &check) {
            client::WriteValues(c, at, plan, check);
        });
        return plan.units();
    }

    // The late-answer advice of the last call, once per connection.
    std::string TakeLateWarning() {
        std::string advice;
        // Swapping with an empty string both returns the advice and clears it, so a second call
        // gives an empty text.
        std::swap(advice, lateWarning_);
        return advice;
    }

    py::dict LastTrace() {
        AttemptCopy copy;
        {
            // Waits for a request under way on another thread, so the copy never shows a
            // half-recorded attempt of Run. On a closed connection the copy keeps its defaults: no
            // attempts, 0 seconds and the name of DRV_OK.
            py::gil_scoped_release release;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (connection_ != nullptr) {
                const client::AttemptTrace &trace = connection_->attempts();
                copy.attempts = trace.attempts();
                copy.late = trace.lateAnswers();
                copy.elapsed = std::chrono::duration<double>(trace.elapsed()).count();
                copy.result = lastResult_;
            }
        }
        py::list attempts;
        for (const client::AttemptRecord &a : copy.attempts) {
            py::dict d;
            d["frame"] = Bytes(a.frame);
            d["frame_index"] = a.frameIndex;
            d["number"] = a.number;
            // Without a frame the send time would mean nothing, so Python gets None. Both arms are
            // cast to py::object because the conditional operator needs one common type.
            d["sent"] = a.frame.empty() ? py::object(py::none()) : py::object(py::float_(Seconds(a.sent)));
            d["ended"] = Seconds(a.ended);
            d["received"] = Bytes(a.received);
            // As with the send time: no received byte, no time of a first byte.
            d["first_byte"] = a.received.empty() ? py::object(py::none()) : py::object(py::float_(Seconds(a.firstByte)));
            d["waits_ms"] = a.waits;
            d["end"] = std::string(client::ReceptionEndWords(a.end));
            d["verdict"] = a.verdict.words;
            d["accepted"] = a.verdict.kind == client::AnswerVerdict::Kind::kAccepted;
            d["nak_code"] = a.verdict.nakCode.empty() ? py::object(py::none()) : py::object(py::str(a.verdict.nakCode));
            attempts.append(d);
        }
        py::list late;
        for (const client::LateAnswer &l : copy.late) {
            py::dict d;
            d["latency_ms"] = l.latencyMs;
            d["wait_ms"] = l.waitMs;
            d["frame_index"] = l.frameIndex;
            d["number"] = l.number;
            late.append(d);
        }
        py::dict out;
        out["attempts"] = attempts;
        out["late_answers"] = late;
        out["elapsed"] = copy.elapsed;
        out["result"] = std::string(core::ResultCodeName(copy.result));
        return out;
    }

private:
    // For the plain properties: it turns a closed connection into an exception instead of
    // following a null pointer.
    client::Connection &Open() {
        if (connection_ == nullptr) Fail("Error", "the connection is closed");
        return *connection_;
    }

    std::vector<client::Row> ReadRows(const client::PlcAddress &address, int count, const Typed &typed,
                                      std::optional<int> station) {
        // Checked before planning, with the same message start and the same exception class that
        // Rethrow gives a UsageError about COUNT.
        if (count < 1 || count > 32767) Fail("AddressError", "COUNT: must be 1 to 32767, got " + std::to_string(count));
        client::ReadPlan plan;
        try {
            plan = client::PlanRead(address, count, typed.type);
        } catch (...) {
            Rethrow();
        }
        std::vector<client::Row> rows;
        Run(station, [&](client::Connection &c, int16_t at, const client::ResultCheck &check) {
            // The rows are assigned only when the whole plan has been read. After a failure Run
            // throws, so the caller never receives part of the values.
            rows = client::ReadRows(c, at, plan, typed.type, typed.order, check);
        });
        return rows;
    }

    // Carries out the requests of `work` without the GIL, one caller at a
    // time, and turns the first failed request into its exception.
    template <typename Work>
    void Run(std::optional<int> station, Work work) {
        // Must be asked while the GIL is still held, that is before the release below.
        const bool mainThread = InterruptScope::OnMainThread();
        // CheckStation accepts no negative number, so -1 can stand for the connection's own
        // station.
        const int16_t at = station ? CheckStation(*station) : static_cast<int16_t>(-1);
        // A local type that only carries control out of the client's loops; the reason for it is
        // kept in failure or interrupted.
        struct RequestFailed {};
        std::optional<Failure> failure;
        bool interrupted = false;
        {
            // First the GIL, then the mutex. Taking the mutex with the GIL held could lock up:
            // this thread would wait for the mutex while its holder waits for the GIL. On the way
            // out the mutex is released before the GIL is taken back.
            py::gil_scoped_release release;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (connection_ == nullptr) {
                failure = Failure{"Error", "the connection is closed", {}, {}};
            } else {
                client::Connection &c = *connection_;
                // Created only under the mutex, because its constructor clears stop_, which a
                // request on another thread may still be using.
                const InterruptScope scope(stop_, mainThread);
                lastResult_ = DRV_OK;
                const client::ResultCheck check = [&](int32_t result) {
                    lastResult_ = result;
                    // Tested before the result code: a wait cut short by Ctrl-C can look like a
                    // missing answer and must not be reported as one.
                    if (stop_ != 0) {
                        interrupted = true;
                        throw RequestFailed{};
                    }
                    if (result != DRV_OK) {
                        // Described at once, while the trace still ends with the attempts of the
                        // failed request. This runs without the GIL, so Describe must not touch
                        // Python objects.
                        failure = Describe(c, result);
                        throw RequestFailed{};
                    }
                };
                try {
                    work(c, at >= 0 ? at : c.options().station, check);
                } catch (const RequestFailed &) {
                }
                // Right values, but only because an attempt caught an earlier one's answer (a failure
                // says so in its message instead).
                if (!failure && !interrupted) lateWarning_ = c.TakeLateAnswerWarning();
            }
            // The scope has ended and the handler is restored, so nothing sets the flag again. A
            // Ctrl-C that came after the last check is dropped here but not lost, since Python's
            // own handler was called too.
            stop_ = 0;
        }
        if (interrupted) {
            // Runs the Python handlers that are due; the usual one raises KeyboardInterrupt, which
            // is passed on. A handler that returns normally leads to the "interrupted" error
            // below, because the request was still cut short.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            Fail("Error", "interrupted");
        }
        // Thrown only here, with the GIL held again and the mutex free.
        if (failure) throw *failure;
    }

    static Failure Describe(client::Connection &c, int32_t result) {
        const std::string message = c.Explain(result);
        const auto &attempts = c.attempts().attempts();
        // Null when the request failed before any attempt was recorded, for instance when no frame
        // could be built.
        const client::AnswerVerdict *verdict = attempts.empty() ? nullptr : &attempts.back().verdict;
        using Kind = client::AnswerVerdict::Kind;
        // Looked at before the result code, because the driver's DRV_ERR_RESPONSE stands for a
        // port failure as well as for a rejected answer.
        if (verdict != nullptr && verdict->kind == Kind::kPortFailed) return {"PortError", message, "hung up", {}};
        switch (result) {
            case DRV_ERR_NO_RESPONSE:
                return {"NoAnswer", message, {}, {}};
            case DRV_ERR_RESPONSE:
                // A NAK and a damaged answer share this result code; only the verdict of the last
                // attempt tells them apart and holds the PLC's error code.
                if (verdict != nullptr && verdict->kind == Kind::kNak) return {"PlcRefused", message, {}, verdict->nakCode};
                return {"BadAnswer", message, {}, {}};
            case DRV_ERR_SEND:
            case DRV_ERR_SEND_COUNT:
                return {"PortError", message, "failed", {}};
            case DRV_ERR_CONFIG:
                return {"ConfigError", message, {}, {}};
            // The driver refuses these before sending. EncodeRequest, for example, answers an
            // address of 10000 with DRV_ERR_LENGTH, as it does not fit four digits.
            case DRV_ERR_LENGTH:
            case DRV_ERR_REG_TYPE:
                return {"AddressError", message, {}, {}};
            default:
                return {"Error", message, {}, {}};
        }
    }

    std::unique_ptr<client::Connection> connection_;
    // Held for the whole of Run's work, so requests from several threads go over the line one call
    // after another. It is always taken after the GIL is released.
    std::mutex mutex_;
    // Written from a signal handler, hence the type. The connection and gInterrupted hold its
    // address, so it must stay where it is for as long as they use it.
    volatile std::sig_atomic_t stop_ = 0;
    // The result last given to Run's check, kept for LastTrace; each call of Run on an open
    // connection starts it at DRV_OK.
    int32_t lastResult_ = DRV_OK;
    std::string lateWarning_;
};

// ---- The simulator -----------------------------------------------------

class PySimulator {
public:
    // Builds the simulator in an order that matters: stations, faults and live rules first, then
    // the line, then the server, and the thread last. Whatever throws on the way does so before a
    // thread exists, so no running thread is left behind by a failed constructor.
    PySimulator(const std::vector<int> &stations, const std::vector<std::string> &faults,
                const std::vector<std::string> &live, uint32_t seed, const std::string &on, const std::string &link,
                int baud, int turnaroundMs, bool pace, bool tcpWait)
        : simulator_(seed) {
        if (stations.empty()) Fail("UsageError", "stations: give at least one station");
        // The check comes first, so the narrowing to eight bits cannot turn one station number
        // into another.
        for (int station : stations) simulator_.AddStation(static_cast<uint8_t>(CheckStation(station)));
        for (const std::string &text : faults) AddFault(text);
        for (const std::string &text : live) AddLive(text);
        if (turnaroundMs < 0 || turnaroundMs > 60000) Fail("UsageError", "turnaround: must be 0 to 60000 ms");
        LineSettings(baud);
        options_.pace = pace;
        options_.turnaroundMs = turnaroundMs;
        try {
            py::gil_scoped_release release;
            if (on == "pty") {
                auto pty = host::PtyLine::Create(link);
                // Read before the move below, which leaves pty null.
                port_ = pty->slavePath();
                line_ = std::move(pty);
            } else if (on == "tcp" || on.rfind("tcp:", 0) == 0) {
                // Loopback only, on a port of the system's choosing unless one is named.
                const std::string where = on == "tcp" ? "127.0.0.1:0" : "127.0.0.1:" + on.substr(4);
                auto server = host::TcpServerLine::Listen(where, !tcpWait);
                // The prefix is the one TcpPort::Names recognises, so the text can serve as a
                // client's port name.
                port_ = "tcp://" + server->address();
                line_ = std::move(server);
            } else {
                // Thrown inside the try block; Rethrow passes it on unchanged.
                Fail("UsageError", "on: expected \"pty\", \"tcp\" or \"tcp:PORT\", got '" + on + "'");
            }
        } catch (...) {
            Rethrow();
        }
        server_ = std::make_unique<sim::LineServer>(*line_, simulator_, memory_, options_);
        // Run ends when stop_ is set or when it fails; a false result is kept so that running()
        // reports the failure.
        thread_ = std::thread([this] { failed_ = !server_->Run(stop_); });
    }
    ~PySimulator() { Close(); }

    void Close() {
        // The join may take a while, and other Python threads, perhaps a client talking to this
        // very simulator, must be able to go on.
        py::gil_scoped_release release;
        stop_ = true;
        // The thread uses the line until it ends, so the line is released only after the join. A
        // repeated Close, such as the destructor's after an explicit one, finds nothing to join.
        // The simulated memory stays, so Read and Write still work afterwards.
        if (thread_.joinable()) thread_.join();
        line_.reset();
    }
    bool running() const { return thread_.joinable() && !stop_ && !failed_; }
    const std::string &port() const { return port_; }

    void AddFault(const std::string &text) {
        sim::FaultRule rule;
        std::string error;
        // Parsed before the lock is taken, so a bad rule changes nothing and holds nobody up.
        // Rules may be added while the simulator is running.
        if (!sim::ParseFaultRule(text, rule, error)) Fail("UsageError", "fault: " + error);
        const std::lock_guard<std::mutex> lock(memory_);
        simulator_.faults().Add(rule);
    }
    void ClearFaults() {
        const std::lock_guard<std::mutex> lock(memory_);
        simulator_.faults().Clear();
    }
    void AddLive(const std::string &text) {
        sim::LiveRule rule;
        std::string error;
        if (!sim::ParseLiveRule(text, rule, error)) Fail("UsageError", "live: " + error);
        const std::lock_guard<std::mutex> lock(memory_);
        simulator_.live().Add(rule);
    }

    py::dict Stats() {
        // Counters are copied under one lock, so the numbers belong to the same moment; the Python
        // dictionaries are built after it is released.
        sim::SimulatorStats s;
        std::vector<std::pair<std::string, uint64_t>> injected;
        {
            const std::lock_guard<std::mutex> lock(memory_);
            s = simulator_.stats();
            // Goes through all fault kinds, so a kind that was never injected appears with 0 and
            // the dictionary has the same keys each time.
            for (size_t k = 0; k < sim::kFaultKinds; ++k) {
                const auto kind = static_cast<sim::FaultKind>(k);
                injected.emplace_back(std::string(sim::FaultName(kind)), simulator_.faults().Count(kind));
            }
        }
        py::dict faults;
        for (const auto &[name, n] : injected) faults[py::str(name)] = n;
        py::dict out;
        out["frames"] = s.frames;
        out["answered"] = s.accepted;
        out["refused"] = s.refused;
        out["ignored"] = s.ignored;
        out["faults"] = faults;
        return out;
    }

    // The memory as a read through the line would show it: live values at this moment.
    py::list Read(const std::string &addressText, int count, const std::string &typeName, const std::string &orderName,
                  int station) {
        const client::PlcAddress a = ParseAddressOrFail(addressText);
        const Typed typed = ParseTyped(typeName, orderName);
        if (count < 1 || count > 32767) Fail("AddressError", "COUNT: must be 1 to 32767, got " + std::to_string(count));
        client::ReadPlan plan;
        try {
            plan = client::PlanRead(a, count, typed.type);
        } catch (...) {
            Rethrow();
        }
        std::vector<client::Row> rows;
        {
            const std::lock_guard<std::mutex> lock(memory_);
            // Throws for a station that is not played; the lock guard releases the mutex in that
            // case too.
            sim::PlcMemory &memory = Memory(station);
            // Must come before any word is read: it brings the live values in the memory up to the
            // present moment.
            simulator_.live().Apply(static_cast<uint8_t>(station), memory, simulator_.ElapsedMs());
            if (a.kind == client::AddressKind::kWord) {
                std::vector<uint16_t> words(static_cast<size_t>(plan.words));
                for (size_t i = 0; i < words.size(); ++i) {
                    words[i] = memory.Word(a.letter, a.number + static_cast<int32_t>(i));
                }
                // Text takes all planned words together as one value and gives one row, unlike the
                // numeric types below.
                if (typed.type == client::ValueType::kAscii) {
                    rows.push_back({a.Format(), client::DecodeValue(typed.type, words.data(), words.size(), typed.order)});
                } else {
                    const int per = client::WordsPerValue(typed.type);
                    // Each value starts WordsPerValue words after the one before: with two words
                    // to a value, i = 2 starts at word 4.
                    for (int i = 0; i < count; ++i) {
                        rows.push_back({a.Format(i * per),
                                        client::DecodeValue(typed.type, &words[static_cast<size_t>(i * per)],
                                                            static_cast<size_t>(per), typed.order)});
                    }
                }
            } else {
                for (int i = 0; i < count; ++i) {
                    bool on;
                    if (a.kind == client::AddressKind::kContact) {
                        on = memory.Contact(a.letter, a.number + i);
                    } else {
                        // Bits run on into the following words: from bit 14 of D100, i = 3 gives
                        // position 17, which is bit 1 of D101.
                        const int32_t position = a.bit + i;
                        on = (memory.Word(a.letter, a.number + position / 16) >> (position % 16)) & 1;
                    }
                    // Built in the form of a decoded value, so that RowsToPython can treat it like
                    // the others; "1" becomes True.
                    rows.push_back({a.Format(i), {on ? "1" : "0", on ? "1" : "0", on ? "0x1" : "0x0"}});
                }
            }
        }
        // The lock is already released here, so the server is not held up while Python objects are
        // made.
        return RowsToPython(a, typed.type, rows);
    }

    size_t Write(const std::string &addressText, const std::vector<std::string> &values, const std::string &typeName,
                 const std::string &orderName, int station) {
        const client::PlcAddress a = ParseAddressOrFail(addressText);
        const Typed typed = ParseTyped(typeName, orderName);
        if (values.empty()) Fail("UsageError", "write: no value given");
        client::WritePlan plan;
        try {
            // As on a connection, the whole list is encoded before the first word changes. The
            // values then go straight into the memory, with no frame and no line involved.
            plan = client::PlanWrite(a, values, typed.type, typed.order);
        } catch (...) {
            Rethrow();
        }
        const std::lock_guard<std::mutex> lock(memory_);
        sim::PlcMemory &memory = Memory(station);
        for (size_t i = 0; i < plan.words.size(); ++i) {
            memory.SetWord(a.letter, a.number + static_cast<int32_t>(i), plan.words[i]);
        }
        for (size_t i = 0; i < plan.bits.size(); ++i) {
            if (a.kind == client::AddressKind::kContact) {
                memory.SetContact(a.letter, a.number + static_cast<int32_t>(i), plan.bits[i]);
            } else {
                const int32_t position = a.bit + static_cast<int32_t>(i);
                const int32_t word = a.number + position / 16;
                // Only the addressed bit may change, so the word is read, altered and stored under
                // the one lock. Position 17 gives the mask 0x0002 in the next word; setting ORs it
                // in and clearing ANDs with its complement.
                const auto mask = static_cast<uint16_t>(1u << (position % 16));
                const uint16_t old = memory.Word(a.letter, word);
                memory.SetWord(a.letter, word, plan.bits[i] ? old | mask : old & ~mask);
            }
        }
        return plan.units();
    }

    std::vector<int> Stations() {
        const std::lock_guard<std::mutex> lock(memory_);
        std::vector<int> out;
        for (uint8_t s : simulator_.Stations()) out.push_back(s);
        return out;
    }

private:
    void LineSettings(int baud) {
        try {
            // Only the baud rate can be chosen; the character time is worked out for 8 data bits,
            // no parity and 1 stop bit.
            options_.characterTime =
                std::chrono::microseconds(host::CharacterMicros(host::ParseLineOptions(baud, "none", 8, 1)));
        } catch (...) {
            Rethrow();
        }
    }
    // Under memory_.
    sim::PlcMemory &Memory(int station) {
        // The returned reference points into the simulator, so the caller must keep memory_ locked
        // for as long as it uses it.
        sim::PlcMemory *memory = simulator_.Station(static_cast<uint8_t>(CheckStation(station)));
        if (memory == nullptr) Fail("UsageError", "station " + std::to_string(station) + " is not played");
        return *memory;
    }

    sim::Simulator simulator_;
    // Guards the simulator's memory, rules and counters between Python's calls and the server
    // thread, which is given the same mutex. The constructor needs no lock while adding stations,
    // as the thread does not exist yet.
    std::mutex memory_;
    sim::LineServerOptions options_;
    // Either a pseudo-terminal or a TCP server; after the constructor has chosen, the rest of the
    // class does not care which.
    std::unique_ptr<host::Line> line_;
    std::unique_ptr<sim::LineServer> server_;
    std::thread thread_;
    // Atomic because Close sets it on a Python thread while the server thread watches it.
    std::atomic<bool> stop_{false};
    // Written by the server thread as it ends and read by running() without the mutex.
    std::atomic<bool> failed_{false};
    std::string port_;
};

}  // namespace

PYBIND11_MODULE(_cnet, m) {
    m.doc() = "The Cnet client connection and simulator (use the package cnet)";
    m.attr("version") = CNET_DRIVER_VERSION;
    // Asked from the threading module because the import itself may happen on another thread.
    gMainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Exceptions that are not a Failure leave the lambda again, and pybind11 offers them
            // to its other translators.
            if (p) std::rethrow_exception(p);
        } catch (const Failure &f) {
            py::object errors = py::module_::import("cnet._errors");
            // The class is looked up by name at this moment. A kind without a class of that name
            // would raise an AttributeError instead of the intended exception.
            py::object error = errors.attr(f.kind.c_str())(f.message);
            // Set only when there is something to tell; otherwise whatever the class itself
            // defines stays visible.
            if (!f.cause.empty()) error.attr("cause") = f.cause;
            if (!f.nakCode.empty()) error.attr("nak_code") = f.nakCode;
            PyErr_SetObject(error.get_type().ptr(), error.ptr());
        }
    });

    m.def(
        "format_address", [](const std::string &text) { return ParseAddressOrFail(text).Format(); },
        "The address as cnetctl writes it: '%dw100' is 'D100'");

    // The argument names are matched to the constructor's parameters by position alone. Many
    // neighbours are all int, so a swapped pair would still compile and quietly exchange two
    // settings. The methods below have no argument names and so take their arguments by position
    // only.
    py::class_<PyConnection>(m, "Connection")
        .def(py::init<const std::string &, int, const std::string &, int, int, int, int, int, int, int, int, bool, int,
                      int, bool, const std::string &, const std::string &, const std::string &, const std::string &>(),
             py::arg("port"), py::arg("baud"), py::arg("parity"), py::arg("data_bits"), py::arg("stop_bits"),
             py::arg("station"), py::arg("retries"), py::arg("timeout_ms"), py::arg("char_timeout_ms"),
             py::arg("send_delay_ms"), py::arg("recovery_ms"), py::arg("rs485"), py::arg("rs485_delay_before"),
             py::arg("rs485_delay_after"), py::arg("echo"), py::arg("config_file"), py::arg("config"),
             py::arg("driver"), py::arg("capture"))
        .def("read", &PyConnection::Read)
        .def("read_text", &PyConnection::ReadText)
        .def("write", &PyConnection::Write)
        .def("close", &PyConnection::Close)
        .def("take_late_warning", &PyConnection::TakeLateWarning)
        .def("last_trace", &PyConnection::LastTrace)
        .def_property_readonly("closed", &PyConnection::closed)
        .def_property_readonly("simulated", &PyConnection::simulated)
        .def_property_readonly("station", &PyConnection::station)
        .def_property_readonly("port", &PyConnection::port);

    // Here too the names follow the constructor's parameter order, and neighbours of equal type,
    // such as baud and turnaround_ms, would swap without a compile error.
    py::class_<PySimulator>(m, "Simulator")
        .def(py::init<const std::vector<int> &, const std::vector<std::string> &, const std::vector<std::string> &,
                      uint32_t, const std::string &, const std::string &, int, int, bool, bool>(),
             py::arg("stations"), py::arg("faults"), py::arg("live"), py::arg("seed"), py::arg("on"), py::arg("link"),
             py::arg("baud"), py::arg("turnaround_ms"), py::arg("pace"), py::arg("tcp_wait"))
        .def("close", &PySimulator::Close)
        .def_property_readonly("running", &PySimulator::running)
        .def_property_readonly("port", &PySimulator::port)
        .def("add_fault", &PySimulator::AddFault)
        .def("clear_faults", &PySimulator::ClearFaults)
        .def("add_live", &PySimulator::AddLive)
        .def("stats", &PySimulator::Stats)
        .def("read", &PySimulator::Read)
        .def("write", &PySimulator::Write)
        .def("stations", &PySimulator::Stations);
}

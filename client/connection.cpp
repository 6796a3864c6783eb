/*
 * Connects one driver to the embedded simulator or to an opened port, runs requests through it and
 * puts failures into words. The constructor prepares the configuration, the driver library and the
 * capture, then the host, and calls InitDevice last, when the device is filled in. The four read
 * and write methods go through Call, which marks the start and end of each request in the attempt
 * trace; Explain and the late-answer advice draw on what it recorded. The destructor takes leave
 * of the driver before it lets the line go.
 */
#include "client/connection.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/result_codes.h"
#include "base/bounded_file.h"
#include "base/json_check.h"
#include "sim/demo_data.h"

namespace cnet::client {
namespace {

// The driver's log lines on stderr, for --verbose with the embedded simulator.
void LogToStderr(int32_t, int32_t, int32_t, const char *format, ...) {
    std::fputs("driver: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Returns the text as it was read. A file that cannot be read and one that is not JSON both throw
// with the exit code for configuration errors, so the constructor needs no check of its own.
std::string ReadConfigFile(const std::string &path) {
    std::string text;
    try {
        text = base::ReadRegularFile(path, base::kDocumentLimit, "configuration file");
    } catch (const base::FileError &e) {
        throw ToolError(kExitConfigError, e.what());
    }
    // The driver refuses a document that is no JSON without saying where:
    // it is checked here first, with the line and column of the fault.
    if (const std::string fault = base::JsonSyntaxError(text); !fault.empty()) {
        throw ToolError(kExitConfigError, path + ":" + fault + " (the configuration document is not valid JSON)");
    }
    return text;
}

}  // namespace

// Codes without a case, such as those for a bad length or an unknown area, share the general
// failure code.
int ExitCodeFor(int32_t code) {
    switch (code) {
        case DRV_OK:
            return kExitOk;
        case DRV_ERR_NO_RESPONSE:
            return kExitNoResponse;
        case DRV_ERR_RESPONSE:
            return kExitBadAnswer;
        case DRV_ERR_SEND:
        case DRV_ERR_SEND_COUNT:
            return kExitPortError;
        case DRV_ERR_CONFIG:
            return kExitConfigError;
        default:
            return kExitFailure;
    }
}

Connection::Connection(const ConnectionOptions &options)
    : options_(options),
      attempts_(options.trace ? stderr : nullptr, options.verbose >= 1 ? stderr : nullptr, options.program),
      lastStation_(options.station) {
    // A configuration file wins over a document given as text; with neither, the driver gets an
    // empty JSON object.
    document_ = !options.configFile.empty() ? ReadConfigFile(options.configFile)
                : options.document.empty()  ? "{}"
                                            : options.document;
    library_ = host::DriverLibrary::Load(options.driverPath.empty() ? host::DefaultDriverPath()
                                                                    : options.driverPath);
    if (!options.captureFile.empty() || options.capture != nullptr) {
        // A writer handed in by the caller wins over a file name. The callback below keeps the
        // plain pointer, so such a writer must live as long as this connection, whose destructor
        // still flushes into it. One created here is kept in captureWriter_ for the same reason.
        host::CaptureWriter *writer = options.capture;
        if (writer == nullptr) {
            try {
                captureWriter_ = host::CaptureWriter::Create(options.captureFile);
            } catch (const host::CaptureError &e) {
                throw ToolError(kExitFailure, e.what());
            }
            writer = captureWriter_.get();
        }
        lineCapture_ = std::make_unique<host::LineCapture>(
            options.port.empty() ? "embedded simulator" : options.port, [this, writer](const host::CaptureRecord &record) {
                // After the first failed write the remaining records are dropped, so the message
                // appears once and not for every event.
                if (captureFailed_) return;
                try {
                    writer->Write(record);
                } catch (const host::CaptureError &e) {
                    // Never through the driver's frames: the capture ends, the request goes on.
                    captureFailed_ = true;
                    std::fprintf(stderr, "%s: %s; the capture ends here\n", options_.program.c_str(), e.what());
                }
            });
    }

    if (options.port.empty()) {
        if (!options.quiet) {
            std::fprintf(stderr,
                         "cnetctl: no --port given: talking to the embedded simulator; nothing leaves this "
                         "machine (--quiet hides this)\n");
        }
        simulator_ = std::make_unique<sim::Simulator>();
        sim::FillDemonstrationData(simulator_->AddStation(static_cast<uint8_t>(options.station)));
        memoryHost_ = std::make_unique<sim::MemoryHost>(*simulator_);
        if (options.verbose >= 2) memoryHost_->uart().Log = &LogToStderr;
        // The hooks are in place before InitDevice runs. They must also be made after
        // lineCapture_, because Hooks leaves the capture out if there is none yet.
        memoryHost_->SetLineHook(Hooks());
        device_ = &memoryHost_->device();
    } else {
        const host::LineSettings plain{};
        // Compared with the defaults, so a setting given explicitly with its default value brings
        // no note.
        const bool characterSettings = options.line.parity != plain.parity ||
                                       options.line.dataBits != plain.dataBits ||
                                       options.line.stopBits != plain.stopBits;
        // Refused before the port is opened, so a wrong combination of options does not touch the
        // line.
        if (options.rs485.enabled && !host::TransportOf(options.port).rs485) {
            throw ToolError(kExitUsage, "RS-485 mode is for serial ports, not " + options.port);
        }
        host::OpenedLine opened = host::OpenLine(options.port, options.line, options.rs485);
        // The host is built on the port behind port_, so the port must be moved there first. The
        // kind of line is known only now that it is open, which is why the notes about ignored
        // settings come this late.
        port_ = std::move(opened.port);
        if (characterSettings && !options.quiet && opened.kind == host::LineKind::kTcp) {
            std::fprintf(stderr,
                         "cnetctl: %s is a TCP line: parity, data bits and stop bits are the device server's "
                         "(the driver's waits still follow --baud)\n",
                         options.port.c_str());
        } else if (characterSettings && !options.quiet && opened.kind == host::LineKind::kPty) {
            std::fprintf(stderr,
                         "cnetctl: %s is a pty, which carries no parity, data bits or stop bits: those "
                         "settings are not applied (the driver's waits still follow the baud rate)\n",
                         options.port.c_str());
        }
        serialHost_ = std::make_unique<host::SerialHost>(*port_);
        serialHost_->SetRecovery(options.recoveryMs);
        serialHost_->SetSettleOnClose(options.settleOnClose);
        serialHost_->SetEcho(options.echo);
        if (options.stop != nullptr) serialHost_->SetStopFlag(options.stop);
        if (options.verbose >= 2) {
            serialHost_->SetLogSink([](std::string_view line) {
                std::fprintf(stderr, "driver: %.*s\n", static_cast<int>(line.size()), line.data());
            });
        }
        serialHost_->SetLineHook(Hooks());
        device_ = &serialHost_->device();
    }

    device_->baudRate = options.line.baud;
    device_->retryCount = options.retries;
    device_->responseTimeout = options.timeoutMs;
    device_->charTimeout = options.charTimeoutMs;
    device_->sendDelay = options.sendDelayMs;
    // The device gets a pointer into document_, not a copy made here. The string is a member so
    // that it outlasts this constructor, and it must not be changed while the device points to it.
    device_->configText = reinterpret_cast<const uint8_t *>(document_.data());
    device_->configLength = static_cast<int32_t>(document_.size());
    const int32_t init = api().InitDevice(device_);
    if (init != DRV_OK) {
        // The destructor does not run when a constructor throws, so the driver's side is closed
        // here before the error leaves.
        api().ExitDevice(device_);
        throw ToolError(ExitCodeFor(init), Explain(init));
    }
}

Connection::~Connection() {
    // The driver goes first, while the host and its device still exist. Waiting for owed answers
    // comes after that, when the driver can send nothing more, and the capture is flushed last
    // because the line hooks stay in place during the wait.
    if (device_ != nullptr) api().ExitDevice(device_);
    // The host waits for the answers the line still owes before it lets the
    // line go; a wait long enough to be noticed is said.
    if (serialHost_ && options_.settleOnClose && !options_.quiet) {
        // Asked before the settling starts, so the message can give the longest time to expect.
        // Under a second it waits without a word.
        const int owedMs = serialHost_->OwedForMs();
        if (owedMs >= 1000) {
            std::fprintf(stderr,
                         "%s: the line still owes answers: waiting up to %.1f s before letting %s go, so that the "
                         "next program on it cannot take them for its own (Ctrl-C ends the wait)\n",
                         options_.program.c_str(), owedMs / 1000.0, options_.port.c_str());
        }
        serialHost_->SettleOwedAnswers();
    }
    if (lineCapture_) lineCapture_->Flush();
}

// Puts the attempt trace first, then the capture if there is one, then the caller's own hook. The
// trace's hook holds a pointer to attempts_ and the capture's callback one to this object, so a
// connection must stay where it was built while its host is in use.
host::LineHook Connection::Hooks() {
    host::LineHook hooks = attempts_.Hook();
    if (lineCapture_) hooks = host::BothHooks(std::move(hooks), lineCapture_->Hook());
    return host::BothHooks(std::move(hooks), options_.lineHook);
}

// The station in the request is overwritten with the one given, and remembered so that later
// messages name the station that was really asked. Both BeginRequest calls must come before the
// driver runs: without the first, attempts of the last request would be counted with this one.
// EndRequest follows at once, since the elapsed time ends there.
int32_t Connection::Call(int32_t (*call)(CommDevice *, RegInfo *), RegInfo &request, int16_t station) {
    request.station = station;
    lastStation_ = station;
    attempts_.BeginRequest();
    if (serialHost_) serialHost_->BeginRequest();
    const int32_t result = call(device_, &request);
    attempts_.EndRequest(result);
    return result;
}

int32_t Connection::Read(RegInfo &request) { return Call(api().ReadDevice, request, options_.station); }
int32_t Connection::Write(RegInfo &request) { return Call(api().WriteDevice, request, options_.station); }
int32_t Connection::ReadFrom(int16_t station, RegInfo &request) { return Call(api().ReadDevice, request, station); }
int32_t Connection::WriteTo(int16_t station, RegInfo &request) { return Call(api().WriteDevice, request, station); }

// Empty unless late answers are on record. Once there is one, the figure is the slowest answer
// seen on this line so far, on time or late, so the advice does not shrink when a later request
// happens to be answered faster.
std::string Connection::LateAnswerAdvice() const {
    const auto &late = attempts_.lateAnswers();
    if (late.empty()) return "";
    int32_t slowest = 0;
    for (const LateAnswer &answer : late) slowest = std::max(slowest, answer.latencyMs);
    slowest = std::max(slowest, attempts_.slowestAnswerMs());
    // Three times the slowest answer, rounded up to whole hundreds (tens below 100 ms).
    const int32_t step = 3 * slowest < 100 ? 10 : 100;
    // Adding step - 1 before the whole-number division rounds up. A slowest answer of 140 ms gives
    // 420 and so 500 ms; one of 12 ms gives 36 and, in steps of ten, 40 ms.
    const int32_t suggested = (3 * slowest + step - 1) / step * step;
    return "station " + std::to_string(lastStation_) + " answers late: " + std::to_string(slowest) +
           " ms after the request, the timeout is " + std::to_string(options_.timeoutMs) + " ms; raise " +
           options_.timeoutOption + " to " + std::to_string(suggested);
}

// Gives the advice once per connection. The flag is set only when there was something to say, so
// an early call without late answers does not use up the warning. Explain does not look at the
// flag and can repeat the advice.
std::string Connection::TakeLateAnswerWarning() {
    if (lateWarned_) return "";
    std::string advice = LateAnswerAdvice();
    lateWarned_ = !advice.empty();
    return advice;
}

std::string Connection::Explain(int32_t code) const {
    const std::string name = " (" + std::string(core::ResultCodeName(code)) + ")";
    const std::string station = "station " + std::to_string(lastStation_);
    const std::string line = options_.port.empty() ? "the embedded simulator" : options_.port;
    const auto &seen = attempts_.attempts();
    const bool onTheLine = code == DRV_ERR_NO_RESPONSE || code == DRV_ERR_RESPONSE || code == DRV_ERR_SEND ||
                           code == DRV_ERR_SEND_COUNT;
    // Errors on the line are explained from the attempts seen. If none was recorded, or the code
    // has nothing to do with the line, the fixed sentences below are used.
    if (onTheLine && !seen.empty()) {
        // The words of the last attempt, how many attempts the frame had and
        // how long the whole request took.
        const AttemptRecord &last = seen.back();
        const std::string late = LateAnswerAdvice();
        char took[32];
        std::snprintf(took, sizeof took, "%.2f s",
                      std::chrono::duration<double>(attempts_.elapsed()).count());
        // A port failure or an interruption is put down to the line, every other verdict to the
        // station.
        const std::string where = last.verdict.kind == AnswerVerdict::Kind::kPortFailed ||
                                          last.verdict.kind == AnswerVerdict::Kind::kInterrupted
                                      ? line
                                      : station;
        // Late-answer advice takes the place of the verdict only where the station is named, as a
        // longer timeout would not mend a failed port. Without it the text reads like: station 1:
        // no answer within 500 ms (3 attempts in 1.52 s; and the name of the code).
        const std::string words = !late.empty() && where == station ? late : where + ": " + last.verdict.words;
        return words + " (" + std::to_string(last.number) + " attempt" +
               (last.number == 1 ? "" : "s") + " in " + took + "; " + std::string(core::ResultCodeName(code)) + ")";
    }
    switch (code) {
        case DRV_OK:
            return "done" + name;
        case DRV_ERR_NO_RESPONSE:
            return "no response from " + station + " within " + std::to_string(options_.timeoutMs) + " ms" +
                   name;
        case DRV_ERR_RESPONSE:
            return station +
                   " answered with a refusal or a damaged frame, or the port failed while receiving" + name;
        case DRV_ERR_SEND:
        case DRV_ERR_SEND_COUNT:
            return "could not send on " + line + name;
        case DRV_ERR_CONFIG:
            return "the driver could not read the configuration document" +
                   (options_.configFile.empty() ? std::string() : " " + options_.configFile) + name;
        case DRV_ERR_RETRY:
            return "no attempt allowed: --retries is negative" + name;
        case DRV_ERR_LENGTH:
            return "the request is too long or leaves the addresses 0 to 9999" + name;
        case DRV_ERR_REG_TYPE:
            return "the driver does not know this area" + name;
        default: {
            // The lookup may find nothing for a code outside the table, so the pointer is tested
            // and a general phrase stands in.
            const core::ResultCodeInfo *info = core::FindResultCode(code);
            return std::string(info != nullptr ? info->meaning : "unexpected result") + name;
        }
    }
}

}  // namespace cnet::client

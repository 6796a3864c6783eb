// The driver, loaded as a panel runtime loads it, on a device record whose
// line is a serial port or, without one, the embedded simulator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/attempt_trace.h"
#include "host/capture_file.h"
#include "host/driver_library.h"
#include "host/line_capture.h"
#include "host/line_open.h"
#include "host/serial_host.h"
#include "host/serial_port.h"
#include "host/tcp_port.h"
#include "sim/memory_host.h"
#include "sim/simulator.h"

namespace cnet::client {

// Exit codes of cnetctl.
enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,      // anything not listed below
    kExitUsage = 2,        // a command line cnetctl cannot act on
    kExitNoResponse = 3,   // the PLC did not answer
    kExitBadAnswer = 4,    // the PLC's answer was refused (or the port failed while receiving)
    kExitPortError = 5,    // the port could not be opened or refused to send
    kExitConfigError = 6,  // the configuration document could not be read
};

struct ConnectionOptions {
    std::string port;  // empty: the embedded simulator
    host::LineSettings line;
    int16_t station = 1;
    int32_t retries = 3;
    int32_t timeoutMs = 500;
    int32_t charTimeoutMs = 0;
    uint32_t sendDelayMs = 0;
    int32_t recoveryMs = -1;  // below 0: the response timeout
    // The line is let go only once the answers it owes have come in or can
    // no longer come, so that the next program on it cannot take them for
    // its own. Off only where the next user cannot read them (another baud).
    bool settleOnClose = true;
    host::Rs485Settings rs485;  // serial ports only
    bool echo = false;          // the adapter hears its own transmission
    std::string configFile;
    std::string document;  // the driver's document itself, when no configFile is given
    std::string driverPath;  // empty: the one built or installed with cnetctl
    bool trace = false;  // every attempt on stderr as it happens
    std::string captureFile;  // every frame, each direction, into this pcap file
    // Or into this writer, which the caller keeps open across connections
    // (a scan of several settings records them all in one file).
    host::CaptureWriter *capture = nullptr;
    host::LineHook lineHook;  // also sees every event of the line (the gateway's flight recorder)
    int verbose = 0;     // 1: receptions and frame results; 2: also the driver's log lines
    bool quiet = false;  // no notice about the embedded simulator
    std::string program = "cnetctl";  // starts the -v lines
    std::string timeoutOption = "--timeout";  // what a diagnosis tells the user to raise
    // Set by a signal handler: a running request ends within a slice of a wait.
    const volatile std::sig_atomic_t *stop = nullptr;
};

// A failure with the exit code it calls for.
class ToolError : public std::runtime_error {
public:
    ToolError(int exitCode, const std::string &message) : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

class Connection {
public:
    explicit Connection(const ConnectionOptions &options);  // throws ToolError or HostError
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const host::DriverApi &api() const { return library_->api(); }
    CommDevice &device() { return *device_; }
    const ConnectionOptions &options() const { return options_; }
    bool simulated() const { return simulator_ != nullptr; }
    // How long a request to `station` would wait before its first frame for
    // the answers that station still owes, in ms (0: none).
    // What has arrived since the last request is taken first (late answers
    // pay what they owe as they come).
    int StationWaitMs(int station) {
        if (!serialHost_ || station < 0 || station > 255) return 0;
        serialHost_->TakeArrived();
        return serialHost_->StationWaitMs(static_cast<uint8_t>(station));
    }

    // At the station of the options, or at the one given.
    int32_t Read(RegInfo &request);
    int32_t Write(RegInfo &request);
    int32_t ReadFrom(int16_t station, RegInfo &request);
    int32_t WriteTo(int16_t station, RegInfo &request);

    // What went wrong, in the words of the last attempt the host saw:
    // "station 1: no answer within 500 ms (3 attempts in 1.6 s; DRV_ERR_NO_RESPONSE)"
    std::string Explain(int32_t code) const;
    // The attempts of the last request.
    const AttemptTrace &attempts() const { return attempts_; }
    // When answers came after the driver had stopped waiting for them during
    // the last request: "station 1 answers late: 230 ms after the request,
    // the timeout is 100 ms; raise --timeout to 700". Empty otherwise.
    std::string LateAnswerAdvice() const;
    // The advice, the first time there is any on this connection.
    std::string TakeLateAnswerWarning();

private:
    int32_t Call(int32_t (*call)(CommDevice *, RegInfo *), RegInfo &request, int16_t station);

    ConnectionOptions options_;
    std::string document_;
    std::unique_ptr<host::DriverLibrary> library_;
    AttemptTrace attempts_;
    // Before the hosts: what they still tell the capture on their way out is written.
    std::unique_ptr<host::CaptureWriter> captureWriter_;
    std::unique_ptr<host::LineCapture> lineCapture_;
    bool captureFailed_ = false;
    host::LineHook Hooks();
    std::unique_ptr<host::LinePort> port_;
    std::unique_ptr<host::SerialHost> serialHost_;
    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<sim::MemoryHost> memoryHost_;
    CommDevice *device_ = nullptr;
    int16_t lastStation_ = 0;  // of the last request, for its diagnosis
    bool lateWarned_ = false;
};

int ExitCodeFor(int32_t resultCode);

}  // namespace cnet::client

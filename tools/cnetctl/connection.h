// The driver, loaded as a panel runtime loads it, on a device record whose
// line is a serial port or, without one, the embedded simulator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/driver_library.h"
#include "host/frame_trace.h"
#include "host/serial_host.h"
#include "host/serial_port.h"
#include "sim/memory_host.h"
#include "sim/simulator.h"

namespace cnet::tools {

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
    std::string configFile;
    std::string driverPath;  // empty: the one built or installed with cnetctl
    bool trace = false;
    bool verbose = false;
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

    int32_t Read(RegInfo &request);
    int32_t Write(RegInfo &request);

    // "no response from station 1 within 500 ms (DRV_ERR_NO_RESPONSE)"
    std::string Explain(int32_t code) const;

private:
    int32_t Call(int32_t (*call)(CommDevice *, RegInfo *), RegInfo &request);

    ConnectionOptions options_;
    std::string document_;
    std::unique_ptr<host::DriverLibrary> library_;
    std::unique_ptr<host::FrameTrace> trace_;
    std::unique_ptr<host::SerialPort> port_;
    std::unique_ptr<host::SerialHost> serialHost_;
    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<sim::MemoryHost> memoryHost_;
    CommDevice *device_ = nullptr;
};

int ExitCodeFor(int32_t resultCode);

}  // namespace cnet::tools

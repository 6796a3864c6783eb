// A device on the serial host over a pty, through the loaded library, as
// the end-to-end tests drive it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/driver_library.h"
#include "host/serial_host.h"
#include "host/serial_port.h"
#include "tests/support/slowdown.h"

namespace cnet::test {

// The order of the members matters: they are destroyed from the last up, so the host goes before
// the port it was built on, and the library, whose code ExitDevice runs, is released last.
class SerialDevice {
public:
    using Bytes = std::vector<uint8_t>;

    SerialDevice(const std::string &driver, const std::string &path, const char *document = "{}")
        : library_(host::DriverLibrary::Load(driver)), document_(document) {
        port_ = host::SerialPort::Open(path, {});
        host_ = std::make_unique<host::SerialHost>(*port_);
        CommDevice &d = host_->device();
        // The record holds a bare pointer into document_, so that string must stay as it is for as
        // long as the driver may read it.
        d.configText = reinterpret_cast<const uint8_t *>(document_.data());
        d.configLength = static_cast<int32_t>(document_.size());
        d.responseTimeout = PlcTimeoutMs(500);
        d.retryCount = 2;
        // Throwing here means the destructor does not run, so ExitDevice is not called for a
        // device that was never initialised.
        if (api().InitDevice(&d) != DRV_OK) throw std::runtime_error("InitDevice failed");
    }
    ~SerialDevice() { api().ExitDevice(&host_->device()); }

    const host::DriverApi &api() const { return library_->api(); }
    CommDevice &device() { return host_->device(); }
    host::SerialHost &host() { return *host_; }

    // The caller sizes data beforehand, since the driver gets its pointer and its size. A count of
    // 0 is replaced by that size: 20 bytes with count 0 ask for a count of 20.
    int32_t Read(uint16_t regType, int32_t address, Bytes &data, int16_t kind = CNET_ACCESS_WORD,
                 int32_t bitOffset = 0, uint16_t count = 0, int16_t station = 1) {
        RegInfo r{station, regType,   kind,        count != 0 ? count : static_cast<uint16_t>(data.size()),
                  address, bitOffset, data.data(), static_cast<int32_t>(data.size())};
        return api().ReadDevice(&device(), &r);
    }
    int32_t Write(uint16_t regType, int32_t address, Bytes &data, int16_t kind = CNET_ACCESS_WORD,
                  int32_t bitOffset = 0, uint16_t count = 0, int16_t station = 1) {
        RegInfo r{station, regType,   kind,        count != 0 ? count : static_cast<uint16_t>(data.size()),
                  address, bitOffset, data.data(), static_cast<int32_t>(data.size())};
        return api().WriteDevice(&device(), &r);
    }

private:
    std::unique_ptr<host::DriverLibrary> library_;
    std::string document_;
    std::unique_ptr<host::SerialPort> port_;
    std::unique_ptr<host::SerialHost> host_;
};

}  // namespace cnet::test

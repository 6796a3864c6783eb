// Loading the driver library by path, as a panel runtime does.
#pragma once

#include <memory>
#include <string>

#include <cnet_driver.h>
#include "host/host_error.h"

namespace cnet::host {

struct DriverApi {
    CnetInitDeviceFn InitDevice;
    CnetExitDeviceFn ExitDevice;
    CnetReadDeviceFn ReadDevice;
    CnetWriteDeviceFn WriteDevice;
    CnetGetAttributeFn GetAttribute;
    CnetGetRegInfoFn GetRegInfo;
    CnetReadDeviceExFn ReadDeviceEx;
    CnetWriteDeviceExFn WriteDeviceEx;
    CnetRecvCBFn RecvCB;
};

class DriverLibrary {
public:
    // Throws DriverLoadError naming the path when the library cannot be loaded or
    // lacks one of the nine exports (naming it).
    static std::unique_ptr<DriverLibrary> Load(const std::string &path);
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    const DriverApi &api() const { return api_; }
    const std::string &path() const { return path_; }

private:
    DriverLibrary(void *handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void *handle_;
    std::string path_;
    DriverApi api_{};
};

// The library that was built or installed with the running program: beside
// it in ../lib, else the installed library directory, else the loader's
// own search.
std::string DefaultDriverPath();

}  // namespace cnet::host

#include "host/driver_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace cnet::host {
namespace {

template <typename Fn>
void Bind(void *handle, const std::string &path, const char *name, Fn &slot) {
    void *symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        dlclose(handle);
        throw DriverLoadError("driver " + path + " lacks the export " + name + ": not a Cnet driver library");
    }
    slot = reinterpret_cast<Fn>(symbol);
}

}  // namespace

std::unique_ptr<DriverLibrary> DriverLibrary::Load(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        throw DriverLoadError("cannot load driver " + path + ": " + (why != nullptr ? why : "unknown error"));
    }
    std::unique_ptr<DriverLibrary> library(new DriverLibrary(handle, path));
    DriverApi &api = library->api_;
    try {
        Bind(handle, path, "InitDevice", api.InitDevice);
        Bind(handle, path, "ExitDevice", api.ExitDevice);
        Bind(handle, path, "ReadDevice", api.ReadDevice);
        Bind(handle, path, "WriteDevice", api.WriteDevice);
        Bind(handle, path, "GetAttribute", api.GetAttribute);
        Bind(handle, path, "GetRegInfo", api.GetRegInfo);
        Bind(handle, path, "ReadDeviceEx", api.ReadDeviceEx);
        Bind(handle, path, "WriteDeviceEx", api.WriteDeviceEx);
        Bind(handle, path, "RecvCB", api.RecvCB);
    } catch (...) {
        library->handle_ = nullptr;  // Bind has closed it
        throw;
    }
    return library;
}

DriverLibrary::~DriverLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

std::string DefaultDriverPath() {
    namespace fs = std::filesystem;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        const fs::path dir = fs::path(self).parent_path();
        for (const fs::path &candidate :
             {dir / "../lib/libcnetdriver.so", dir / CNET_BIN_TO_LIB_DIR / "libcnetdriver.so.0"}) {
            std::error_code error;
            if (fs::exists(candidate, error)) return fs::weakly_canonical(candidate, error).string();
        }
    }
    return "libcnetdriver.so.0";
}

}  // namespace cnet::host

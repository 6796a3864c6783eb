/*
 * Opens a driver library through the system's loader, fills a table of function pointers from its
 * exports, and finds the library that belongs to the running program. Load opens the file and then
 * looks up each export; the first one missing ends the whole load with an exception. The returned
 * object owns the handle and unloads the library when it is destroyed.
 */
#include "host/driver_library.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <climits>
#include <filesystem>

namespace cnet::host {
namespace {

// The system's loader: dlopen on Linux, LoadLibrary on Windows.
#ifdef _WIN32
void *OpenLibrary(const std::string &path, std::string &why) {
    // A library named by its path finds its own dependencies beside it.
    HMODULE module = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        const DWORD error = ::GetLastError();
        char text[512];
        // The system's text often ends in a full stop and a line break, trimmed here so that the
        // number can follow; with no text at all, why is just " (error 126)".
        DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                   MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
        why = std::string(text, n) + " (error " + std::to_string(error) + ")";
    }
    return reinterpret_cast<void *>(module);
}
void *FindSymbol(void *handle, const char *name) {
    return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}
void CloseLibrary(void *handle) { ::FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void *OpenLibrary(const std::string &path, std::string &why) {
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the driver's symbols from resolving references in libraries loaded later.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = dlerror();
        why = error != nullptr ? error : "unknown error";
    }
    return handle;
}
void *FindSymbol(void *handle, const char *name) { return dlsym(handle, name); }
void CloseLibrary(void *handle) { dlclose(handle); }
#endif

// A missing export closes the handle before the throw, so the caller must not close it again. The
// cast checks no signature: the slot's type has to match the export.
template <typename Fn>
void Bind(void *handle, const std::string &path, const char *name, Fn &slot) {
    void *symbol = FindSymbol(handle, name);
    if (symbol == nullptr) {
        CloseLibrary(handle);
        throw DriverLoadError("driver " + path + " lacks the export " + name + ": not a Cnet driver library");
    }
    slot = reinterpret_cast<Fn>(symbol);
}

}  // namespace

std::unique_ptr<DriverLibrary> DriverLibrary::Load(const std::string &path) {
    std::string why;
    void *handle = OpenLibrary(path, why);
    if (handle == nullptr) throw DriverLoadError("cannot load driver " + path + ": " + why);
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
        // The unwinding destroys library; with the handle still set, its destructor would close it
        // a second time.
        library->handle_ = nullptr;  // Bind has closed it
        throw;
    }
    return library;
}

// Pointers copied out of api() dangle once this has run.
DriverLibrary::~DriverLibrary() {
    if (handle_ != nullptr) CloseLibrary(handle_);
}

#ifdef _WIN32
std::string DefaultDriverPath() {
    // cnetdriver.dll beside the program, where the Windows zip puts it.
    char self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
    // A path cut to fit returns the full buffer size, so the upper bound rejects it.
    if (n > 0 && n < sizeof self) {
        const std::filesystem::path candidate = std::filesystem::path(std::string(self, n)).parent_path() / "cnetdriver.dll";
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) return candidate.string();
    }
    return "cnetdriver.dll";  // the loader's own search
}
#else
std::string DefaultDriverPath() {
    namespace fs = std::filesystem;
    char self[PATH_MAX];
    // readlink adds no terminator: the spare byte leaves room for the one set below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        const fs::path dir = fs::path(self).parent_path();
        for (const fs::path &candidate :
             {dir / "../lib/libcnetdriver.so", dir / CNET_BIN_TO_LIB_DIR / "libcnetdriver.so.0"}) {
            // With an error code, exists returns false instead of throwing, and the next candidate
            // is tried. weakly_canonical then takes out the "..": /opt/a/bin/../lib becomes
            // /opt/a/lib.
            std::error_code error;
            if (fs::exists(candidate, error)) return fs::weakly_canonical(candidate, error).string();
        }
    }
    return "libcnetdriver.so.0";
}
#endif

}  // namespace cnet::host

// A shared library opened by path and searched by name, as a panel runtime
// does it: dlopen and dlsym on Linux, LoadLibrary and GetProcAddress on
// Windows (where a bare file name is found beside the program first).
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace cnet::test {

class LoadedLibrary {
public:
    explicit LoadedLibrary(const char *path) {
#ifdef _WIN32
        handle_ = ::LoadLibraryA(path);
        if (handle_ == nullptr) error_ = "LoadLibrary failed with error " + std::to_string(::GetLastError());
#else
        handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) error_ = ::dlerror();
#endif
    }
    ~LoadedLibrary() {
        if (handle_ == nullptr) return;
#ifdef _WIN32
        ::FreeLibrary(handle_);
#else
        ::dlclose(handle_);
#endif
    }
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Why it did not load.
    const std::string &error() const { return error_; }

    // The exported function of that name, or null.
    template <typename Fn>
    Fn Find(const char *name) const {
        if (handle_ == nullptr) return nullptr;
#ifdef _WIN32
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(handle_, name)));
#else
        return reinterpret_cast<Fn>(::dlsym(handle_, name));
#endif
    }

private:
#ifdef _WIN32
    HMODULE handle_ = nullptr;
#else
    void *handle_ = nullptr;
#endif
    std::string error_;
};

}  // namespace cnet::test

#include "tools/cnetsim/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/snapshot.h"

namespace cnet::tools {
namespace {

[[noreturn]] void Fail(const std::string &path, const std::string &why) {
    throw std::runtime_error("state file " + path + ": " + why);
}

}  // namespace

void LoadStateFile(const std::string &path, sim::Simulator &simulator) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return;  // a first run starts empty
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(path, std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    if (!sim::LoadSnapshot(simulator, text.str(), why)) Fail(path, why + " (the file was left untouched)");
}

void SaveStateFile(const std::string &path, const sim::Simulator &simulator) {
    const std::string text = sim::SaveSnapshot(simulator);
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail(path, std::string("cannot write ") + temporary + ": " + std::strerror(errno));
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            Fail(path, "cannot write: " + why);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temporary.c_str());
        Fail(path, std::string("cannot write: ") + std::strerror(errno));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temporary.c_str());
        Fail(path, "cannot replace: " + why);
    }
    // The rename itself is kept once the directory is on disk.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace cnet::tools

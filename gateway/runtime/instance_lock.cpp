/*
 * Opens the run file, tries the lock without waiting, and only then replaces the content with its
 * own PID. The lock lives as long as the descriptor in fd_, which the destructor closes. A process
 * that loses reads the holder's PID from the same file for its exception.
 */
#include "gateway/runtime/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace cnet::gateway::inline runtime {
namespace {

// The PID the holder wrote, or empty when there is none (yet).
std::string HolderPid(int fd) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return "";
    std::string text(buffer, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "";
    return text;
}

}  // namespace

InstanceLock::InstanceLock(std::string path) : path_(std::move(path)) {
    // No O_TRUNC: it would wipe the holder's PID before the lock is tried. O_CLOEXEC keeps an
    // exec'd program from inheriting the descriptor, and the lock with it.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        throw InstanceLockError("cannot open the lock file " + path_ + ": " + std::strerror(errno));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd_);
            throw InstanceLockError("cannot lock " + path_ + ": " + std::strerror(error));
        }
        // The holder writes its PID right after it took the lock: a
        // moment's wait for a process that is just starting.
        std::string pid = HolderPid(fd_);
        // At most 20 sleeps of 10 ms, about 200 ms, then the PID is reported as unknown.
        for (int i = 0; i < 20 && pid.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pid = HolderPid(fd_);
        }
        ::close(fd_);
        throw InstanceLockError("another cnetgw (PID " + (pid.empty() ? std::string("unknown") : pid) +
                                ") runs this configuration (lock " + path_ + ")");
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, as "99\n" written over "12345\n" would leave "99\n45\n", which HolderPid
    // rejects.
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int error = errno;
        ::close(fd_);
        throw InstanceLockError("cannot write the lock file " + path_ + ": " + std::strerror(error));
    }
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace cnet::gateway::inline runtime

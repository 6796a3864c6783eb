// One gateway per configuration: an exclusive lock on a run file, held
// for the life of the process, with the holder's PID in it. A second
// cnetgw on the same configuration would take the broker session of the
// first (the same client id) and overwrite its retained topics; with the
// lock it stops before it connects and names the first.
#pragma once

#include <stdexcept>
#include <string>

namespace cnet::gateway::inline runtime {

class InstanceLockError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InstanceLock {
public:
    // Takes the lock (flock, not waiting) and writes this process's PID
    // into the file. Throws InstanceLockError when another process holds
    // it ("another cnetgw (PID N) runs this configuration (lock FILE)") or
    // the file cannot be had.
    explicit InstanceLock(std::string path);
    // Releases the lock. The file stays: removing it would let a third
    // process lock a new file while a second still holds the old one.
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace cnet::gateway::inline runtime

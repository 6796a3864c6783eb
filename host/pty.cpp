/*
 * Creates a raw pty pair and serves its master end as a line. When a link name is given, Create
 * takes the lock file before it touches the link, and the destructor removes the link before it
 * lets the lock go, so both changes happen under the lock. If setup fails, the descriptors opened
 * so far are closed and the error is thrown.
 */
#include "host/pty.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "host/descriptor_io.h"
#include "host/host_error.h"
#include "host/serial_port.h"

namespace cnet::host {
namespace {

void MakeDescriptorRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) ThrowSystemError("cannot read pty settings");
    MakeRaw(t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) ThrowSystemError("cannot set pty raw");
}

std::string LockPath(const std::string &link) { return link + ".lock"; }

// LINK.lock, locked: another program that serves LINK holds it already.
int LockLink(const std::string &link) {
    const std::string path = LockPath(link);
    for (int tries = 0; tries < 5; ++tries) {
        // O_NOFOLLOW makes the open fail if the lock path is itself a symlink, so no file
        // elsewhere gets created or locked through it.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) ThrowSystemError("cannot create the lock " + path);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved because close may change errno, which is both tested and reported below.
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) throw HostError(link + " is in use by another program (it holds " + path + ")");
            errno = error;
            ThrowSystemError("cannot lock " + path);
        }
        // Its last holder may have removed it between the open and the lock.
        struct stat held {}, named {};
        // The lock belongs to the opened file, not to its name. If the path now leads to another
        // inode or to none, a second program could lock the new file as well, so this descriptor
        // is dropped and the open tried again.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            return fd;
        }
        ::close(fd);
    }
    throw HostError("cannot lock " + path);
}

}  // namespace

std::unique_ptr<PtyLine> PtyLine::Create(const std::string &link) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) ThrowSystemError("cannot create a pty");
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        ThrowSystemError("cannot unlock the pty");
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        ThrowSystemError("cannot name the pty");
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0) {
        ::close(master);
        ThrowSystemError(std::string("cannot open ") + name);
    }
    // Stays -1 until the lock is taken, which tells the catch block whether there is one to close.
    int lock = -1;
    try {
        MakeDescriptorRaw(master);
        MakeDescriptorRaw(slave);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        if (!link.empty()) {
            lock = LockLink(link);
            struct stat existing {};
            // lstat looks at the link itself, so a symlink left pointing at a vanished pty is
            // still found and replaced; stat would report nothing there and symlink would then
            // fail.
            if (::lstat(link.c_str(), &existing) == 0) {
                if (!S_ISLNK(existing.st_mode))
                    throw HostError(link + " exists and is not a symlink: not replaced");
                ::unlink(link.c_str());
            }
            if (::symlink(name, link.c_str()) != 0) ThrowSystemError("cannot make the link " + link);
        }
    } catch (...) {
        if (lock >= 0) ::close(lock);
        ::close(slave);
        ::close(master);
        throw;
    }
    // The new object takes over the descriptors and closes them in its destructor. Plain new is
    // used because make_unique cannot reach the private constructor.
    return std::unique_ptr<PtyLine>(new PtyLine(master, slave, name, link, lock));
}

// The lock file is removed while still locked: a program that opened it just before then gets the
// lock on a nameless file, which LockLink notices and retries.
PtyLine::~PtyLine() {
    if (!link_.empty()) {
        // Only the link this line made: not a file put there meanwhile.
        char target[256];
        // readlink adds no terminating zero, so the string below is built from the returned count.
        const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == slavePath_) ::unlink(link_.c_str());
        ::unlink(LockPath(link_).c_str());
        ::close(lock_);
    }
    ::close(slave_);
    ::close(master_);
}

int PtyLine::ReadByte(uint8_t &byte, int timeoutMs) {
    return ReadByteWithin(master_, byte, timeoutMs, OnSignal::kReturn);
}

bool PtyLine::WriteAll(std::span<const uint8_t> bytes) {
    // Nobody may be reading the slave: a full queue gives up after a second.
    return WriteAllBefore(master_, bytes, std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

}  // namespace cnet::host

#include "host/pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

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
    try {
        MakeDescriptorRaw(master);
        MakeDescriptorRaw(slave);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        if (!link.empty()) {
            struct stat existing {};
            if (::lstat(link.c_str(), &existing) == 0) {
                if (!S_ISLNK(existing.st_mode))
                    throw HostError(link + " exists and is not a symlink: not replaced");
                ::unlink(link.c_str());
            }
            if (::symlink(name, link.c_str()) != 0) ThrowSystemError("cannot make the link " + link);
        }
    } catch (...) {
        ::close(slave);
        ::close(master);
        throw;
    }
    return std::unique_ptr<PtyLine>(new PtyLine(master, slave, name, link));
}

PtyLine::~PtyLine() {
    if (!link_.empty()) ::unlink(link_.c_str());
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

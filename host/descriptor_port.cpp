#include <sys/ioctl.h>

#include <cerrno>

#include "host/descriptor_io.h"
#include "host/line_port.h"

namespace cnet::host {

bool DescriptorPort::ArrivedNow() {
    int queued = 0;
    return ::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0;
}

int DescriptorPort::ReadBefore(std::span<uint8_t> into, std::chrono::steady_clock::time_point deadline,
                               const volatile std::sig_atomic_t *stop) {
    // A reopen that failed left no descriptor: the port stays failed rather
    // than waiting on nothing.
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ReadSomeBefore(fd_, into, deadline, stop);
}

int DescriptorPort::ReadArrivedAt(std::span<uint8_t> into, std::chrono::steady_clock::time_point until,
                                  const volatile std::sig_atomic_t *stop) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ReadArrivedBy(fd_, into, until, stop);
}

}  // namespace cnet::host

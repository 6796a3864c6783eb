#include "base/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Windows' C runtime opens no FIFOs or terminals and hands no descriptors to
// children it starts, so those flags mean nothing there; it would translate
// line ends unless the file is opened as binary.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace cnet::base {
namespace {

std::string SizeText(size_t bytes) {
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

std::string ReadRegularFile(const std::string &path, size_t limit, const std::string &what) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_BINARY);
    if (fd < 0) throw FileError("cannot read the " + what + " " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FileError("the " + what + " " + path + " is not a regular file");
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        throw FileError("the " + what + " " + path + " is larger than " + SizeText(limit));
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            throw FileError("cannot read the " + what + " " + path + ": " + why);
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > limit) {  // it grew while being read
            ::close(fd);
            throw FileError("the " + what + " " + path + " is larger than " + SizeText(limit));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace cnet::base

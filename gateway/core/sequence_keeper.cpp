#include "gateway/core/sequence_keeper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/core/log.h"

namespace cnet::gateway::inline model {

SequenceKeeper::SequenceKeeper(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    if (FILE *file = std::fopen(path_.c_str(), "r")) {
        char text[32] = {};
        const size_t n = std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
        char *end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 10);
        while (end != nullptr && (*end == '\n' || *end == ' ')) ++end;
        if (n == 0 || errno != 0 || end == text || *end != '\0') {
            Logf("%s does not hold a sample number; seq starts at 1 again", path_.c_str());
        } else {
            highest_ = value;
        }
    } else if (errno != ENOENT) {
        Logf("cannot read %s: %s; seq starts at 1 again", path_.c_str(), std::strerror(errno));
    }
    std::lock_guard lock(mutex_);
    Reserve(highest_ + kAhead);
}

uint64_t SequenceKeeper::Next(uint64_t last, uint64_t base) {
    const uint64_t seq = (last == 0 ? base : last) + 1;
    for (uint64_t seen = highest_.load(); seen < seq && !highest_.compare_exchange_weak(seen, seq);) {
    }
    // The file is moved on while there is room left, so that no number
    // goes out beyond what it says.
    if (!path_.empty() && seq + kAhead / 2 > bound_.load()) {
        std::lock_guard lock(mutex_);
        if (seq + kAhead / 2 > bound_.load()) Reserve(seq + kAhead);
    }
    return seq;
}

// Written whole or not at all: a crash leaves the old bound or the new.
void SequenceKeeper::Reserve(uint64_t upTo) {
    bound_ = upTo;  // also when it cannot be written: said once, not tried at every sample
    if (path_.empty()) return;
    const std::string temporary = path_ + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    bool ok = fd >= 0;
    if (ok) {
        const std::string text = std::to_string(upTo) + "\n";
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
    }
    if (ok) ok = std::rename(temporary.c_str(), path_.c_str()) == 0;
    if (!ok && !failed_) {
        failed_ = true;
        Logf("cannot keep the sample numbers in %s: %s; after a restart seq may go back", path_.c_str(),
             std::strerror(errno));
    }
}

}  // namespace cnet::gateway::inline model

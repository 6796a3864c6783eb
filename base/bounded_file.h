// Reading the files a user names on a command line: only regular files, and
// only up to a size the caller sets, so that /dev/zero, a FIFO or a huge
// file give a clear error instead of a hang or an exhausted memory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace cnet::base {

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Configuration documents.
inline constexpr size_t kDocumentLimit = 1 << 20;  // 1 MiB

// The whole file. `what` names it in messages ("configuration file").
// Throws FileError: not found, not a regular file, larger than `limit`, or
// unreadable.
std::string ReadRegularFile(const std::string &path, size_t limit, const std::string &what);

}  // namespace cnet::base

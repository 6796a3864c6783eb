// Failures at the edge to the operating system, with messages meant for a
// person: what failed, on which path, and why.
#pragma once

#include <stdexcept>
#include <string>

namespace cnet::host {

class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The driver library could not be loaded or is no driver.
class DriverLoadError : public HostError {
public:
    using HostError::HostError;
};

// "what: strerror(errno)"
[[noreturn]] void ThrowSystemError(const std::string &what);

}  // namespace cnet::host

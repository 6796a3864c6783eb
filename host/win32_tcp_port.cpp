// The Windows build has no TCP lines yet: a tcp:// name is recognised, so
// that the error says so rather than "no such port".
#include "host/tcp_port.h"

#include "host/host_error.h"

namespace cnet::host {

bool TcpPort::Names(const std::string &name) { return name.rfind("tcp://", 0) == 0; }

std::unique_ptr<TcpPort> TcpPort::Open(const std::string &name, int32_t) {
    throw HostError(name + ": TCP lines to a serial device server are not available in the Windows build; use a "
                           "COM port here, or the Linux build of the tools");
}

}  // namespace cnet::host

/*
 * Picks a transport for a port name from a fixed table and opens the port through that row's
 * function. OpenLine looks the row up first and refuses RS-485 mode where the row lacks it, so
 * nothing is opened for a request that cannot be met. The kind is refined only after opening,
 * because the pty check asks the open port.
 */
#include "host/line_open.h"

#include "host/host_error.h"
#include "host/serial_port.h"
#include "host/tcp_port.h"

namespace cnet::host {
namespace {

std::unique_ptr<LinePort> OpenTcp(const std::string &port, const LineSettings &line, const Rs485Settings &) {
    return TcpPort::Open(port, line.baud);
}

std::unique_ptr<LinePort> OpenSerial(const std::string &port, const LineSettings &line, const Rs485Settings &rs485) {
    return SerialPort::Open(port, line, rs485);
}

bool AnyName(const std::string &) { return true; }

// Order matters: AnyName accepts every string, so a row placed after the serial one would never be
// chosen.
constexpr Transport kTransports[] = {
    {LineKind::kTcp, "a TCP line", false, false, &TcpPort::Names, &OpenTcp},
    {LineKind::kSerial, "a serial port", true, true, &AnyName, &OpenSerial},
};

}  // namespace

const Transport &TransportOf(const std::string &port) {
    for (const Transport &transport : kTransports) {
        if (transport.names(port)) return transport;
    }
    return kTransports[std::size(kTransports) - 1];
}

OpenedLine OpenLine(const std::string &port, const LineSettings &line, const Rs485Settings &rs485) {
    const Transport &transport = TransportOf(port);
    if (rs485.enabled && !transport.rs485) {
        throw HostError("RS-485 mode is for serial ports, not " + port);
    }
    OpenedLine opened;
    opened.port = transport.open(port, line, rs485);
    opened.kind = transport.kind;
    if (transport.kind == LineKind::kSerial) {
        if (static_cast<const SerialPort &>(*opened.port).isPty()) opened.kind = LineKind::kPty;
    }
    return opened;
}

}  // namespace cnet::host

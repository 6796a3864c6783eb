// The one way every program opens the line to a PLC: a table of the
// transports a port name can name, tried in order. "tcp://HOST:PORT" is a
// device server's socket; anything else a serial device: a tty, a pty
// slave (which carries no character settings), a Windows COM port.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/line_port.h"
#include "host/line_settings.h"

namespace cnet::host {

enum class LineKind { kSerial, kPty, kTcp };

struct Transport {
    LineKind kind;
    std::string_view what;  // "a TCP line", "a serial port"
    // Whether the line's parity, data and stop bits are set here (not by
    // a device server) and the kernel's RS-485 mode can be had.
    bool characterSettings;
    bool rs485;
    bool (*names)(const std::string &port);
    std::unique_ptr<LinePort> (*open)(const std::string &port, const LineSettings &line, const Rs485Settings &rs485);
};

// The transport `port` names (the last of the table, a serial device,
// takes every name the others do not).
const Transport &TransportOf(const std::string &port);

struct OpenedLine {
    std::unique_ptr<LinePort> port;
    LineKind kind = LineKind::kSerial;  // a serial device found to be a pty says so
};
// Opens `port` through its transport. RS-485 mode on a transport without
// it, and every failure to open, throw HostError naming the port.
OpenedLine OpenLine(const std::string &port, const LineSettings &line, const Rs485Settings &rs485);

}  // namespace cnet::host

// The Windows serial port's names and its errors for a port that is not
// there, under wine or on Windows.
#include <gtest/gtest.h>

#include <string>

#include "host/serial_port.h"

namespace cnet::host {
namespace {

// Windows opens COM10 and above only by the device path, so COM and a port number get the prefix,
// in the case they were typed. A path that already has it is not prefixed twice, and names that
// merely resemble a port pass unchanged.
TEST(Win32SerialPort, PortNamesBecomeDevicePaths) {
    struct Case {
        const char *name, *path;
    } cases[] = {
        {"COM1", "\\\\.\\COM1"},      {"com3", "\\\\.\\com3"},           {"COM12", "\\\\.\\COM12"},
        {"COM256", "\\\\.\\COM256"},  {"\\\\.\\COM12", "\\\\.\\COM12"},  {"COM0", "COM0"},
        {"COM", "COM"},               {"COMX", "COMX"},                  {"COM1:", "COM1:"},
        {"LPT1", "LPT1"},             {"COM1234", "COM1234"},
    };
    for (const Case &c : cases) EXPECT_EQ(Win32DevicePath(c.name), c.path) << c.name;
}

// rfind from position 0 can match only at the start, so the message must begin with the name
// exactly as it was given, prefix included.
TEST(Win32SerialPort, AMissingPortIsNamedWithThePortsThereAre) {
    for (const std::string name : {"COM97", "\\\\.\\COM98"}) {
        try {
            SerialPort::Open(name, LineSettings{});
            ADD_FAILURE() << name << " opened";
        } catch (const HostError &e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(name + ": no such port (", 0), 0u) << message;
        }
    }
}

// Each case spoils one part of an otherwise ordinary setting. The expected words speak of that
// setting and not of a missing port, so the result does not depend on whether the machine has a
// COM1.
TEST(Win32SerialPort, SettingsNoPortTakesAreRefusedBeforeOpening) {
    struct Case {
        LineSettings line;
        Rs485Settings rs485;
        const char *says;
    } cases[] = {
        {{12345, 8, Parity::kNone, 1}, {}, "unsupported baud rate 12345"},
        {{9600, 6, Parity::kNone, 1}, {}, "data bits must be 7 or 8"},
        {{9600, 8, Parity::kNone, 3}, {}, "stop bits must be 1 or 2"},
        {{9600, 8, Parity::kNone, 1}, {true, 2, 0}, "RS-485 delays before and after sending are not available"},
    };
    for (const Case &c : cases) {
        try {
            SerialPort::Open("COM1", c.line, c.rs485);
            ADD_FAILURE() << c.says << ": opened";
        } catch (const HostError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace cnet::host

// Line settings as a command line or a configuration file gives them, with
// messages that say what was expected.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/serial_port.h"

namespace cnet::host {

// "none", "even", "odd" (or n, e, o), in any case. Throws base::UsageError.
Parity ParseParity(std::string_view text);
// A standard baud rate and the character settings. Throws base::UsageError.
LineSettings ParseLineOptions(int32_t baud, std::string_view parity, int dataBits, int stopBits);

}  // namespace cnet::host

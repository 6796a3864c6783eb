// Demonstration contents for a simulated station, so a tool shows something
// sensible before it is pointed at a real PLC.
#pragma once

#include "sim/plc_memory.h"

namespace cnet::sim {

// D0-D9: 0, 100, ... 900; D100: 1234; D200-D201: 3.14159 as a float, high
// word first; D300-D303: "CNET SIM"; M0: 0x00FF; TX0-TX3: 1 0 1 0;
// TW0 (timer 0 current value): 150; CW0 (counter 0): 42.
void FillDemonstrationData(PlcMemory &memory);

}  // namespace cnet::sim

// The memory of every station as a JSON document, for keeping it across
// runs of the simulator:
//   {"stations": {"1": {"DW": {"100": 4660}, "TX": {"5": 1}}}}
// Areas are named as frames name them: PW MW LW FW DW SW KW TW CW for words
// (TW and CW: timer and counter current values), TX CX for contacts. Only
// nonzero values are written; what is not written is 0. Words that change
// on their own are kept as their rules, in the syntax of sim/live_values.h:
//   {"stations": {...}, "live": ["D100=ramp:0..1000/10s", "2:D7=counter:0..9/1s"]}
#pragma once

#include <string>
#include <string_view>

#include "sim/simulator.h"

namespace cnet::sim {

std::string SaveSnapshot(const Simulator &simulator);

// Loads a snapshot into the stations it names (adding them as needed).
// Nothing changes unless the whole document is valid; otherwise false with
// a message that says what is wrong.
bool LoadSnapshot(Simulator &simulator, std::string_view json, std::string &error);

}  // namespace cnet::sim

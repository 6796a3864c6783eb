// The simulator's memory snapshot on disk.
#pragma once

#include <string>

#include "sim/simulator.h"

namespace cnet::tools {

// Loads FILE into the simulator when it exists. Throws std::runtime_error
// naming the file when it cannot be read or is not a valid snapshot; the
// file is left as it is.
void LoadStateFile(const std::string &path, sim::Simulator &simulator);

// Writes the snapshot atomically: a temporary file beside it, fsync, then
// rename over the old one, so a crash never leaves a half-written file.
// Throws std::runtime_error naming the file.
void SaveStateFile(const std::string &path, const sim::Simulator &simulator);

}  // namespace cnet::tools

// The Windows build keeps the memory for the run only: --state is refused
// when the options are parsed, and these are never reached.
#include <stdexcept>

#include "tools/cnetsim/state_file.h"

namespace cnet::cnetsim {
namespace {

[[noreturn]] void Unavailable() { throw std::runtime_error("--state is not available in the Windows build"); }

}  // namespace

void LoadStateFile(const std::string &, sim::Simulator &) { Unavailable(); }
void SaveStateFile(const std::string &, const sim::Simulator &) { Unavailable(); }
void RemoveLeftoverTemporaries(const std::string &) {}

}  // namespace cnet::cnetsim

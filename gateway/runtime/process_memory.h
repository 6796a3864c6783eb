// The process-wide memory setting of a gateway that runs many line threads.
#pragma once

namespace cnet::gateway::inline runtime {

// glibc gives every thread that allocates an arena of its own and keeps
// what is freed there: with a thread per line, the resident memory of a
// long run creeps up by megabytes although the heap in use stays the same.
// Two arenas keep it flat at no cost that a line would notice. Call once,
// before the line threads start.
void LimitMallocArenas();

}  // namespace cnet::gateway::inline runtime

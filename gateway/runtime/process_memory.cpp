/*
 * Caps malloc at two arenas where M_ARENA_MAX exists, otherwise does nothing.
 */
#include "gateway/runtime/process_memory.h"

#include <malloc.h>

namespace cnet::gateway::inline runtime {

void LimitMallocArenas() {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace cnet::gateway::inline runtime

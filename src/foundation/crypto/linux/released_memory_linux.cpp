/*
 * Answers with the allocator's usable size, which can exceed the requested one.
 */
#include <malloc.h>

#include "foundation/crypto/released_memory.h"

namespace host {

std::size_t allocatedBlockSize(void* block) { return ::malloc_usable_size(block); }

}  // namespace host

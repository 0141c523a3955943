#include <malloc.h>

#include "foundation/crypto/released_memory.h"

namespace host {

std::size_t allocatedBlockSize(void* block) { return ::_msize(block); }

}  // namespace host

#include "foundation/platform/live_heap_testing.h"

#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORVANE_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORVANE_SANITIZER_HEAP 1
#endif
#ifdef ZORVANE_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#endif

namespace host::testing {

std::size_t liveHeapBytes() {
#ifdef ZORVANE_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace host::testing

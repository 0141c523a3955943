#include "foundation/crypto/dpapi.h"

#include <cstring>

namespace host {

void secureZero(void* data, std::size_t size) {
    if (size == 0) return;
    // At memset's speed (every block the host's processes free passes here); the barrier makes
    // the stores count as read, so they are never left out.
    std::memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Not inlined, so that its frame lies where the caller's callees had theirs.
__attribute__((noinline)) void zeroStackBelowCaller() {
    unsigned char area[256 * 1024];
    secureZero(area, sizeof area);
}

}  // namespace host

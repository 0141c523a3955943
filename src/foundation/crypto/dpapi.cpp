#include "foundation/crypto/dpapi.h"

namespace host {

void secureZero(void* data, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size-- > 0) *p++ = 0;
}

// Not inlined, so that its frame lies where the caller's callees had theirs.
__attribute__((noinline)) void zeroStackBelowCaller() {
    unsigned char area[256 * 1024];
    secureZero(area, sizeof area);
}

}  // namespace host

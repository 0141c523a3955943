#include "foundation/crypto/dpapi.h"

namespace host {

void secureZero(void* data, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size-- > 0) *p++ = 0;
}

}  // namespace host

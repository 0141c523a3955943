// The bytes a test's process holds in live heap blocks, for tests that show a buffer is sized by
// what arrived rather than by what a peer declared, or that a connection leaves nothing behind.
// The Linux build only. Exact in every build: the sanitizer builds ask their allocator; the
// others count the program's own C++ and OpenSSL blocks (the allocation functions it replaces).
#pragma once

#include <cstddef>

namespace host::testing {

std::size_t liveHeapBytes();

}  // namespace host::testing

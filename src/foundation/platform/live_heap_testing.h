// The bytes a test's process holds in live heap blocks, for tests that show a buffer is sized by
// what arrived rather than by what a peer declared, or that a connection leaves nothing behind.
// The Linux build only. Exact in every build: the sanitizer builds ask their allocator; the
// others count the program's own C++ and OpenSSL blocks (the allocation functions it replaces).
#pragma once

#include <cstddef>

namespace host::testing {

std::size_t liveHeapBytes();

// The most the heap held from the watch's start on, taken at every block given back (the heap
// only shrinks there, so no peak is missed). One watch at a time.
class HeapPeakWatch {
public:
    HeapPeakWatch();
    ~HeapPeakWatch();
    HeapPeakWatch(const HeapPeakWatch&) = delete;
    HeapPeakWatch& operator=(const HeapPeakWatch&) = delete;
    // Above the level at the start.
    std::size_t peakAbove() const;
    std::size_t nowAbove() const;

private:
    std::size_t base_;
};

}  // namespace host::testing

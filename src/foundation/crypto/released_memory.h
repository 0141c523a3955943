// Zeroing memory on release for processes that handle secrets in transit. Strings, parser
// temporaries and callees' copies are released through the global allocator at many places no
// caller controls; once switched on, every block the process releases is overwritten with zeros
// first, so a secret does not outlive its last owner in freed heap memory.
#pragma once

#include <cstddef>

namespace host {

// Switches the zeroing on for the rest of the process's life; it cannot be switched off, as a
// block allocated before and released after still needs it. Thread-safe.
void zeroReleasedMemoryFromNowOn();
bool zeroingReleasedMemory();

// The usable size of a block from the global allocator (malloc_usable_size, _msize).
std::size_t allocatedBlockSize(void* block);

// The usable bytes of the blocks the global operator new holds live now, exact at any moment: the
// same size is counted at a block's allocation and at its release. 0 in builds that keep the
// sanitizer runtime's allocator, which counts for itself.
std::size_t globalAllocatorLiveBytes();

// For tests: called with every block the global operator delete releases, before any zeroing;
// null stops it. Builds that keep the sanitizer runtime's allocator never call it.
using ReleasedBlockObserver = void (*)(const void* block, std::size_t size);
void setReleasedBlockObserver(ReleasedBlockObserver observer);

}  // namespace host

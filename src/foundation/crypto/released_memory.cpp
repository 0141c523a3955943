#include "foundation/crypto/released_memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "foundation/crypto/dpapi.h"

namespace host {
namespace {

std::atomic<bool> zeroing{false};
std::atomic<ReleasedBlockObserver> observer{nullptr};
// From the first allocation on, so that it never counts a release it did not count the
// allocation of.
constinit std::atomic<std::size_t> liveBytes{0};

[[maybe_unused]] void* allocate(std::size_t size) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) liveBytes.fetch_add(allocatedBlockSize(block), std::memory_order_relaxed);
    return block;
}

[[maybe_unused]] void release(void* block) noexcept {
    if (block == nullptr) return;
    const std::size_t size = allocatedBlockSize(block);
    // Seen while still counted: the heap is at its height just before a block goes.
    if (const ReleasedBlockObserver observe = observer.load(std::memory_order_relaxed)) observe(block, size);
    liveBytes.fetch_sub(size, std::memory_order_relaxed);
    if (zeroing.load(std::memory_order_relaxed)) secureZero(block, size);
    std::free(block);
}

}  // namespace

std::size_t globalAllocatorLiveBytes() { return liveBytes.load(std::memory_order_relaxed); }

void zeroReleasedMemoryFromNowOn() { zeroing.store(true); }
void setReleasedBlockObserver(ReleasedBlockObserver function) { observer.store(function); }
bool zeroingReleasedMemory() { return zeroing.load(); }

}  // namespace host

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORVANE_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORVANE_SANITIZER_ALLOCATOR 1
#endif

// The replaceable global forms, all on malloc and free so that every release passes the zeroing.
// The over-aligned forms stay the library's: nothing that carries a secret asks for them.
// Sanitizer builds keep the runtime's own forms, which check every new against its delete for
// all programs of the build; the optimised builds carry the zeroing.
#ifndef ZORVANE_SANITIZER_ALLOCATOR
void* operator new(std::size_t size) {
    void* block = host::allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return host::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return host::allocate(size); }
void operator delete(void* block) noexcept { host::release(block); }
void operator delete[](void* block) noexcept { host::release(block); }
void operator delete(void* block, std::size_t) noexcept { host::release(block); }
void operator delete[](void* block, std::size_t) noexcept { host::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { host::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { host::release(block); }
#endif

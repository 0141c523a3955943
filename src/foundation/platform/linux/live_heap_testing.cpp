#include "foundation/platform/live_heap_testing.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORVANE_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORVANE_SANITIZER_HEAP 1
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "foundation/crypto/released_memory.h"

#ifdef ZORVANE_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <openssl/crypto.h>

#include <cstdlib>
#endif

namespace host::testing {

#ifdef ZORVANE_SANITIZER_HEAP

std::size_t liveHeapBytes() { return __sanitizer_get_current_allocated_bytes(); }

#else

// Without a sanitizer the reading is the program's own count of its live blocks: glibc's arena
// counters move in steps as its caches and arenas warm up (to about the 2 500th connection of a
// reconnecting channel), which hid a leak or showed one where there was none. The global operator
// new counts its blocks; OpenSSL's, which are malloc's, are counted here the same way.
namespace {

constinit std::atomic<std::size_t> opensslBytes{0};

void* opensslAllocate(std::size_t size, const char*, int) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) opensslBytes.fetch_add(allocatedBlockSize(block), std::memory_order_relaxed);
    return block;
}

void* opensslReallocate(void* block, std::size_t size, const char*, int) {
    const std::size_t before = block != nullptr ? allocatedBlockSize(block) : 0;
    void* moved = std::realloc(block, size == 0 ? 1 : size);
    if (moved == nullptr) return nullptr;
    opensslBytes.fetch_add(allocatedBlockSize(moved), std::memory_order_relaxed);
    opensslBytes.fetch_sub(before, std::memory_order_relaxed);
    return moved;
}

void notePeak();

void opensslRelease(void* block, const char*, int) {
    if (block == nullptr) return;
    notePeak();
    opensslBytes.fetch_sub(allocatedBlockSize(block), std::memory_order_relaxed);
    std::free(block);
}

// OpenSSL takes an allocator only before its first allocation: at the program's start, ahead of
// any test. Were it too late, OpenSSL keeps its own and its blocks go uncounted on both sides.
[[maybe_unused]] __attribute__((constructor(101))) void countOpensslBlocks() {
    CRYPTO_set_mem_functions(opensslAllocate, opensslReallocate, opensslRelease);
}

}  // namespace

std::size_t liveHeapBytes() {
    return globalAllocatorLiveBytes() + opensslBytes.load(std::memory_order_relaxed);
}

#endif

namespace {

std::atomic<bool> watching{false};
std::atomic<std::size_t> peakSeen{0};

void notePeak() {
    if (!watching.load(std::memory_order_relaxed)) return;
    const std::size_t live = liveHeapBytes();
    std::size_t seen = peakSeen.load(std::memory_order_relaxed);
    while (live > seen && !peakSeen.compare_exchange_weak(seen, live, std::memory_order_relaxed)) {
    }
}

#ifdef ZORVANE_SANITIZER_HEAP
void mallocHook(const volatile void*, std::size_t) {}
void freeHook(const volatile void*) { notePeak(); }
#else
void releasedBlock(const void*, std::size_t) { notePeak(); }
#endif

}  // namespace

HeapPeakWatch::HeapPeakWatch() : base_(liveHeapBytes()) {
    peakSeen = base_;
#ifdef ZORVANE_SANITIZER_HEAP
    // The runtime keeps a few hooks for the process's life (it takes only both): installed once.
    static const int installed = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
    EXPECT_NE(installed, 0) << "the heap cannot be watched";
#else
    host::setReleasedBlockObserver(releasedBlock);
#endif
    watching = true;
}

HeapPeakWatch::~HeapPeakWatch() {
    watching = false;
#ifndef ZORVANE_SANITIZER_HEAP
    host::setReleasedBlockObserver(nullptr);
#endif
}

std::size_t HeapPeakWatch::peakAbove() const {
    const std::size_t top = std::max(peakSeen.load(), liveHeapBytes());
    return top > base_ ? top - base_ : 0;
}

std::size_t HeapPeakWatch::nowAbove() const {
    const std::size_t live = liveHeapBytes();
    return live > base_ ? live - base_ : 0;
}

}  // namespace host::testing

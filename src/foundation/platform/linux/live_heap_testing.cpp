#include "foundation/platform/live_heap_testing.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "foundation/crypto/released_memory.h"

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

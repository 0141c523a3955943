#include "foundation/crypto/released_memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "foundation/crypto/dpapi.h"

namespace host {
namespace {

std::atomic<bool> zeroing{false};

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void release(void* block) noexcept {
    if (block == nullptr) return;
    if (zeroing.load(std::memory_order_relaxed)) secureZero(block, allocatedBlockSize(block));
    std::free(block);
}

}  // namespace

void zeroReleasedMemoryFromNowOn() { zeroing.store(true); }
bool zeroingReleasedMemory() { return zeroing.load(); }

}  // namespace host

// The replaceable global forms, all on malloc and free so that every release passes the zeroing.
// The over-aligned forms stay the library's: nothing that carries a secret asks for them.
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

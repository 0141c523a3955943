/*
 * Scans blocks for registered byte strings at the moment they are freed, and separately counts
 * releases whose size query failed. A ReleasedBlockWatch fills the needle table, resets the hit
 * count, installs its hook and only then raises the watching flag; its destructor lowers the flag
 * again. In between, freed blocks reach inspect through the sanitizer's free hook or through the
 * observer of the global operator delete. The state is shared by the whole process, so overlapping
 * watches would overwrite each other's needles and counts.
 */
#include "foundation/crypto/released_blocks_testing.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "foundation/crypto/released_memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORVANE_WATCH_SANITIZER_FREES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORVANE_WATCH_SANITIZER_FREES 1
#endif
#ifdef ZORVANE_WATCH_SANITIZER_FREES
#include <sanitizer/allocator_interface.h>
#endif

namespace host::testing {
namespace {

constexpr std::size_t kMaxTexts = 4;
constexpr std::size_t kMaxTextBytes = 64;

// Plain arrays: the hooks run inside the allocator and must not allocate.
struct Needle {
    char bytes[kMaxTextBytes];
    // Marks the end of the text in place of a terminator, so a text may contain zero bytes, as
    // those from utf16BytesOf do.
    std::size_t size;
};
std::array<Needle, kMaxTexts> needles{};
std::atomic<std::size_t> needleCount{0};
std::atomic<bool> watching{false};
std::atomic<int> found{0};

bool holds(const unsigned char* block, std::size_t size, const Needle& needle) {
    // An empty needle would match every block, and a block smaller than the needle would be read
    // past its end.
    if (needle.size == 0 || size < needle.size) return false;
    // For a block of 8 bytes and a needle of 3 the starts run from 0 to 5, so the last comparison
    // ends at the block's last byte.
    for (std::size_t at = 0; at + needle.size <= size; ++at) {
        std::size_t i = 0;
        while (i < needle.size && block[at + i] == static_cast<unsigned char>(needle.bytes[i])) ++i;
        if (i == needle.size) return true;
    }
    return false;
}

void inspect(const void* block, std::size_t size) {
    // The acquire pairs with the constructor's release store: a thread that sees the flag raised
    // also sees the needles written before it.
    if (!watching.load(std::memory_order_acquire) || block == nullptr) return;
    const auto* bytes = static_cast<const unsigned char*>(block);
    const std::size_t count = needleCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (holds(bytes, size, needles[i])) {
            // A block counts once, however many of the texts it holds.
            found.fetch_add(1);
            return;
        }
    }
}

#ifdef ZORVANE_WATCH_SANITIZER_FREES
// The runtime takes the two hooks as a pair, so allocation gets one that does nothing.
void onMalloc(const volatile void*, std::size_t) {}
void onFree(const volatile void* block) {
    if (!watching.load(std::memory_order_acquire) || block == nullptr) return;
    void* plain = const_cast<void*>(block);
    inspect(plain, __sanitizer_get_allocated_size(plain));
}
#endif

void install() {
#ifdef ZORVANE_WATCH_SANITIZER_FREES
    // The runtime keeps hooks for good; they do nothing while no watch runs.
    static const bool installed = [] { return __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0; }();
    // The outcome is kept in the static, so after a refused installation later watches throw as
    // well.
    if (!installed) throw std::runtime_error("the sanitizer took no free hook");
#else
    setReleasedBlockObserver(inspect);
#endif
}

}  // namespace

ReleasedBlockWatch::ReleasedBlockWatch(std::initializer_list<std::string_view> texts) {
    if (texts.size() > kMaxTexts) throw std::invalid_argument("too many texts to watch for");
    std::size_t count = 0;
    for (const std::string_view text : texts) {
        if (text.empty() || text.size() > kMaxTextBytes) throw std::invalid_argument("a text to watch for of 1 to 64 bytes");
        std::memcpy(needles[count].bytes, text.data(), text.size());
        needles[count].size = text.size();
        ++count;
    }
    needleCount.store(count, std::memory_order_release);
    found.store(0);
    // May throw, and the destructor does not run for a half-built watch; the flag is still down
    // then, so nothing goes on scanning.
    install();
    watching.store(true, std::memory_order_release);
}

ReleasedBlockWatch::~ReleasedBlockWatch() {
    // The sanitizer's hook stays installed, so there this flag alone ends the watch.
    watching.store(false, std::memory_order_release);
#ifndef ZORVANE_WATCH_SANITIZER_FREES
    setReleasedBlockObserver(nullptr);
#endif
}

int ReleasedBlockWatch::hits() const { return found.load(); }

namespace {

std::atomic<int> unknownReleases{0};

void countUnknown(const void* block, std::size_t size) {
    // _msize answers all ones for a block its heap does not hold.
    if (block != nullptr && size == static_cast<std::size_t>(-1)) unknownReleases.fetch_add(1);
}

}  // namespace

UnknownBlockReleaseWatch::UnknownBlockReleaseWatch() {
    // Reset before the observer goes in, so a release counted right after the installation is not
    // lost.
    unknownReleases.store(0);
    setReleasedBlockObserver(countUnknown);
}

UnknownBlockReleaseWatch::~UnknownBlockReleaseWatch() { setReleasedBlockObserver(nullptr); }

int UnknownBlockReleaseWatch::count() const { return unknownReleases.load(); }

std::string utf16BytesOf(std::string_view ascii) {
    std::string bytes;
    // The braces make a string of exactly two characters, which keeps the zero byte: "ab" becomes
    // 61 00 62 00.
    for (const char c : ascii) bytes += std::string{c, '\0'};
    return bytes;
}

}  // namespace host::testing

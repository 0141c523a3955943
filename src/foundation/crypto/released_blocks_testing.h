// Watches the blocks the process gives back to the allocator and counts those that still held
// one of some byte strings when they went: a secret left behind in freed memory. The sanitizer
// builds see every block through their runtime's free hook (before it poisons the block), the
// other builds the blocks of the global operator delete. One watch at a time.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace host::testing {

class ReleasedBlockWatch {
public:
    // At most four strings of 1 to 64 bytes.
    explicit ReleasedBlockWatch(std::initializer_list<std::string_view> texts);
    ~ReleasedBlockWatch();
    ReleasedBlockWatch(const ReleasedBlockWatch&) = delete;
    ReleasedBlockWatch& operator=(const ReleasedBlockWatch&) = delete;

    // Released blocks seen so far that held one of the strings.
    int hits() const;
};

// The bytes of an ASCII text in UTF-16 (little-endian), to watch for a secret's wide copies.
std::string utf16BytesOf(std::string_view ascii);

// Counts the blocks handed to the global operator delete that the allocator does not know (its
// size query fails): a pointer read from freed memory, as a destructor that runs after the
// runtime freed its object's storage reads one. Under a heap that fills what it frees (the Windows
// build's tests under Wine run with one) such a pointer is the fill, never a live block's. One
// watch at a time, and never beside a ReleasedBlockWatch; the sanitizer builds' allocator is not
// watched (it reports such a release itself).
class UnknownBlockReleaseWatch {
public:
    UnknownBlockReleaseWatch();
    ~UnknownBlockReleaseWatch();
    UnknownBlockReleaseWatch(const UnknownBlockReleaseWatch&) = delete;
    UnknownBlockReleaseWatch& operator=(const UnknownBlockReleaseWatch&) = delete;

    // Releases of unknown blocks seen so far.
    int count() const;
};

}  // namespace host::testing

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

}  // namespace host::testing

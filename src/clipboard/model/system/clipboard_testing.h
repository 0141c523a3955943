// An in-memory clipboard for the reader's tests: formats with their bytes, registered names,
// a sequence number, and failures on demand (opens, locks, a block size that differs from the
// bytes held). Windows 1 and 2 belong to this process; an item-id list item is a 16-bit size and
// one UTF-16LE path component, and a parent and child give the components joined by '\'.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/files/source_files.h"

namespace host::clipboard::testing {

class FakeClipboard {
public:
    FakeClipboard();
    const ClipboardSystemAccess& access() const { return access_; }

    std::uint32_t format(std::u16string_view name);  // registers
    void set(std::uint32_t format, std::vector<std::uint8_t> bytes);
    void setText(std::u16string_view text);
    // A block whose size is reported as `size` while only `bytes` are held.
    void setSized(std::uint32_t format, std::uint64_t size, std::vector<std::uint8_t> bytes);
    void clear();

    std::uint32_t sequence = 1;
    int failOpens = 0;             // the next opens fail
    std::vector<std::uint32_t> lockFailures;
    std::vector<std::uint32_t> sequenceAfterReads;  // each read bumps the sequence by one when listed
    int opens = 0;
    bool open = false;

private:
    std::map<std::uint32_t, std::vector<std::uint8_t>> data_;
    std::map<std::uint32_t, std::uint64_t> sizes_;
    std::map<std::u16string, std::uint32_t> names_;
    ClipboardSystemAccess access_;
};

// An item record for tests.
Item item(std::string kind, std::uint64_t size, std::u16string path = u"", std::uint32_t width = 0,
          std::uint32_t height = 0);

// CF_UNICODETEXT bytes: UTF-16LE and one NUL unit.
std::vector<std::uint8_t> unicodeTextBlock(std::u16string_view text);
// A CF_HTML document as a program writes one: the four offsets of a 105-byte header, the fragment
// between its markers, no terminating NUL.
std::string cfHtmlDocument(std::string_view fragment);
// A DROPFILES block of wide names.
std::vector<std::uint8_t> dropFiles(const std::vector<std::u16string>& paths);
// A CIDA of a parent list and child lists (simulated item layout).
std::vector<std::uint8_t> shellIdList(const std::vector<std::u16string>& parent,
                                      const std::vector<std::vector<std::u16string>>& children);

}  // namespace host::clipboard::testing

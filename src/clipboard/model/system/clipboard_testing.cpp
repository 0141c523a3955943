/*
 * Keeps a whole clipboard in memory behind the access table that the readers and writers take, and
 * builds byte blocks to fill it with. The constructor ties the data callbacks to the fake's own
 * maps, so a write through the table and a direct set() meet in the same place and both move the
 * sequence number. Failures come from public fields that a test edits between calls. The callbacks
 * keep the object's address, so the table is good only while that same object lives.
 */
#include "clipboard/model/system/clipboard_testing.h"

#include <algorithm>

namespace host::clipboard::testing {
namespace {

// Low byte first whatever the host's byte order: 20 becomes the bytes 20, 0, 0, 0.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// setDataFilled and readDataWith stay empty, so setFormat() and visitData() take their copying
// paths through setData and readData.
FakeClipboard::FakeClipboard() {
    ClipboardSystemAccess& a = access_;
    a.open = [this](WindowHandle) -> std::uint32_t {
        // Failed tries count too: with failOpens at 2 the third call is the first to succeed, and
        // opens is then 3.
        ++opens;
        if (failOpens > 0) {
            --failOpens;
            return 5;
        }
        open = true;
        return 0;
    };
    a.close = [this] {
        // The answer is the state before the call, so a second close in a row returns false.
        const bool was = open;
        open = false;
        return was;
    };
    a.empty = [this]() -> std::uint32_t {
        clear();
        return 0;
    };
    a.setData = [this](std::uint32_t f, std::span<const std::uint8_t> bytes) -> std::uint32_t {
        set(f, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return 0;
    };
    a.isFormatAvailable = [this](std::uint32_t f) { return data_.contains(f); };
    a.registerFormat = [this](std::u16string_view name) { return format(name); };
    a.dataSize = [this](std::uint32_t f) -> std::optional<std::uint64_t> {
        auto found = data_.find(f);
        if (found == data_.end()) return std::nullopt;
        // A size given to setSized() wins over the real one, so a test can announce more bytes
        // than readData hands out.
        auto sized = sizes_.find(f);
        return sized != sizes_.end() ? sized->second : found->second.size();
    };
    a.readData = [this](std::uint32_t f, std::vector<std::uint8_t>& bytes) {
        // Tested before the lookup: a listed format still shows up in isFormatAvailable and
        // dataSize, and only its read fails.
        if (std::find(lockFailures.begin(), lockFailures.end(), f) != lockFailures.end()) return false;
        auto found = data_.find(f);
        if (found == data_.end()) return false;
        bytes = found->second;
        // Bumped after the copy, so the caller gets its bytes from a clipboard that seems to
        // change during the read.
        if (std::find(sequenceAfterReads.begin(), sequenceAfterReads.end(), f) != sequenceAfterReads.end()) ++sequence;
        return true;
    };
    a.sequenceNumber = [this] { return sequence; };
    a.owner = [] { return WindowHandle{1}; };
    a.openWindow = [this] { return open ? WindowHandle{1} : WindowHandle{0}; };
    a.addListener = [](WindowHandle) { return true; };
    a.removeListener = [](WindowHandle) { return true; };
    a.isWindow = [](WindowHandle w) { return w == 1 || w == 2; };
    // Every window and the caller share process 7 and thread 1, so an open clipboard looks held by
    // the calling thread.
    a.windowProcess = [](WindowHandle) -> std::uint32_t { return 7; };
    a.windowThread = [](WindowHandle) -> std::uint32_t { return 1; };
    a.currentProcess = []() -> std::uint32_t { return 7; };
    a.currentThread = []() -> std::uint32_t { return 1; };
    a.dragQueryFile = dragQueryFileFromBlock;
    a.idListPath = [](std::span<const std::uint8_t> parent, std::span<const std::uint8_t> child) {
        return simulatedIdListPath(parent, child, u'\\');
    };
    a.sleep = [](std::uint32_t) {};
}

std::uint32_t FakeClipboard::format(std::u16string_view name) {
    auto found = names_.find(std::u16string(name));
    if (found != names_.end()) return found->second;
    // The map's size serves as the counter because names are never removed, not even by clear():
    // the first name gets 0xC000, the second 0xC001.
    const std::uint32_t n = 0xC000 + static_cast<std::uint32_t>(names_.size());
    names_[std::u16string(name)] = n;
    return n;
}

void FakeClipboard::set(std::uint32_t f, std::vector<std::uint8_t> bytes) {
    data_[f] = std::move(bytes);
    // Drops the size of an earlier setSized(), which would otherwise be reported for the new
    // bytes.
    sizes_.erase(f);
    ++sequence;
}

void FakeClipboard::setSized(std::uint32_t f, std::uint64_t size, std::vector<std::uint8_t> bytes) {
    set(f, std::move(bytes));
    // Has to follow set(), which erases this entry.
    sizes_[f] = size;
}

void FakeClipboard::setText(std::u16string_view text) { set(kCfUnicodeText, unicodeTextBlock(text)); }

std::string cfHtmlDocument(std::string_view fragment) {
    // Ten digits for every offset keep the header at 105 bytes, so the offsets can be computed
    // before the text is built. The opening tags and marker take 32 bytes, which puts the fragment
    // at 137, and the closing ones take 32 more. A fragment of 5 bytes ends at 142 and the
    // document at 174.
    auto ten = [](std::size_t v) {
        const std::string digits = std::to_string(v);
        return std::string(10 - digits.size(), '0') + digits;
    };
    const std::size_t n = fragment.size();
    std::string document = "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:" + ten(169 + n) +
                           "\r\nStartFragment:0000000137\r\nEndFragment:" + ten(137 + n) + "\r\n";
    document.reserve(169 + n);
    document += "<html><body><!--StartFragment-->";
    document += fragment;
    document += "<!--EndFragment--></body></html>";
    return document;
}

std::vector<std::uint8_t> unicodeTextBlock(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

void FakeClipboard::clear() {
    data_.clear();
    sizes_.clear();
    // Counts as a change even when nothing was held.
    ++sequence;
}

std::vector<std::uint8_t> dropFiles(const std::vector<std::u16string>& paths) {
    std::vector<std::uint8_t> out;
    // The 20-byte header: the offset of the first name, three zero fields, and a nonzero last
    // field that marks the names as two-byte units.
    put32(out, 20);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 1);
    for (const std::u16string& p : paths) {
        for (char16_t c : p) {
            out.push_back(static_cast<std::uint8_t>(c));
            out.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        out.push_back(0);
        out.push_back(0);
    }
    // An empty list still gets two NUL units, 24 bytes in all.
    if (paths.empty()) {
        out.push_back(0);
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> shellIdList(const std::vector<std::u16string>& parent,
                                      const std::vector<std::vector<std::u16string>>& children) {
    std::vector<std::vector<std::uint8_t>> lists = {simulatedIdList(parent)};
    for (const auto& c : children) lists.push_back(simulatedIdList(c));
    std::vector<std::uint8_t> out;
    put32(out, static_cast<std::uint32_t>(children.size()));
    // The table holds the child count and one offset per list, the parent's first. With two
    // children there are three lists, so the parent starts at 4 + 4 * 3 = 16.
    std::uint32_t offset = 4 + 4 * static_cast<std::uint32_t>(lists.size());
    for (const auto& l : lists) {
        put32(out, offset);
        offset += static_cast<std::uint32_t>(l.size());
    }
    for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
    return out;
}

Item item(std::string kind, std::uint64_t size, std::u16string path, std::uint32_t width, std::uint32_t height) {
    Item out;
    out.kind = std::move(kind);
    out.size = size;
    out.path = std::move(path);
    out.width = width;
    out.height = height;
    return out;
}

}  // namespace host::clipboard::testing

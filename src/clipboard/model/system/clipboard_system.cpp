#include "clipboard/model/system/clipboard_system.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace host::clipboard {

const ClipboardSystemAccess& sharedClipboardSystem() {
    static const ClipboardSystemAccess system = platformClipboardSystem();
    return system;
}

namespace {

// The names of one block: where each starts and how many units it has. DragQueryFileW walks the
// list for every index; here the count query (which opens every use of a list) lays the block out
// once, and the name queries on the same block reuse it. One layout for the process, read and
// written under its lock, not one per thread: in the Windows build the runtime frees a thread's
// storage before it destroys what that storage holds, so an ending reader thread released a
// pointer read from freed memory. A query on another block than the last one's lays that block
// out again.
struct DropLayout {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool wide = false;
    std::vector<std::pair<std::size_t, std::size_t>> names;
};

std::mutex& dropLayoutLock() {
    static std::mutex lock;
    return lock;
}

// Called with dropLayoutLock() held.
const DropLayout& layoutOf(std::span<const std::uint8_t> block, bool refresh) {
    static DropLayout layout;
    if (!refresh && layout.data == block.data() && layout.size == block.size()) return layout;
    layout = DropLayout{};
    layout.data = block.data();
    layout.size = block.size();
    if (block.size() < 20) return layout;
    const std::uint32_t names = std::uint32_t{block[0]} | (std::uint32_t{block[1]} << 8) |
                                (std::uint32_t{block[2]} << 16) | (std::uint32_t{block[3]} << 24);
    layout.wide = (block[16] | block[17] | block[18] | block[19]) != 0;
    const std::size_t unit = layout.wide ? 2 : 1;
    auto zero = [&](std::size_t p) { return layout.wide ? (block[p] | block[p + 1]) == 0 : block[p] == 0; };
    std::size_t p = names;
    while (p + unit <= block.size()) {
        const std::size_t start = p;
        while (p + unit <= block.size() && !zero(p)) p += unit;
        if (p + unit > block.size()) break;  // a name without its NUL ends the list
        if (p == start) break;               // the empty name after the last one
        layout.names.emplace_back(start, (p - start) / unit);
        p += unit;
    }
    return layout;
}

}  // namespace

std::vector<std::uint8_t> simulatedIdList(const std::vector<std::u16string>& components) {
    std::vector<std::uint8_t> out;
    for (const std::u16string& c : components) {
        const std::size_t size = 2 + 2 * c.size();
        out.push_back(static_cast<std::uint8_t>(size));
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        for (char16_t u : c) {
            out.push_back(static_cast<std::uint8_t>(u));
            out.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::optional<std::u16string> simulatedIdListPath(std::span<const std::uint8_t> parent,
                                                  std::span<const std::uint8_t> child, char16_t root) {
    std::u16string path;
    for (std::span<const std::uint8_t> list : {parent, child}) {
        std::size_t p = 0;
        while (list.size() - p >= 2 && (list[p] | list[p + 1]) != 0) {
            const std::size_t size = list[p] | (list[p + 1] << 8);
            if (size < 2 || size % 2 != 0 || size > list.size() - p) return std::nullopt;
            if (root == u'/' || !path.empty()) path += root;
            for (std::size_t i = p + 2; i + 1 < p + size; i += 2)
                path += static_cast<char16_t>(list[i] | (list[i + 1] << 8));
            p += size;
        }
    }
    if (path.empty()) return std::nullopt;
    return path;
}

bool visitData(const ClipboardSystemAccess& clipboard, std::uint32_t format,
               const std::function<void(std::span<const std::uint8_t>)>& visit) {
    if (clipboard.readDataWith) return clipboard.readDataWith(format, visit);
    std::vector<std::uint8_t> block;
    if (!clipboard.readData(format, block)) return false;
    visit(block);
    return true;
}

std::uint32_t dragQueryFileFromBlock(std::span<const std::uint8_t> block, std::uint32_t index, char16_t* buffer,
                                     std::uint32_t size) {
    std::lock_guard<std::mutex> hold(dropLayoutLock());
    const DropLayout& layout = layoutOf(block, index == 0xFFFFFFFF);
    if (index == 0xFFFFFFFF) return static_cast<std::uint32_t>(layout.names.size());
    if (index >= layout.names.size()) return 0;
    const auto [start, length] = layout.names[index];
    if (buffer == nullptr) return static_cast<std::uint32_t>(length);
    if (size == 0) return 0;
    const std::size_t copied = std::min<std::size_t>(length, size - 1);
    for (std::size_t i = 0; i < copied; ++i) {
        const std::size_t p = start + i * (layout.wide ? 2 : 1);
        buffer[i] = layout.wide ? static_cast<char16_t>(block[p] | (block[p + 1] << 8)) : static_cast<char16_t>(block[p]);
    }
    buffer[copied] = 0;
    return static_cast<std::uint32_t>(copied);
}

}  // namespace host::clipboard

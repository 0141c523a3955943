#include "clipboard/model/clipboard_system.h"

#include <cstring>

namespace zorvane::clipboard {

const ClipboardSystemAccess& sharedClipboardSystem() {
    static const ClipboardSystemAccess system = platformClipboardSystem();
    return system;
}

std::uint32_t dragQueryFileFromBlock(std::span<const std::uint8_t> block, std::uint32_t index, char16_t* buffer,
                                     std::uint32_t size) {
    if (block.size() < 20) return 0;
    const std::uint32_t names = std::uint32_t{block[0]} | (std::uint32_t{block[1]} << 8) |
                                (std::uint32_t{block[2]} << 16) | (std::uint32_t{block[3]} << 24);
    const bool wide = (block[16] | block[17] | block[18] | block[19]) != 0;
    const std::size_t unit = wide ? 2 : 1;
    auto at = [&](std::size_t p) -> char16_t {
        return wide ? static_cast<char16_t>(block[p] | (block[p + 1] << 8)) : static_cast<char16_t>(block[p]);
    };
    std::uint32_t count = 0;
    std::size_t p = names;
    while (p + unit <= block.size()) {
        const std::size_t start = p;
        while (p + unit <= block.size() && at(p) != 0) p += unit;
        if (p + unit > block.size()) break;  // a name without its NUL ends the list
        const std::size_t length = (p - start) / unit;
        if (length == 0) break;  // the empty name after the last one
        if (count == index) {
            if (buffer == nullptr) return static_cast<std::uint32_t>(length);
            if (size == 0) return 0;
            const std::size_t copied = std::min<std::size_t>(length, size - 1);
            for (std::size_t i = 0; i < copied; ++i) buffer[i] = at(start + i * unit);
            buffer[copied] = 0;
            return static_cast<std::uint32_t>(copied);
        }
        ++count;
        p += unit;
    }
    return index == 0xFFFFFFFF ? count : 0;
}

}  // namespace zorvane::clipboard

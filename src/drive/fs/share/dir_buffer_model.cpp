/*
 * Packs directory records one after another into a caller's buffer, with `*transferred` as the
 * only state between calls; a refused record leaves both untouched.
 */
#include "drive/fs/share/dir_buffer_model.h"

#include <cstring>

namespace host::drive::fs::dirbuffer {

bool add(const winfsp::DirInfo* info, void* out, std::uint32_t length, std::uint32_t* transferred) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    const std::uint64_t used = *transferred;
    if (info == nullptr) {
        if (used + sizeof(std::uint16_t) > length) return false;
        std::memset(bytes + used, 0, sizeof(std::uint16_t));
        *transferred = static_cast<std::uint32_t>(used + sizeof(std::uint16_t));
        return true;
    }
    if (info->Size < sizeof(winfsp::DirInfo)) return false;
    // A 110-byte record takes (110 + 7) / 8 * 8 = 112 bytes; the 64-bit sum keeps the fit test
    // from wrapping.
    const std::uint64_t aligned = (info->Size + 7u) / 8u * 8u;
    if (used + aligned > length) return false;
    std::memcpy(bytes + used, info, info->Size);
    std::memset(bytes + used + info->Size, 0, aligned - info->Size);
    *transferred = static_cast<std::uint32_t>(used + aligned);
    return true;
}

}  // namespace host::drive::fs::dirbuffer

#include <windows.h>

#include <algorithm>

#include "foundation/crypto/payload_digest.h"

namespace host::payload {

FileBlocks nativeFileBlocks(NativeFile file) {
    const HANDLE handle = reinterpret_cast<HANDLE>(file);
    FileBlocks blocks;
    blocks.rewind = [handle] {
        LARGE_INTEGER start{};
        return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) != FALSE;
    };
    blocks.read = [handle](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
        DWORD read = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0x7FFFFFFF));
        if (!ReadFile(handle, buffer.data(), want, &read, nullptr)) return std::nullopt;
        return static_cast<std::size_t>(read);
    };
    return blocks;
}

}  // namespace host::payload

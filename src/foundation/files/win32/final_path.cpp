#include "foundation/files/win32/final_path.h"

#include <vector>

namespace host {

std::u16string finalPathOfHandle(HANDLE handle) {
    std::vector<wchar_t> buffer(512);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            handle, buffer.data(), static_cast<DWORD>(buffer.size()),
            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        if (length < buffer.size()) {
            return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
        }
        // Too small: the answer is the size needed, terminating NUL included.
        buffer.assign(length + 1, L'\0');
    }
    return {};
}

}  // namespace host

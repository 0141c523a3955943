#include <windows.h>

#include <algorithm>
#include <limits>

#include "clipboard/model/formats/file_names.h"

namespace host::clipboard {

void upperCaseUnitsInPlace(std::u16string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, std::numeric_limits<DWORD>::max()));
        CharUpperBuffW(reinterpret_cast<wchar_t*>(text.data() + at), n);
        at += n;
    }
}

}  // namespace host::clipboard

#include <windows.h>

#include "ui/settings_stdio.h"

namespace host {

std::size_t readSettingsInput(char* buffer, std::size_t capacity) {
    DWORD got = 0;
    const DWORD ask = capacity > 0x10000 ? 0x10000 : static_cast<DWORD>(capacity);
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, ask, &got, nullptr)) return 0;
    return got;
}

void writeSettingsOutput(std::string_view bytes) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    while (!bytes.empty()) {
        DWORD put = 0;
        const DWORD ask = bytes.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(bytes.size());
        if (!::WriteFile(out, bytes.data(), ask, &put, nullptr) || put == 0) return;
        bytes.remove_prefix(put);
    }
}

void settingsRpcStopForInspection() {}

}  // namespace host

#include <windows.h>
#include <shellapi.h>

#include "ui/elevated_start.h"

namespace host {

bool startProgramElevated(const std::u16string& path, const std::u16string& parameters) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"runas";
    info.lpFile = reinterpret_cast<const wchar_t*>(path.c_str());
    info.lpParameters = reinterpret_cast<const wchar_t*>(parameters.c_str());
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return false;
    if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
    return true;
}

}  // namespace host

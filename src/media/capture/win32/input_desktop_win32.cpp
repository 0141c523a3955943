#include <windows.h>

#include <optional>
#include <string>

#include "foundation/text/text.h"
#include "foundation/text/win32/wide_text.h"
#include "media/capture/input_desktop.h"

namespace host {
namespace {

std::optional<std::u16string> desktopName(HDESK desktop) {
    wchar_t name[256] = {};
    DWORD needed = 0;
    if (!GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof(name) - sizeof(wchar_t), &needed)) return std::nullopt;
    return fromWide(name);
}

}  // namespace

bool isInputDesktopCurrent() {
    try {
        DWORD session = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) return false;
        HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
        if (input == nullptr) return false;
        const std::optional<std::u16string> inputName = desktopName(input);
        CloseDesktop(input);
        // The thread's own desktop handle is not ours to close.
        HDESK own = GetThreadDesktop(GetCurrentThreadId());
        if (!inputName || own == nullptr) return false;
        const std::optional<std::u16string> ownName = desktopName(own);
        return ownName && !equalsIgnoringAsciiCase(*inputName, u"Winlogon") &&
               equalsIgnoringAsciiCase(*inputName, *ownName);
    } catch (...) {
        return false;
    }
}

bool isDefaultInputDesktop() {
    try {
        HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
        if (input == nullptr) return false;
        const std::optional<std::u16string> name = desktopName(input);
        CloseDesktop(input);
        return name && equalsIgnoringAsciiCase(*name, u"Default");
    } catch (...) {
        return false;
    }
}

}  // namespace host

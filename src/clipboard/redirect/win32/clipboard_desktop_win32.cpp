#include <windows.h>

#include "clipboard/redirect/clipboard_worker.h"
#include "foundation/text/text.h"
#include "foundation/text/win32/wide_text.h"
#include "media/capture/input_desktop.h"

namespace host {

bool isInteractiveDefaultDesktop() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) return false;
    if (!isInputDesktopCurrent()) return false;
    wchar_t name[64] = {};
    DWORD needed = 0;
    if (!GetUserObjectInformationW(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, name, sizeof name, &needed))
        return false;
    return equalsIgnoringAsciiCase(fromWide(name), u"Default");
}

}  // namespace host

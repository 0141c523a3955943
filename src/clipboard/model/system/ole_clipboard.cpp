#include "clipboard/model/system/ole_clipboard.h"

namespace host::clipboard {

OleClipboardAccess platformOleClipboard() {
#ifdef _WIN32
    return windowsOleClipboard();
#else
    return linuxOleClipboard();
#endif
}

const OleClipboardAccess& sharedOleClipboard() {
    static const OleClipboardAccess access = platformOleClipboard();
    return access;
}

}  // namespace host::clipboard

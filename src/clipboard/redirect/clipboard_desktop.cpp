#include "clipboard/redirect/clipboard_worker.h"

namespace host {

bool probeClipboardWindow() {
    if (!isInteractiveDefaultDesktop()) return false;
    const host::clipboard::WindowSystemAccess& windows = host::clipboard::sharedWindowSystem();
    const WindowHandle window = windows.createStaticMessageWindow(u"Zorvane Clipboard");
    if (window == 0) return false;
    windows.destroyWindow(window);
    return true;
}

}  // namespace host

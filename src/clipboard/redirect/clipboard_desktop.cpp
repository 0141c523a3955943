#include "clipboard/redirect/clipboard_worker.h"

namespace host {

bool probeClipboardWindow() {
    if (!isInteractiveDefaultDesktop()) return false;
    const zorvane::clipboard::WindowSystemAccess& windows = zorvane::clipboard::sharedWindowSystem();
    const WindowHandle window = windows.createStaticMessageWindow(u"Zorvane Clipboard");
    if (window == 0) return false;
    windows.destroyWindow(window);
    return true;
}

}  // namespace host

#include "clipboard/model/system/clipboard_open.h"

#include <stdexcept>

namespace host::clipboard {

thread_local std::uint32_t lastFailureDetail = 0;
std::atomic<std::uint32_t> lastPublishedSequence{0};

std::uint32_t clipboardHolderClass(const ClipboardSystemAccess& system) {
    const WindowHandle holder = system.openWindow ? system.openWindow() : 0;
    if (holder == 0) return 0;
    if (system.windowProcess(holder) != system.currentProcess()) return 1;
    return system.windowThread(holder) == system.currentThread() ? 2 : 3;
}

void openOwnedClipboard(const ClipboardSystemAccess& system, bool& opened, WindowHandle owner,
                        std::uint32_t timeoutMs) {
    opened = false;
    if (owner == 0 || !system.isWindow(owner)) throw std::runtime_error("clipboard_owner_unavailable");
    if (system.windowProcess(owner) != system.currentProcess())
        throw std::runtime_error("clipboard_owner_not_this_process");
    std::uint32_t waited = 0;
    std::uint32_t retries = 0;
    for (;;) {
        const std::uint32_t error = system.open(owner);
        if (error == 0) {
            opened = true;
            return;
        }
        if (waited >= timeoutMs) {
            lastFailureDetail = (lastFailureDetail & (1u << 20)) | (clipboardHolderClass(system) << 16) | (error & 0xFFFF);
            throw std::runtime_error("clipboard_busy");
        }
        const std::uint32_t pause = retries < 10 ? 10 : 25;
        ++retries;
        if (system.sleep) system.sleep(pause);
        waited += pause;
    }
}

}  // namespace host::clipboard

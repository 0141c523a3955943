#include "clipboard/redirect/change_watch.h"

namespace host::clipboard {

ChangeWatchAccess changeWatchAccessOf(const ClipboardSystemAccess& system) {
    ChangeWatchAccess a;
    a.addListener = system.addListener;
    a.removeListener = [remove = system.removeListener](WindowHandle window) {
        if (remove) remove(window);
    };
    a.sequenceNumber = system.sequenceNumber;
    a.clipboardOwner = system.owner;
    return a;
}

std::optional<std::uint32_t> ChangeWatch::start(WindowHandle window, const std::string& sessionId) {
    try {
        if (window == 0 || sessionId.empty() || !mayWatch || !mayWatch()) {
            stop();
            return std::nullopt;
        }
        if (window == watchedWindow && watchKey == sessionId) return access.sequenceNumber();
        stop();
        if (!access.addListener(window)) return std::nullopt;
        watchedWindow = window;
        watchKey = sessionId;
        lastSequence = access.sequenceNumber();
        return lastSequence;
    } catch (...) {
        stop();
        return std::nullopt;
    }
}

void ChangeWatch::stop() {
    if (watchedWindow != 0) {
        const WindowHandle old = watchedWindow;
        watchedWindow = 0;
        try {
            if (access.removeListener) access.removeListener(old);
        } catch (...) {
        }
    }
    watchKey.clear();
    lastSequence.reset();
    ownWriteSequence.reset();
}

bool ChangeWatch::isActive() {
    if (watchedWindow == 0) return false;
    try {
        if (!mayWatch || !mayWatch()) stop();
    } catch (...) {
        stop();
        return false;
    }
    return watchedWindow != 0;
}

bool ChangeWatch::isOwnerWindow(WindowHandle window) {
    try {
        return access.clipboardOwner && access.clipboardOwner() == window;
    } catch (...) {
        return false;
    }
}

void ChangeWatch::report(std::uint32_t code) {
    if (!onSuppressed) return;
    try {
        onSuppressed(code);
    } catch (...) {
    }
}

void ChangeWatch::onUpdate() {
    if (!isActive()) return;
    const std::uint32_t n = access.sequenceNumber();
    if (lastSequence == n) return;
    lastSequence = n;
    if (ownWriteSequence) {
        const std::uint32_t own = *ownWriteSequence;
        ownWriteSequence.reset();
        if (own == n) {
            report(kSuppressedOwnWrite);
            return;
        }
    }
    const WindowHandle owner = ownerWindow.load();
    if (owner != 0 && isOwnerWindow(owner)) {
        report(kSuppressedOwnOwner);
        return;
    }
    if (isOwnWrite && isOwnWrite(n)) {
        report(kSuppressedPendingWrite);
        return;
    }
    onChanged(watchKey, n);  // an empty callback throws std::bad_function_call
}

}  // namespace host::clipboard

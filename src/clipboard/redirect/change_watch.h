// The clipboard listener registration of the worker's hidden window, its key and its
// de-duplication: it tells the worker of each clipboard change that someone other than the
// worker made. Runs on the worker's window thread only (ownerWindow is written by it and read
// atomically).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "clipboard/model/system/clipboard_system.h"

namespace host::clipboard {

struct ChangeWatchAccess {
    std::function<bool(WindowHandle)> addListener;
    std::function<void(WindowHandle)> removeListener;
    std::function<std::uint32_t()> sequenceNumber;
    std::function<WindowHandle()> clipboardOwner;
};
ChangeWatchAccess changeWatchAccessOf(const ClipboardSystemAccess& system);

// Suppression codes told to onSuppressed.
inline constexpr std::uint32_t kSuppressedOwnWrite = 1;
inline constexpr std::uint32_t kSuppressedOwnOwner = 2;
inline constexpr std::uint32_t kSuppressedPendingWrite = 3;

class ChangeWatch {
public:
    std::function<void(std::uint32_t code)> onSuppressed;
    std::function<bool()> mayWatch;
    std::function<void(const std::string& key, std::uint32_t sequence)> onChanged;
    ChangeWatchAccess access;
    WindowHandle watchedWindow = 0;
    std::string watchKey;
    std::optional<std::uint32_t> lastSequence;
    std::optional<std::uint32_t> ownWriteSequence;
    std::atomic<WindowHandle> ownerWindow{0};
    std::function<bool(std::uint32_t sequence)> isOwnWrite;

    // The current sequence number once the window listens for `sessionId`; none when it may not
    // or cannot. The content present at the start is never reported.
    std::optional<std::uint32_t> start(WindowHandle window, const std::string& sessionId);
    // Never throws.
    void stop();
    bool isActive();
    // One WM_CLIPBOARDUPDATE.
    void onUpdate();
    bool isOwnerWindow(WindowHandle window);
    void report(std::uint32_t code);
};

}  // namespace host::clipboard

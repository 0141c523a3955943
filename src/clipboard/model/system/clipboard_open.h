// Opening the clipboard for the worker's own window with the one retry schedule of the house
// (10 ms after each of the first 10 failed tries, 25 ms after that, within the caller's bound),
// and the per-thread failure detail and process-wide publication sequence that the readers,
// the writers and the diagnostics share.
#pragma once

#include <atomic>
#include <cstdint>

#include "clipboard/model/system/clipboard_system.h"

namespace host::clipboard {

// Bits 0-15: the low 16 bits of the last failed clipboard call's error or HRESULT; bits 16-19:
// the holder class. Per thread.
extern thread_local std::uint32_t lastFailureDetail;
// The sequence number right after this process last placed (or removed) its own data object.
extern std::atomic<std::uint32_t> lastPublishedSequence;

// 0 no window has the clipboard open; 1 a window of another process; 2 one of this process on
// the calling thread; 3 one of this process on another thread.
std::uint32_t clipboardHolderClass(const ClipboardSystemAccess& system);

// Opens the clipboard for `owner`, setting `opened`. Throws "clipboard_owner_unavailable" (no
// such window), "clipboard_owner_not_this_process", or "clipboard_busy" once timeoutMs of retry
// pauses are used up (the detail then holds the holder class and the last error). The caller
// closes the clipboard exactly once when `opened` became true.
void openOwnedClipboard(const ClipboardSystemAccess& system, bool& opened, WindowHandle owner,
                        std::uint32_t timeoutMs);

// Closes the clipboard when the guard was opened.
class ClipboardOpenGuard {
public:
    explicit ClipboardOpenGuard(const ClipboardSystemAccess& system) : system_(system) {}
    ~ClipboardOpenGuard() { close(); }
    ClipboardOpenGuard(const ClipboardOpenGuard&) = delete;
    ClipboardOpenGuard& operator=(const ClipboardOpenGuard&) = delete;
    bool& opened() { return opened_; }
    void close() {
        if (opened_) system_.close();
        opened_ = false;
    }

private:
    const ClipboardSystemAccess& system_;
    bool opened_ = false;
};

}  // namespace host::clipboard

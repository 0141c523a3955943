// The caret watch thread on Windows: out-of-context WinEvent hooks for caret location, focus and
// foreground changes, the accessibility caret object (MSAA) of the event's window, and the GUI
// thread's caret as the fallback and the poll. A WinEvent callback carries no user data, so a
// process-wide pointer names the run record of the thread that owns the hooks.
#include <windows.h>
#include <oleacc.h>

#include <atomic>
#include <chrono>
#include <type_traits>

#include "input/caret_tracker.h"

namespace host {

namespace {

std::atomic<CaretTracker::Run*> gHookRun{nullptr};

// The watch thread's hooks, one per event it asks for. Plain values only: in the Windows build
// the runtime frees a thread's storage before it destroys what that storage holds, so a list kept
// here released a pointer read from freed memory as each watch thread ended.
constexpr std::size_t kHookedEvents = 3;
struct ThreadHooks {
    HWINEVENTHOOK hooks[kHookedEvents] = {};
    std::size_t count = 0;
    bool comInitialised = false;
};
static_assert(std::is_trivially_destructible_v<ThreadHooks>);
thread_local ThreadHooks tHooks;

void CALLBACK caretWinEventProc(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD, DWORD) {
    CaretTracker::Run* run = gHookRun.load();
    if (!run) return;
    if (event == EVENT_OBJECT_LOCATIONCHANGE) {
        if (object != OBJID_CARET) return;
        run->eventWindow = reinterpret_cast<std::uintptr_t>(window);
        run->eventChild = child;
        run->eventPending = true;
        return;
    }
    run->focusChanged = true;
    run->eventPending = true;
}

void begin(CaretTracker::Run& run) {
    using SetContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
        if (auto set = reinterpret_cast<SetContextFn>(
                reinterpret_cast<void*>(GetProcAddress(user32, "SetThreadDpiAwarenessContext")))) {
            set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        }
    }
    tHooks = ThreadHooks{};
    tHooks.comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    gHookRun = &run;
    const DWORD events[kHookedEvents] = {EVENT_OBJECT_LOCATIONCHANGE, EVENT_OBJECT_FOCUS, EVENT_SYSTEM_FOREGROUND};
    for (DWORD event : events) {
        if (HWINEVENTHOOK hook = SetWinEventHook(event, event, nullptr, caretWinEventProc, 0, 0,
                                                 WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS)) {
            tHooks.hooks[tHooks.count++] = hook;
        }
    }
}

void end(CaretTracker::Run& run) {
    for (std::size_t i = 0; i < tHooks.count; ++i) UnhookWinEvent(tHooks.hooks[i]);
    tHooks.count = 0;
    CaretTracker::Run* expected = &run;
    gHookRun.compare_exchange_strong(expected, nullptr);
    if (tHooks.comInitialised) CoUninitialize();
    tHooks.comInitialised = false;
}

std::optional<InputRect> accessibleCaret(std::uintptr_t window, std::int32_t child) {
    IAccessible* accessible = nullptr;
    VARIANT item;
    VariantInit(&item);
    if (FAILED(AccessibleObjectFromEvent(reinterpret_cast<HWND>(window), static_cast<DWORD>(OBJID_CARET),
                                         static_cast<DWORD>(child), &accessible, &item)) ||
        !accessible) {
        return std::nullopt;
    }
    long left = 0, top = 0, width = 0, height = 0;
    const HRESULT hr = accessible->accLocation(&left, &top, &width, &height, item);
    accessible->Release();
    VariantClear(&item);
    if (FAILED(hr) || width < 0 || height < 0 || (width == 0 && height == 0)) return std::nullopt;
    return InputRect{left, top, static_cast<std::int32_t>(left + width), static_cast<std::int32_t>(top + height)};
}

std::optional<InputRect> guiThreadCaret() {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    const DWORD thread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    if (!GetGUIThreadInfo(thread, &info) || !info.hwndCaret) return std::nullopt;
    if (info.rcCaret.left == info.rcCaret.right && info.rcCaret.top == info.rcCaret.bottom) return std::nullopt;
    POINT topLeft{info.rcCaret.left, info.rcCaret.top};
    POINT bottomRight{info.rcCaret.right, info.rcCaret.bottom};
    if (!ClientToScreen(info.hwndCaret, &topLeft) || !ClientToScreen(info.hwndCaret, &bottomRight)) return std::nullopt;
    return InputRect{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

void waitAndDispatch(CaretTracker::Run& run, std::int64_t ms) {
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(ms), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            run.stop = true;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

static_assert(sizeof(GUITHREADINFO) == 72, "GetGUIThreadInfo takes a 72-byte GUITHREADINFO on x64");

CaretTracker::Platform platformCaretWatch() {
    CaretTracker::Platform platform;
    platform.nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    platform.begin = begin;
    platform.end = end;
    platform.accessibleCaret = accessibleCaret;
    platform.guiThreadCaret = guiThreadCaret;
    platform.waitAndDispatch = waitAndDispatch;
    platform.postQuit = [](std::uint32_t thread) { PostThreadMessageW(thread, WM_QUIT, 0, 0); };
    platform.currentThreadId = [] { return static_cast<std::uint32_t>(GetCurrentThreadId()); };
    return platform;
}

}  // namespace host

// The window, message and OLE calls of the clipboard worker's window thread, as one platform
// access table: a message-only window with a window procedure and user data, timers, posted
// messages, an auto-reset wake event, the wait that wakes on that event or on queued input
// (MsgWaitForMultipleObjectsEx), the message pump, and the tick count that times change
// reports. Windows: the real calls. Linux: a simulated message loop (linux/simulated_windows.h)
// whose timers and waits run on an injectable clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "clipboard/model/system/clipboard_system.h"

namespace host::clipboard {

inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmNcCreate = 0x0081;
inline constexpr std::uint32_t kWmNcDestroy = 0x0082;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmClipboardUpdate = 0x031D;
inline constexpr std::uint32_t kWmPasteWaitEnded = 0x8029;  // WM_APP + 41
inline constexpr std::uint32_t kErrorClassAlreadyExists = 1410;

// A window procedure. For WM_NCCREATE the binding passes the creation parameter itself as
// lParam (not the CREATESTRUCT that carries it).
using WindowProcedure = std::int64_t (*)(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                                         std::int64_t lParam);

using WaitEvent = std::shared_ptr<void>;

struct WindowMessage {
    WindowHandle window = 0;
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
};

struct WindowSystemAccess {
    std::function<bool()> oleInitialize;
    std::function<void()> oleUninitialize;
    // RegisterClassW with this module and every other field zero: 0 or the error.
    std::function<std::uint32_t(std::u16string_view className, WindowProcedure procedure)> registerClass;
    // CreateWindowExW(0, class, title, 0, 0, 0, 0, 0, HWND_MESSAGE, no menu, module, parameter).
    std::function<WindowHandle(std::u16string_view className, std::u16string_view title, void* parameter)>
        createMessageWindow;
    // A message-only window of the system class "STATIC" (no procedure of ours), destroyed by the caller.
    std::function<WindowHandle(std::u16string_view title)> createStaticMessageWindow;
    std::function<bool(WindowHandle)> destroyWindow;
    // GWLP_USERDATA.
    std::function<void*(WindowHandle)> userData;
    std::function<void(WindowHandle, void*)> setUserData;
    // DefWindowProcW.
    std::function<std::int64_t(WindowHandle, std::uint32_t, std::uint64_t, std::int64_t)> defaultProcedure;
    std::function<bool(WindowHandle, std::uintptr_t id, std::uint32_t milliseconds)> setTimer;
    std::function<bool(WindowHandle, std::uintptr_t id)> killTimer;
    std::function<bool(WindowHandle, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam)> postMessage;
    // An unnamed auto-reset event, not signalled; null (with the error) when it cannot be made.
    std::function<WaitEvent(std::uint32_t& error)> createEvent;
    std::function<void(const WaitEvent&)> setEvent;
    // MsgWaitForMultipleObjectsEx on the event with QS_ALLINPUT and pointer input (0x1CFF) and
    // MWMO_INPUTAVAILABLE; 0xFFFFFFFF waits without a time-out.
    std::function<void(const WaitEvent&, std::uint32_t timeoutMs)> waitForEventOrInput;
    // PeekMessageW(PM_REMOVE) on the calling thread's queue.
    std::function<bool(WindowMessage&)> peekMessage;
    // TranslateMessage and DispatchMessageW.
    std::function<void(const WindowMessage&)> dispatchMessage;
    // CancelSynchronousIo on a thread.
    std::function<void(std::thread&)> cancelSynchronousIo;
    // GetTickCount64.
    std::function<std::uint64_t()> tickCount;
};

WindowSystemAccess windowsWindowSystem();
WindowSystemAccess linuxWindowSystem();
WindowSystemAccess platformWindowSystem();
// The build's binding, built once; window procedures reach it through here.
const WindowSystemAccess& sharedWindowSystem();

inline constexpr std::uint32_t kInfiniteWait = 0xFFFFFFFF;

}  // namespace host::clipboard

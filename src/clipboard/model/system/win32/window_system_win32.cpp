// The window, message and OLE calls of the clipboard worker's window thread on Windows.
#include <windows.h>
#include <ole2.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "clipboard/model/system/window_system.h"
#include "foundation/text/win32/wide_text.h"

namespace host::clipboard {
namespace {

HWND hwnd(WindowHandle w) { return reinterpret_cast<HWND>(w); }

// The one class this binding registers calls its portable procedure through here. For
// WM_NCCREATE the procedure receives the creation parameter itself.
std::atomic<WindowProcedure> registeredProcedure{nullptr};

LRESULT CALLBACK trampoline(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const WindowProcedure procedure = registeredProcedure.load();
    if (procedure == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        return static_cast<LRESULT>(procedure(reinterpret_cast<WindowHandle>(window), message, wParam,
                                              reinterpret_cast<std::int64_t>(create->lpCreateParams)));
    }
    return static_cast<LRESULT>(procedure(reinterpret_cast<WindowHandle>(window), message, wParam,
                                          static_cast<std::int64_t>(lParam)));
}

}  // namespace

WindowSystemAccess windowsWindowSystem() {
    WindowSystemAccess a;
    a.oleInitialize = [] { return SUCCEEDED(OleInitialize(nullptr)); };
    a.oleUninitialize = [] { OleUninitialize(); };
    a.registerClass = [](std::u16string_view className, WindowProcedure procedure) -> std::uint32_t {
        registeredProcedure = procedure;
        const std::u16string name(className);
        WNDCLASSW c{};
        c.lpfnWndProc = trampoline;
        c.hInstance = GetModuleHandleW(nullptr);
        c.lpszClassName = host::asWide(name);
        return RegisterClassW(&c) != 0 ? 0 : static_cast<std::uint32_t>(GetLastError());
    };
    a.createMessageWindow = [](std::u16string_view className, std::u16string_view title, void* parameter) {
        const std::u16string c(className), t(title);
        return reinterpret_cast<WindowHandle>(CreateWindowExW(0, host::asWide(c), host::asWide(t), 0, 0, 0, 0, 0,
                                                              HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                                                              parameter));
    };
    a.createStaticMessageWindow = [](std::u16string_view title) {
        const std::u16string t(title);
        return reinterpret_cast<WindowHandle>(CreateWindowExW(0, L"STATIC", host::asWide(t), 0, 0, 0, 0, 0,
                                                              HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                                                              nullptr));
    };
    a.destroyWindow = [](WindowHandle window) { return DestroyWindow(hwnd(window)) != 0; };
    a.userData = [](WindowHandle window) {
        return reinterpret_cast<void*>(GetWindowLongPtrW(hwnd(window), GWLP_USERDATA));
    };
    a.setUserData = [](WindowHandle window, void* data) {
        SetWindowLongPtrW(hwnd(window), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data));
    };
    a.defaultProcedure = [](WindowHandle window, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
        return static_cast<std::int64_t>(DefWindowProcW(hwnd(window), message, static_cast<WPARAM>(wParam),
                                                        static_cast<LPARAM>(lParam)));
    };
    a.setTimer = [](WindowHandle window, std::uintptr_t id, std::uint32_t milliseconds) {
        return SetTimer(hwnd(window), id, milliseconds, nullptr) != 0;
    };
    a.killTimer = [](WindowHandle window, std::uintptr_t id) { return KillTimer(hwnd(window), id) != 0; };
    a.postMessage = [](WindowHandle window, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
        return PostMessageW(hwnd(window), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)) != 0;
    };
    a.createEvent = [](std::uint32_t& error) -> WaitEvent {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        error = 0;
        return WaitEvent(event, [](void* h) { CloseHandle(static_cast<HANDLE>(h)); });
    };
    a.setEvent = [](const WaitEvent& event) {
        if (event) SetEvent(static_cast<HANDLE>(event.get()));
    };
    a.waitForEventOrInput = [](const WaitEvent& event, std::uint32_t timeoutMs) {
        HANDLE handle = static_cast<HANDLE>(event.get());
        MsgWaitForMultipleObjectsEx(handle != nullptr ? 1 : 0, handle != nullptr ? &handle : nullptr,
                                    timeoutMs == kInfiniteWait ? INFINITE : timeoutMs, 0x1CFF, MWMO_INPUTAVAILABLE);
    };
    a.peekMessage = [](WindowMessage& out) {
        MSG msg{};
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
        out = WindowMessage{reinterpret_cast<WindowHandle>(msg.hwnd), msg.message, static_cast<std::uint64_t>(msg.wParam),
                            static_cast<std::int64_t>(msg.lParam)};
        return true;
    };
    a.dispatchMessage = [](const WindowMessage& message) {
        MSG msg{};
        msg.hwnd = hwnd(message.window);
        msg.message = message.message;
        msg.wParam = static_cast<WPARAM>(message.wParam);
        msg.lParam = static_cast<LPARAM>(message.lParam);
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    };
    a.cancelSynchronousIo = [](std::thread& thread) {
        // std::thread runs on winpthreads here: its native handle is a pthread_t.
        if (HANDLE handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()))) CancelSynchronousIo(handle);
    };
    a.tickCount = []() -> std::uint64_t { return GetTickCount64(); };
    return a;
}

WindowSystemAccess platformWindowSystem() { return windowsWindowSystem(); }

}  // namespace host::clipboard

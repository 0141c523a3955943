// The notification-area tray of the user's session.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <string>

#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"
#include "ui/elevated_start.h"
#include "ui/settings_modes.h"
#include "ui/tray_model.h"

namespace host {
namespace {

// wchar_t is 16 bits wide on Windows, as char16_t is, so the cast changes only the type. The
// pointer stays owned by the string passed in, which must outlive the Windows call; callers pass
// named locals such as folder and mutexName.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// State shared by trayMain and the window procedure. It lives on trayMain's stack until the
// message loop has ended, so the pointer kept in the window stays valid for every dispatched
// message.
struct TrayIcon {
    HANDLE mutex = nullptr;
    HWND window = nullptr;
    HICON icon = nullptr;
    NOTIFYICONDATAW data{};
    UINT taskbarCreated = 0;
    bool selfTest = false;
    // A failed add sets this to 1 and nothing sets it back, so a later successful add still ends
    // in 1.
    int exitCode = 0;
};

ServiceQueryResult hostService() { return queryServiceRunning(kDefaultHostServiceName); }

void addTrayIcon(TrayIcon& tray) {
    if (::Shell_NotifyIconW(NIM_ADD, &tray.data)) {
        // The version belongs to the icon in the shell, so it is set again after every successful
        // add. Version 4 puts the event in the low word of lParam, where trayWindowProc reads it.
        tray.data.uVersion = NOTIFYICON_VERSION_4;
        ::Shell_NotifyIconW(NIM_SETVERSION, &tray.data);
    } else {
        tray.exitCode = 1;
    }
}

// With modify false only the data is filled in, for the first add. With modify true the shell is
// told as well.
void updateTrayTooltip(TrayIcon& tray, bool modify) {
    const std::u16string tip = trayTooltip(hostService());
    // szTip holds 128 units with its terminator, so trayTooltip must return at most 127.
    std::copy(tip.begin(), tip.end(), tray.data.szTip);
    tray.data.szTip[tip.size()] = L'\0';
    // A failed modify is taken to mean that the shell no longer has the icon, so it is added anew
    // with the tip just written.
    if (modify && !::Shell_NotifyIconW(NIM_MODIFY, &tray.data)) addTrayIcon(tray);
}

void openHostSettings(TrayIcon& tray) {
    // The same trust test as the settings RPC's "elevate": an elevated start of a file that a
    // user could have replaced would hand that user an administrator's token.
    ElevatedStartAccess access = platformElevatedStartAccess();
    DWORD error = 0;
    // The trust test decides whether this runs at all. It captures locals by reference, so it must
    // not be kept beyond this function.
    access.start = [&](const std::u16string& path, const std::u16string& parameters) {
        const std::u16string folder = std::filesystem::path(path).parent_path().u16string();
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        // Suppresses the system's own error box; the message after the switch takes its place.
        info.fMask = SEE_MASK_FLAG_NO_UI;
        info.hwnd = tray.window;
        info.lpVerb = L"runas";
        info.lpFile = wide(path);
        info.lpParameters = wide(parameters);
        info.lpDirectory = wide(folder);
        info.nShow = SW_SHOWNORMAL;
        if (::ShellExecuteExW(&info)) return true;
        error = ::GetLastError();
        return false;
    };
    TrayOpen outcome = TrayOpen::kStarted;
    switch (startSettingsProgramElevated(access)) {
        case ElevatedStart::kStarted: outcome = TrayOpen::kStarted; break;
        case ElevatedStart::kUntrusted: outcome = TrayOpen::kUntrusted; break;
        // ERROR_CANCELLED means that the user refused the elevation prompt. If the start failed
        // without reaching ShellExecuteExW, error is still 0 and the outcome is kFailed.
        case ElevatedStart::kFailed: outcome = error == ERROR_CANCELLED ? TrayOpen::kDeclined : TrayOpen::kFailed; break;
    }
    const std::u16string message = trayOpenMessage(outcome);
    if (!message.empty()) ::MessageBoxW(tray.window, wide(message), L"Zorvane Host", MB_OK | MB_ICONERROR);
}

void showTrayMenu(TrayIcon& tray) {
    updateTrayTooltip(tray, true);
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    for (const TrayMenuItem& item : trayMenu(hostService())) {
        if (item.text.empty()) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
            ::AppendMenuW(menu, MF_STRING | (item.grayed ? MF_GRAYED : 0), item.id, wide(item.text));
        }
    }
    // The window must be in the foreground before the menu opens, or a click elsewhere would not
    // close it. The WM_NULL posted afterwards completes that known workaround.
    POINT cursor{};
    ::GetCursorPos(&cursor);
    ::SetForegroundWindow(tray.window);
    // TPM_RETURNCMD hands back the chosen id instead of posting WM_COMMAND; 0 means that the menu
    // was dismissed or failed.
    const UINT command = static_cast<UINT>(
        ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, tray.window, nullptr));
    ::DestroyMenu(menu);
    ::PostMessageW(tray.window, WM_NULL, 0, 0);
    if (command == kTrayOpenSettings) {
        openHostSettings(tray);
    } else if (command == kTrayRefresh) {
        updateTrayTooltip(tray, true);
    } else if (command == kTrayClose) {
        if (::MessageBoxW(tray.window, wide(kTrayCloseText), wide(kTrayCloseCaption), MB_OKCANCEL | MB_ICONINFORMATION) ==
            IDOK)
            ::DestroyWindow(tray.window);
    }
}

LRESULT CALLBACK trayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Stores the state pointer and the window handle before CreateWindowExW returns, so later
    // creation messages already find both.
    if (message == WM_NCCREATE) {
        auto* tray = static_cast<TrayIcon*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray));
        tray->window = window;
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    auto* tray = reinterpret_cast<TrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages can arrive before WM_NCCREATE, when no state is attached yet.
    if (tray == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    // The shell broadcasts this message when it has made a new taskbar, which starts without the
    // icon. The test for 0 matters because WM_NULL is 0 and showTrayMenu posts it: without a
    // registered number, each menu would add the icon again.
    if (tray->taskbarCreated != 0 && message == tray->taskbarCreated) {
        addTrayIcon(*tray);
        updateTrayTooltip(*tray, true);
        return 0;
    }
    switch (message) {
        case kTrayCallbackMessage:
            switch (LOWORD(lParam)) {
                case WM_CONTEXTMENU:
                case WM_RBUTTONUP: showTrayMenu(*tray); break;
                case WM_LBUTTONDBLCLK:
                case NIN_KEYSELECT: openHostSettings(*tray); break;
                default: break;
            }
            return 0;
        case WM_TIMER:
            // The self-test removes the icon, lets updateTrayTooltip restore it through its failed
            // modify, then proves with a second modify that it is back.
            if (tray->selfTest) {
                ::Shell_NotifyIconW(NIM_DELETE, &tray->data);
                updateTrayTooltip(*tray, true);
                if (!::Shell_NotifyIconW(NIM_MODIFY, &tray->data)) tray->exitCode = 1;
                ::DestroyWindow(window);
            } else {
                updateTrayTooltip(*tray, true);
            }
            return 0;
        // The quit code is not used; trayMain returns tray.exitCode.
        case WM_DESTROY:
            ::KillTimer(window, 1);
            ::PostQuitMessage(0);
            return 0;
        default: return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int trayMain(bool selfTest) {
    TrayIcon tray;
    tray.selfTest = selfTest;
    const std::u16string mutexName = trayMutexName(selfTest, ::GetCurrentProcessId());
    tray.mutex = ::CreateMutexW(nullptr, FALSE, wide(mutexName));
    // GetLastError must be read directly after CreateMutexW, which also returns a valid handle
    // when the mutex exists already. A second normal tray ends quietly with 0, a self-test with 2.
    if (tray.mutex == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) {
        if (tray.mutex != nullptr) ::CloseHandle(tray.mutex);
        return selfTest ? 2 : 0;
    }
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = trayWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = wide(kTrayWindowClass);
    ::RegisterClassExW(&windowClass);
    // Never shown, yet a top-level window: a message-only window would not receive the
    // TaskbarCreated broadcast.
    if (::CreateWindowExW(WS_EX_TOOLWINDOW, wide(kTrayWindowClass), L"Zorvane Host", WS_POPUP, 0, 0, 0, 0, nullptr,
                          nullptr, instance, &tray) == nullptr) {
        ::CloseHandle(tray.mutex);
        return 1;
    }
    tray.taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    const int iconWidth = ::GetSystemMetrics(SM_CXSMICON);
    tray.icon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, iconWidth,
                                                ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    // LoadIconW returns a shared icon that must not be destroyed. The copy is owned, so
    // DestroyIcon at the end fits both cases.
    if (tray.icon == nullptr) tray.icon = ::CopyIcon(::LoadIconW(nullptr, IDI_APPLICATION));
    tray.data.cbSize = sizeof(NOTIFYICONDATAW);
    tray.data.hWnd = tray.window;
    tray.data.uID = 1;
    tray.data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray.data.uCallbackMessage = kTrayCallbackMessage;
    tray.data.hIcon = tray.icon;
    updateTrayTooltip(tray, false);
    addTrayIcon(tray);
    ::SetTimer(tray.window, 1, selfTest ? kTraySelfTestTimerMs : kTrayTimerMs, nullptr);
    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error; both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    ::Shell_NotifyIconW(NIM_DELETE, &tray.data);
    if (tray.icon != nullptr) ::DestroyIcon(tray.icon);
    ::CloseHandle(tray.mutex);
    return tray.exitCode;
}

}  // namespace host

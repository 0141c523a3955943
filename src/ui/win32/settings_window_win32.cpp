// The host's own settings window: a broker test, registration, the service and the virtual
// display. The portable SettingsWindowModel decides; this file owns the controls, the one
// background task and the layout at the window's scale.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker/enrollment/enrollment.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/maintenance/display_setup.h"
#include "display/virtual/display_status.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/product_version.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "servicecontrol/service_control.h"
#include "settings/machine_settings.h"
#include "transport/broker_http.h"
#include "ui/service_state_label.h"
#include "ui/settings_modes.h"
#include "ui/settings_window_model.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

constexpr UINT_PTR kSelfTestTimer = 77;
constexpr COLORREF kBackground = RGB(245, 247, 251);
constexpr COLORREF kText = RGB(32, 48, 73);

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

std::u16string windowText(HWND window) {
    const int length = ::GetWindowTextLengthW(window);
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    const int read = ::GetWindowTextW(window, reinterpret_cast<wchar_t*>(text.data()), length + 1);
    text.resize(static_cast<std::size_t>(read > 0 ? read : 0));
    return text;
}

std::u16string messageOf(const std::exception& failure) {
    if (auto text = tryToWide(failure.what())) return *text;
    return u"?";
}

struct SettingsWindow {
    explicit SettingsWindow(bool administrator) : model(administrator) {}

    HWND window = nullptr;
    HWND address = nullptr, code = nullptr, testButton = nullptr, registerButton = nullptr;
    HWND displayLabel = nullptr, serviceLabel = nullptr, messageLine = nullptr;
    std::vector<HWND> children;
    HFONT normalFont = nullptr, titleFont = nullptr;
    HBRUSH background = nullptr;
    double scale = 1;
    int scroll = 0;
    SettingsWindowModel model;
    std::thread worker;
    std::u16string selfTestText;
    bool selfTestResult = false;

    int scaled(int units) const { return scaledSettingsLength(units, scale); }
    void showMessage(const std::u16string& text) { ::SetWindowTextW(messageLine, wide(text)); }
    void joinWorker() {
        if (worker.joinable()) worker.join();
    }
};

HWND createSettingsControl(SettingsWindow& w, const wchar_t* windowClass, const std::u16string& text, DWORD style,
                           const SettingsControlBox& box, int id) {
    const DWORD exStyle = std::wstring_view(windowClass) == L"EDIT" ? WS_EX_CLIENTEDGE : 0;
    HWND control = ::CreateWindowExW(exStyle, windowClass, wide(text), WS_CHILD | WS_VISIBLE | style, box.x, box.y,
                                     box.width, box.height, w.window,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr),
                                     nullptr);
    if (control != nullptr) {
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(w.normalFont), TRUE);
        w.children.push_back(control);
    }
    return control;
}

void updateControls(SettingsWindow& w) {
    const BOOL inputs = w.model.inputsEnabled() ? TRUE : FALSE;
    ::EnableWindow(w.address, inputs);
    ::EnableWindow(w.code, inputs);
    ::EnableWindow(w.testButton, inputs);
    ::EnableWindow(w.registerButton, w.model.registerEnabled() ? TRUE : FALSE);
}

void refreshSettingsStatus(SettingsWindow& w) {
    ::SetWindowTextW(w.serviceLabel, wide(serviceStateText()));
    try {
        const DisplayState state = displayStatus();
        const std::u16string text = u"가상 모니터: " + toWide(std::to_string(state.monitors.size())) + u"/2 · " +
                                    (virtualDisplayReady(state) ? u"현재 세션에서 준비됨" : u"설치·콘솔 세션 확인 필요");
        ::SetWindowTextW(w.displayLabel, wide(text));
    } catch (const std::exception& failure) {
        w.showMessage(messageOf(failure));
    }
}

void relaunchElevatedConfigure(SettingsWindow& w) {
    try {
        const std::u16string program = hostExecutablePath();
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.hwnd = w.window;
        info.lpVerb = L"runas";
        info.lpFile = wide(program);
        info.lpParameters = L"--configure";
        info.nShow = SW_SHOWNORMAL;
        if (::ShellExecuteExW(&info)) {
            if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
            ::DestroyWindow(w.window);
            return;
        }
    } catch (const std::exception&) {
    }
    w.showMessage(u"관리자 승인이 취소됐습니다.");
}

// The task's work on its own thread; returns the message for the message line.
std::u16string runSettingsTask(std::uint32_t command, const std::u16string& origin, std::string& code) {
    switch (command) {
        case kSettingsTest:
            return u"연결 확인 완료 · Zorvane Broker " + toWide(probeBrokerVersion(origin, u""));
        case kSettingsRegister: {
            probeBrokerVersion(origin, u"");
            const Credentials registration = enrollHost(origin, code, u"");
            secureZero(code);
            saveMachineSettings(registration);
            // A stopped service connects with the stored registration once it is started.
            requestRunningServiceReload();
            return u"VM 등록 완료 · 서비스가 서버에 연결합니다.";
        }
        case kSettingsDisplay:
            return virtualDisplayReady(setupVirtualDisplay(platformDisplaySetupAccess()))
                       ? u"가상 화면 준비됨 · 상태에서 실제 모니터 수를 확인하세요."
                       : u"가상 화면 설정을 확인해주세요. Proxmox 콘솔에서 이 설정 앱을 열어 가상 화면 설정을 실행하거나 "
                         u"Windows 재시작 후 다시 확인하세요.";
        default: throw std::runtime_error("Unknown settings command");
    }
}

void startSettingsTask(SettingsWindow& w, std::uint32_t command, std::u16string origin, std::string payload) {
    w.joinWorker();
    updateControls(w);
    HWND window = w.window;
    // The enrollment code is wiped however the task ends, a task that never started included.
    auto secret = std::shared_ptr<std::string>(new std::string(std::move(payload)), [](std::string* text) {
        secureZero(*text);
        delete text;
    });
    const auto post = [window](std::unique_ptr<SettingsTaskResult> result) {
        if (::IsWindow(window) && ::PostMessageW(window, kSettingsTaskMessage, 0, reinterpret_cast<LPARAM>(result.get())))
            result.release();
    };
    try {
        w.worker = startThread(ThreadRole::settingsTask, [command, origin, secret, post]() {
            auto result = std::make_unique<SettingsTaskResult>();
            result->command = command;
            result->origin = origin;
            try {
                result->message = runSettingsTask(command, origin, *secret);
                result->ok = true;
            } catch (const std::exception& failure) {
                result->message = messageOf(failure);
            }
            post(std::move(result));
        });
    } catch (const std::exception& failure) {
        // Answered as a task that failed: the window hears why and stays usable.
        auto result = std::make_unique<SettingsTaskResult>();
        result->command = command;
        result->origin = std::move(origin);
        result->message = messageOf(failure);
        post(std::move(result));
    }
}

void handleSettingsCommand(SettingsWindow& w, std::uint32_t id) {
    const std::u16string before = w.model.message();
    const SettingsAction action = w.model.command(id);
    if (w.model.message() != before) w.showMessage(w.model.message());
    switch (action) {
        case SettingsAction::kStartTask: {
            std::string payload;
            if (id == kSettingsRegister) {
                std::u16string typed = windowText(w.code);
                payload = toUtf8(typed);
                secureZero(typed.data(), typed.size() * sizeof(char16_t));
                ::SetWindowTextW(w.code, L"");
            }
            startSettingsTask(w, id, windowText(w.address), std::move(payload));
            break;
        }
        case SettingsAction::kRelaunchElevated: relaunchElevatedConfigure(w); break;
        case SettingsAction::kRefresh: refreshSettingsStatus(w); break;
        case SettingsAction::kServiceRequest:
            try {
                const bool stop = id == kSettingsStopService;
                startOrStopService(kDefaultHostServiceName, stop ? kServiceControlStop : 0);
                w.showMessage(stop ? u"호스트 서비스 중지 요청됨" : u"호스트 서비스 시작 요청됨");
            } catch (const std::exception& failure) {
                w.showMessage(messageOf(failure));
            }
            refreshSettingsStatus(w);
            break;
        case SettingsAction::kNone: break;
    }
    updateControls(w);
}

void createControls(SettingsWindow& w, bool administrator) {
    const std::vector<SettingsControlBox> box = settingsControlBoxes(w.scale);
    w.normalFont = ::CreateFontW(-w.scaled(16), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    w.titleFont = ::CreateFontW(-w.scaled(27), 0, 0, 0, FW_SEMIBOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    w.background = ::CreateSolidBrush(kBackground);

    HWND title = createSettingsControl(w, L"STATIC", u"Zorvane Host", 0, box[0], 0);
    ::SendMessageW(title, WM_SETFONT, reinterpret_cast<WPARAM>(w.titleFont), TRUE);
    createSettingsControl(w, L"STATIC", u"Windows 서비스 · 스트리밍 연결을 설정합니다.", 0, box[1], 0);
    createSettingsControl(w, L"BUTTON", administrator ? u"관리자 권한으로 실행 중" : u"관리자 권한으로 설정", WS_TABSTOP,
                          box[2], kSettingsElevate);
    createSettingsControl(w, L"BUTTON", u"상태 새로고침", WS_TABSTOP, box[3], kSettingsRefresh);
    createSettingsControl(w, L"STATIC", u"클라우드 브로커 주소 (HTTPS)", 0, box[4], 0);
    w.address = createSettingsControl(w, L"EDIT", u"", WS_TABSTOP | ES_AUTOHSCROLL, box[5], 0);
    w.testButton = createSettingsControl(w, L"BUTTON", u"연결 테스트", WS_TABSTOP, box[6], kSettingsTest);
    createSettingsControl(w, L"STATIC", u"관리자 웹에서 이 VM에 발급한 일회용 등록 코드", 0, box[7], 0);
    w.code = createSettingsControl(w, L"EDIT", u"", WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, box[8], 0);
    w.registerButton = createSettingsControl(w, L"BUTTON", u"VM 등록 · 서비스 연결", WS_TABSTOP | BS_DEFPUSHBUTTON,
                                             box[9], kSettingsRegister);
    w.displayLabel = createSettingsControl(w, L"STATIC", u"가상 모니터 확인 중", 0, box[10], 0);
    createSettingsControl(w, L"BUTTON", u"가상 화면 설정", WS_TABSTOP, box[11], kSettingsDisplay);
    w.serviceLabel = createSettingsControl(w, L"STATIC", u"", 0, box[12], 0);
    createSettingsControl(w, L"BUTTON", u"서비스 시작", WS_TABSTOP, box[13], kSettingsStartService);
    createSettingsControl(w, L"BUTTON", u"서비스 중지", WS_TABSTOP, box[14], kSettingsStopService);
    w.messageLine = createSettingsControl(
        w, L"STATIC",
        u"주소를 테스트한 뒤 등록하세요. 서비스가 로그인 전 서버 연결을 담당하며, 스트리밍은 로그인된 세션과 준비된 "
        u"가상 화면이 필요합니다.",
        0, box[15], 0);

    ::SendMessageW(w.address, EM_SETLIMITTEXT, 200, 0);
    ::SendMessageW(w.address, EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(L"https://broker.example.com"));
    ::SendMessageW(w.code, EM_SETLIMITTEXT, 128, 0);
    try {
        const Json settings = readMachineSettings();
        const Json& origin = jsonMember(&settings, "origin");
        if (origin.isString()) ::SetWindowTextW(w.address, wide(toWide(jsonString(&origin))));
    } catch (const std::exception& failure) {
        // An untrusted or unreadable settings file: the address starts empty and says why.
        w.showMessage(messageOf(failure));
    }
    w.model.addressEdited(windowText(w.address));
    refreshSettingsStatus(w);
    updateControls(w);
}

void scrollTo(SettingsWindow& w, int position) {
    SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = SIF_RANGE | SIF_PAGE;
    ::GetScrollInfo(w.window, SB_VERT, &info);
    const int last = info.nMax - static_cast<int>(info.nPage) + 1;
    if (position > last) position = last;
    if (position < 0) position = 0;
    if (position == w.scroll) return;
    ::ScrollWindowEx(w.window, 0, w.scroll - position, nullptr, nullptr, nullptr, nullptr,
                     SW_SCROLLCHILDREN | SW_ERASE | SW_INVALIDATE);
    w.scroll = position;
    ::SetScrollPos(w.window, SB_VERT, position, TRUE);
}

// Every child inside the client area horizontally and above the content's end.
bool layoutHolds(const SettingsWindow& w) {
    RECT client{};
    ::GetClientRect(w.window, &client);
    const int contentEnd = w.scaled(kSettingsContentHeight);
    for (HWND child : w.children) {
        RECT r{};
        ::GetWindowRect(child, &r);
        ::MapWindowPoints(nullptr, w.window, reinterpret_cast<POINT*>(&r), 2);
        if (r.left < 0 || r.right > client.right + 1 || r.bottom + w.scroll > contentEnd + 1) return false;
    }
    return true;
}

void finishSelfTest(SettingsWindow& w) {
    ::KillTimer(w.window, kSelfTestTimer);
    const bool passed = w.model.testedOrigin() == w.selfTestText && w.model.registerEnabled();
    const std::u16string edited = windowText(w.address) + u"1";
    ::SetWindowTextW(w.address, wide(edited));
    w.model.addressEdited(windowText(w.address));
    updateControls(w);
    w.selfTestResult = passed && w.model.testedOrigin().empty() && !w.model.registerEnabled() && layoutHolds(w);
    ::DestroyWindow(w.window);
}

LRESULT settingsWindowProc(SettingsWindow& w, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: createControls(w, isProcessAdministrator()); return 0;
        case WM_COMMAND:
            if (reinterpret_cast<HWND>(lParam) == w.address && w.address != nullptr) {
                if (HIWORD(wParam) == EN_CHANGE) {
                    w.model.addressEdited(windowText(w.address));
                    updateControls(w);
                }
                return 0;
            }
            if (lParam != 0 || HIWORD(wParam) == 0) handleSettingsCommand(w, LOWORD(wParam));
            return 0;
        case WM_SIZE: {
            SCROLLINFO info{};
            info.cbSize = sizeof(info);
            info.fMask = SIF_RANGE | SIF_PAGE;
            info.nMin = 0;
            info.nMax = w.scaled(kSettingsContentHeight);
            info.nPage = HIWORD(lParam);
            ::SetScrollInfo(w.window, SB_VERT, &info, TRUE);
            return 0;
        }
        case WM_VSCROLL: {
            SCROLLINFO info{};
            info.cbSize = sizeof(info);
            info.fMask = SIF_ALL;
            ::GetScrollInfo(w.window, SB_VERT, &info);
            int position = w.scroll;
            switch (LOWORD(wParam)) {
                case SB_LINEUP: position -= w.scaled(25); break;
                case SB_LINEDOWN: position += w.scaled(25); break;
                case SB_PAGEUP: position -= static_cast<int>(info.nPage); break;
                case SB_PAGEDOWN: position += static_cast<int>(info.nPage); break;
                case SB_THUMBTRACK:
                case SB_THUMBPOSITION: position = info.nTrackPos; break;
                default: break;
            }
            scrollTo(w, position);
            return 0;
        }
        case WM_MOUSEWHEEL:
            scrollTo(w, w.scroll + (GET_WHEEL_DELTA_WPARAM(wParam) <= 0 ? w.scaled(25) : -w.scaled(25)));
            return 0;
        case WM_ERASEBKGND: {
            RECT r{};
            ::GetClientRect(w.window, &r);
            ::FillRect(reinterpret_cast<HDC>(wParam), &r, w.background);
            return 1;
        }
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            ::SetBkColor(dc, kBackground);
            ::SetTextColor(dc, kText);
            return reinterpret_cast<LRESULT>(w.background);
        }
        case WM_CLOSE:
            if (w.model.mayClose()) {
                ::DestroyWindow(w.window);
            } else {
                w.showMessage(w.model.message());
            }
            return 0;
        case WM_TIMER:
            if (wParam == kSelfTestTimer && !w.model.busy()) finishSelfTest(w);
            return 0;
        case WM_DESTROY:
            if (w.normalFont != nullptr) ::DeleteObject(w.normalFont);
            if (w.titleFont != nullptr) ::DeleteObject(w.titleFont);
            if (w.background != nullptr) ::DeleteObject(w.background);
            w.normalFont = w.titleFont = nullptr;
            w.background = nullptr;
            ::PostQuitMessage(0);
            return 0;
        case kSettingsTaskMessage: {
            std::unique_ptr<SettingsTaskResult> result(reinterpret_cast<SettingsTaskResult*>(lParam));
            w.joinWorker();
            w.model.taskDone(*result);
            w.showMessage(w.model.message());
            refreshSettingsStatus(w);
            updateControls(w);
            return 0;
        }
        default: return ::DefWindowProcW(w.window, message, wParam, lParam);
    }
}

LRESULT CALLBACK settingsWindowThunk(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* w = static_cast<SettingsWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
        w->window = window;
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    auto* w = reinterpret_cast<SettingsWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (w == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    return settingsWindowProc(*w, message, wParam, lParam);
}

// The window runs only as its own self-test: the text goes into the address field and is tested.
int runSettingsWindow(const std::u16string& selfTestText, double scale) {
    SettingsWindow w(isProcessAdministrator());
    w.selfTestText = selfTestText;
    w.scale = scale > 0 ? scale : ::GetDpiForSystem() / 96.0;

    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&controls);
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = settingsWindowThunk;
    windowClass.hInstance = instance;
    windowClass.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = wide(kSettingsWindowClass);
    ::RegisterClassExW(&windowClass);
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int height = std::min(w.scaled(kSettingsWindowHeight), static_cast<int>(work.bottom - work.top) - 35);
    const std::u16string title = u"Zorvane Host 설정 · " + toWide(kProductVersion);
    if (::CreateWindowExW(0, wide(kSettingsWindowClass), wide(title),
                          WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_VSCROLL, CW_USEDEFAULT, CW_USEDEFAULT,
                          w.scaled(kSettingsWindowWidth), height, nullptr, nullptr, instance, &w) == nullptr)
        throw WindowsOperationError("Create host settings", ::GetLastError());
    ::ShowWindow(w.window, SW_SHOWNORMAL);
    ::UpdateWindow(w.window);
    ::SetWindowTextW(w.address, wide(selfTestText));
    w.model.addressEdited(windowText(w.address));
    handleSettingsCommand(w, kSettingsTest);
    ::SetTimer(w.window, kSelfTestTimer, 50, nullptr);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (::IsWindow(w.window) && ::IsDialogMessageW(w.window, &message)) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    w.joinWorker();
    // A result posted while the window was ending is still the task's record to free.
    while (::PeekMessageW(&message, nullptr, kSettingsTaskMessage, kSettingsTaskMessage, PM_REMOVE))
        delete reinterpret_cast<SettingsTaskResult*>(message.lParam);
    return w.selfTestResult ? 0 : 1;
}

}  // namespace

int settingsWindowSelfTest(const std::u16string& text, double layoutScale) {
    return runSettingsWindow(text, layoutScale);
}

}  // namespace host

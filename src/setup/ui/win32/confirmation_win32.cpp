// The modal confirmation and notice window: sized to its content, centred on its owner, with
// its own nested message loop while the owner is disabled.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "setup/ui/win32/setup_paint_win32.h"

namespace host::setup {
namespace {

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

constexpr wchar_t kClassName[] = L"ZorvaneSetupConfirmation";
constexpr DWORD kStyle = WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME;

struct ConfirmationWindow {
    HWND owner = nullptr;
    HWND window = nullptr;
    HWND confirmButton = nullptr;
    HWND cancelButton = nullptr;
    HFONT font = nullptr;
    const ConfirmationRequest* request = nullptr;
    bool inModalLoop = true;
    bool confirmed = false;
    double scale = 1.0;
    bool selfTestPassed = true;
    int focusWaits = 0;

    LRESULT windowProc(UINT message, WPARAM wParam, LPARAM lParam);
    void layoutButtons();
    void paint(HDC dc);
    void selfTestTimer();
    bool buttonsInside(UINT dpi);
};

LRESULT CALLBACK staticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<ConfirmationWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->window = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<ConfirmationWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    return self->windowProc(message, wParam, lParam);
}

void ConfirmationWindow::layoutButtons() {
    HFONT next = createSetupFont(13 * scale, 600);
    ::SendMessageW(cancelButton, WM_SETFONT, reinterpret_cast<WPARAM>(next), TRUE);
    ::SendMessageW(confirmButton, WM_SETFONT, reinterpret_cast<WPARAM>(next), TRUE);
    if (font != nullptr) ::DeleteObject(font);
    font = next;
    RECT client{};
    ::GetClientRect(window, &client);
    const ConfirmationButtons buttons = layoutConfirmationButtons(static_cast<int>(client.right / scale),
                                                                  static_cast<int>(client.bottom / scale),
                                                                  request->noticeMode);
    const auto place = [this](HWND button, const DipRect& r) {
        ::MoveWindow(button, static_cast<int>(r.x * scale), static_cast<int>(r.y * scale),
                     static_cast<int>(r.width * scale), static_cast<int>(r.height * scale), TRUE);
    };
    place(cancelButton, buttons.cancel);
    place(confirmButton, buttons.confirm);
    if (request->noticeMode) {
        ::ShowWindow(confirmButton, SW_HIDE);
        ::SetWindowTextW(cancelButton, L"확인");
    }
    ::InvalidateRect(window, nullptr, TRUE);
}

void ConfirmationWindow::paint(HDC dc) {
    RECT client{};
    ::GetClientRect(window, &client);
    if (client.right <= 0 || client.bottom <= 0) return;
    PaintBuffer buffer(dc, client.right, client.bottom, scale, 0x0E1418);
    const double w = static_cast<int>(client.right / scale);
    const ConfirmationLayout m = measureConfirmation(request->heading, request->body, request->note, request->items, w,
                                                     paintTextMetrics(), scale);
    drawStatusBadge(buffer, 28, 26, 34, request->noticeMode ? 1 : 3);
    buffer.queueText(request->heading, 74, m.headingY, w - 102, m.headingLines * 24, 17, 0xE9F1F3, TextBold, 24);
    double y = m.bodyTop;
    for (const std::u16string& paragraph : confirmationParagraphs(request->body)) {
        if (paragraph.empty()) {
            y += 6;
            continue;
        }
        const int lines = paintTextMetrics().countWrappedLines(paragraph, w - 56, 13.5, 0, scale);
        buffer.queueText(paragraph, 28, y, w - 56, lines * 21, 13.5, 0xBECBD0, 0, 21);
        y += lines * 21 + 6;
    }
    if (!request->items.empty()) {
        fillRoundedRect(buffer, 28, m.itemsTop, w - 56, m.itemsHeight, 10, 0x1A2329, 0x1F2B32, 1);
        double row = m.itemsTop + 12;
        for (const ConfirmationItem& item : request->items) {
            const std::uint32_t flags = item.monospace ? TextMonospace : 0;
            const double height =
                std::max(paintTextMetrics().countWrappedLines(item.value, w - 168, 12.5, flags, scale), 1) * 19.0;
            buffer.queueText(item.label, 44, row, 80, 19, 12, 0x8FA1A9, 0, 19);
            buffer.queueText(item.value, 128, row, w - 168, height, 12.5, 0xE9F1F3, flags, 19);
            row += height + 6;
        }
    }
    if (!request->note.empty()) {
        fillRoundedRect(buffer, 28, m.noteTop, w - 56, m.noteLines * 19 + 22, 10, 0x282114, 0x5C461E, 1);
        buffer.queueText(request->note, 42, m.noteTop + 11, w - 84, m.noteLines * 19, 12.5, 0xFFD24A, 0, 19);
    }
    buffer.flushText();
    buffer.blit(dc, 0, 0);
}

bool ConfirmationWindow::buttonsInside(UINT dpi) {
    RECT client{};
    ::GetClientRect(window, &client);
    bool inside = true;
    for (HWND button : {cancelButton, confirmButton}) {
        if (!::IsWindowVisible(button)) continue;
        RECT r{};
        ::GetWindowRect(button, &r);
        ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        if (r.left < 0 || r.top < 0 || r.right > client.right || r.bottom > client.bottom) {
            inside = false;
            std::printf("confirmationMode=%d dpi=%u control=%d rect=%ld,%ld,%ld,%ld client=%ld,%ld\n",
                        request->selfTestMode, dpi, ::GetDlgCtrlID(button), r.left, r.top, r.right, r.bottom,
                        client.right, client.bottom);
        }
    }
    return inside;
}

void ConfirmationWindow::selfTestTimer() {
    const int defaultId = request->cancelIsDefault ? IDCANCEL : IDOK;
    const bool focusGood = ::GetFocus() == ::GetDlgItem(window, defaultId);
    // A loaded machine may activate the window late: the focus gets up to two seconds to arrive
    // before it is judged.
    if (!focusGood && focusWaits < 20) {
        ++focusWaits;
        ::SetTimer(window, 1, 100, nullptr);
        return;
    }
    const bool ownerDisabled = owner != nullptr && !::IsWindowEnabled(owner);
    const LRESULT def = ::SendMessageW(window, DM_GETDEFID, 0, 0);
    const bool defaultGood = HIWORD(def) == DC_HASDEFID && LOWORD(def) == defaultId;
    std::printf("confirmationMode=%d focusGood=%d ownerDisabled=%d defaultGood=%d\n", request->selfTestMode, focusGood,
                ownerDisabled, defaultGood);
    if (!focusGood || !ownerDisabled || !defaultGood) selfTestPassed = false;
    for (UINT dpi : {96u, 192u}) {
        const RECT r = windowRectForClient(window, ::MulDiv(520, static_cast<int>(dpi), 96),
                                           ::MulDiv(360, static_cast<int>(dpi), 96), dpi);
        ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r));
        if (!buttonsInside(dpi)) selfTestPassed = false;
    }
    ::SetTimer(window, 2, 1500, nullptr);
    switch (request->selfTestMode) {
        case 4:
            ::PostMessageW(window, WM_COMMAND, IDOK, 0);
            break;
        case 5:
            ::PostMessageW(window, WM_CLOSE, 0, 0);
            break;
        case 3:
            ::PostMessageW(::GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0);
            ::PostMessageW(::GetFocus(), WM_KEYUP, VK_ESCAPE, 0);
            break;
        default:
            ::PostMessageW(::GetFocus(), WM_KEYDOWN, VK_RETURN, 0);
            ::PostMessageW(::GetFocus(), WM_KEYUP, VK_RETURN, 0);
            break;
    }
}

LRESULT ConfirmationWindow::windowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: {
            const auto instance = reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(window, GWLP_HINSTANCE));
            const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;
            cancelButton = ::CreateWindowExW(0, L"BUTTON", L"취소", style, 0, 0, 0, 0, window,
                                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDCANCEL)), instance, nullptr);
            confirmButton = ::CreateWindowExW(0, L"BUTTON", wide(request->confirmCaption), style, 0, 0, 0, 0, window,
                                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), instance, nullptr);
            layoutButtons();
            return 0;
        }
        case WM_SIZE:
            if (cancelButton != nullptr && confirmButton != nullptr) layoutButtons();
            return 0;
        case WM_DPICHANGED:
            if (LOWORD(wParam) >= 48) {
                scale = LOWORD(wParam) / 96.0;
                const RECT* r = reinterpret_cast<const RECT*>(lParam);
                ::SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                               SWP_NOZORDER | SWP_NOACTIVATE);
                layoutButtons();
            }
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = ::BeginPaint(window, &ps);
            paint(dc);
            ::EndPaint(window, &ps);
            return 0;
        }
        case WM_PRINTCLIENT:
            paint(reinterpret_cast<HDC>(wParam));
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            drawOwnerButton(*item, scale, item->CtlID == IDOK ? 0 : 1, 0x0E1418);
            return TRUE;
        }
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                confirmed = LOWORD(wParam) == IDOK;
                ::DestroyWindow(window);
            }
            return 0;
        case WM_CLOSE:
            ::DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            inModalLoop = false;
            return 0;
        case DM_GETDEFID:
            return MAKELRESULT(request->cancelIsDefault ? IDCANCEL : IDOK, DC_HASDEFID);
        case WM_TIMER:
            if (wParam == 1) {
                ::KillTimer(window, 1);
                selfTestTimer();
            } else if (wParam == 2) {
                ::KillTimer(window, 2);
                selfTestPassed = false;
                ::DestroyWindow(window);
            }
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

bool runConfirmation(HWND owner, const ConfirmationRequest& request, bool* selfTestPassed) {
    ConfirmationWindow self;
    self.owner = owner;
    self.request = &request;
    self.scale = owner != nullptr ? windowScale(owner) : 1.0;
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = staticWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClass.lpszClassName = kClassName;
    ::RegisterClassW(&windowClass);

    const ConfirmationLayout m =
        measureConfirmation(request.heading, request.body, request.note, request.items, 520, paintTextMetrics(), 1.0);
    const PixelSize client = confirmationClientPixels(m.totalHeight, self.scale);
    RECT rect{0, 0, client.width, client.height};
    ::AdjustWindowRectExForDpi(&rect, kStyle, FALSE, kExStyle, static_cast<UINT>(self.scale * 96));
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    RECT ownerRect{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    if (owner != nullptr) ::GetWindowRect(owner, &ownerRect);
    const int left = ownerRect.left + (ownerRect.right - ownerRect.left - width) / 2;
    const int top = ownerRect.top + (ownerRect.bottom - ownerRect.top - height) / 2;
    if (::CreateWindowExW(kExStyle, kClassName, wide(request.title), kStyle, left, top, width, height, owner, nullptr,
                          instance, &self) == nullptr) {
        if (selfTestPassed != nullptr) *selfTestPassed = false;
        return false;
    }
    const bool ownerWasEnabled = owner != nullptr && ::IsWindowEnabled(owner);
    if (owner != nullptr) ::EnableWindow(owner, FALSE);
    applyDarkWindowFrame(self.window);
    ::ShowWindow(self.window, SW_SHOW);
    ::SetFocus(request.cancelIsDefault || request.noticeMode ? self.cancelButton : self.confirmButton);
    if (request.selfTestMode != 0) ::SetTimer(self.window, 1, 100, nullptr);
    MSG message;
    while (self.inModalLoop) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            ::PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (got == -1) break;
        if (self.window != nullptr && ::IsWindow(self.window) && ::IsDialogMessageW(self.window, &message)) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    if (::IsWindow(self.window)) ::DestroyWindow(self.window);
    if (ownerWasEnabled) ::EnableWindow(owner, TRUE);
    if (owner != nullptr) ::SetActiveWindow(owner);
    if (self.font != nullptr) ::DeleteObject(self.font);
    if (selfTestPassed != nullptr) *selfTestPassed = self.selfTestPassed;
    return self.confirmed;
}

void showNotice(HWND owner, std::u16string_view title, std::u16string_view text) {
    ConfirmationRequest request;
    request.title = std::u16string(title);
    request.heading = std::u16string(title);
    request.body = std::u16string(text);
    request.note = u"설치는 계속 진행돼요.";
    request.confirmCaption = u"확인";
    request.cancelIsDefault = true;
    request.noticeMode = true;
    runConfirmation(owner, request);
}

}  // namespace host::setup

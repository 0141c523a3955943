// The setup program's main window and update splash: the message loop of every windowed mode,
// the controls, the painting of each phase, the script run's messages and timers, the previews
// and the self-test verdicts.
#include <windows.h>
#include <commctrl.h>
// GDI+'s headers use min and max, which NOMINMAX keeps out of the Windows headers, and the COM
// property types that WIN32_LEAN_AND_MEAN leaves out.
#include <objbase.h>
#include <objidl.h>
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>
#include <shellapi.h>
#include <uxtheme.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/crypto/crypto.h"
#include "foundation/platform/product_version.h"
#include "foundation/text/text.h"
#include "foundation/files/data_dir.h"
#include "setup/engine/native_display_package.h"
#include "setup/engine/service_update.h"
#include "setup/engine/restart_actions.h"
#include "setup/engine/setup_entry.h"
#include "setup/engine/setup_results.h"
#include "setup/ui/decision_suite.h"
#include "setup/ui/seamless_update.h"
#include "setup/ui/self_tests.h"
#include "setup/ui/setup_run.h"
#include "setup/ui/setup_texts.h"
#include "setup/ui/setup_window.h"
#include "setup/ui/win32/setup_paint_win32.h"
#include "update/release_signature.h"
#include "update/staging.h"

namespace host::setup {
namespace {

// wchar_t is 16 bits wide on Windows, so the same units can be read in place without a copy. The
// pointer borrows the string's storage: it holds until the string changes or dies. Passing a
// temporary, as in wide(handoffEventName(token)), works because the temporary lives to the end of
// the full expression that makes the call.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Progress and diagnostic messages carry a heap-allocated ProgressRecord in lParam, and whoever
// takes the message owns it. The two numbers must stay next to each other: the clean-up after the
// message loop removes the range from the first to the second and deletes each lParam as a record,
// so a different message placed between them would be deleted as one too.
constexpr UINT WM_SETUP_PROGRESS = WM_APP + 4;
constexpr UINT WM_SETUP_DIAGNOSTIC = WM_APP + 5;
constexpr UINT WM_SETUP_AUTOSTART = WM_APP + 121;
constexpr wchar_t kMainClass[] = L"ZorvaneProductSetup028";
constexpr wchar_t kSplashClass[] = L"ZorvaneUpdateSplash";
// The same style goes into AdjustWindowRectExForDpi and CreateWindowExW; if the two differed, the
// client area would miss its computed size. There is no sizing border or maximise box, and
// WS_CLIPCHILDREN keeps the buffer's blit from drawing over the buttons and the details box.
constexpr DWORD kMainStyle = WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// A script started through the shell (elevated with "runas" when asked).
class ShellScriptProcess final : public ScriptProcess {
public:
    // Takes ownership of the handle, which must be a real process handle: the destructor closes it
    // without a check.
    explicit ShellScriptProcess(HANDLE process) : process_(process) {}
    ~ShellScriptProcess() override { ::CloseHandle(process_); }
    std::uint32_t id() override { return ::GetProcessId(process_); }
    // A limit of 0 turns this into a poll. An empty result means the process was not seen to end
    // within the limit. Once it has ended the result is its exit code, or 1 when the code cannot
    // be read, so an unreadable code counts as a failure and not as success.
    std::optional<std::uint32_t> wait(std::uint32_t limitMs) override {
        if (::WaitForSingleObject(process_, limitMs) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 1;
        if (!::GetExitCodeProcess(process_, &code)) code = 1;
        return code;
    }
    // TerminateProcess returns before the process is really gone, so the wait follows it; when
    // this returns after a successful termination, the script no longer holds files or its end of
    // the pipe. The script's exit code is then 1.
    void terminate() override {
        ::TerminateProcess(process_, 1);
        ::WaitForSingleObject(process_, INFINITE);
    }

private:
    HANDLE process_;
};

// A new GUID's 16 bytes in memory order as lower-case hexadecimal; empty without one.
std::u16string newHandoffToken() {
    GUID guid{};
    // The caller treats an empty token as a failed set-up of the self-test and ends with exit code
    // 1.
    if (FAILED(::CoCreateGuid(&guid))) return {};
    // Memory order matters: the first three GUID fields are stored little-endian on Windows, so
    // the result differs from the usual printed form with dashes. It serves as an opaque name and
    // not as a GUID to be parsed back.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&guid);
    std::u16string token;
    for (std::size_t i = 0; i < sizeof(guid); ++i) {
        // The high half comes first: byte 0xA7 gives index 10 and then 7, so "a7". Sixteen bytes
        // make 32 characters.
        token += u"0123456789abcdef"[bytes[i] >> 4];
        token += u"0123456789abcdef"[bytes[i] & 15];
    }
    return token;
}

// Six modal confirmations driven by their own keyboard self-test; stops at the first failure.
bool checkConfirmationKeyboard(HWND owner) {
    for (int mode = 1; mode <= 6; ++mode) {
        ConfirmationRequest request;
        request.title = u"Zorvane 확인창 검사";
        request.heading = u"확인창 키보드 검사";
        request.body = u"검사용 화면이에요. 설치와 재시작은 실행하지 않아요.";
        request.note = u"실제 Windows 설정 변경 없음";
        request.confirmCaption = u"확인";
        // Cancel is the default in modes 1, 4 and 6, and mode 6 is also the notice form. So both
        // defaults are exercised, and acceptance in mode 4 shows that confirm can be chosen even
        // when cancel is the default.
        request.cancelIsDefault = mode == 1 || mode == 4 || mode == 6;
        request.noticeMode = mode == 6;
        request.selfTestMode = mode;
        bool passed = false;
        const bool accepted = runConfirmation(owner, request, &passed);
        const bool ownerEnabled = ::IsWindowEnabled(owner) != FALSE;
        std::printf("confirmationMode=%d passed=%d accepted=%d ownerEnabled=%d\n", mode, passed, accepted, ownerEnabled);
        // Only modes 2 and 4 may end with the confirm button. The owner must be enabled again each
        // time: a modal window that left it disabled would lock the setup window, and the next
        // round would start from a wrong state.
        if (!passed || accepted != (mode == 2 || mode == 4) || !ownerEnabled) return false;
    }
    return true;
}

// The small update window shown in place of the main window during a seamless update. It shares no
// state with SetupWindow: the main window pushes the step in through setStep, and the splash's own
// timer moves the animation between steps. The window handle is null before create and after
// destroy, and the methods use that to tell whether there is something to draw on.
struct UpdateSplash {
    HWND window = nullptr;
    RECT workArea{};
    double scale = 1.0;
    SplashProgress progress;
    bool dark = true;
    // Set for previews alone. In a real update WM_CLOSE is swallowed, so the user cannot close the
    // splash while the script is running.
    bool closable = false;
    std::u16string title;

    static LRESULT CALLBACK staticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT windowProc(UINT message, WPARAM wParam, LPARAM lParam);
    bool create(const std::optional<RECT>& bounds, bool darkScheme, std::u16string splashTitle);
    // The step is kept even without a window, so calls that come after destroy do no harm. The
    // invalidation does not erase, since paint covers the whole client area from its buffer.
    void setStep(int step) {
        progress.setStep(step);
        if (window != nullptr) ::InvalidateRect(window, nullptr, FALSE);
    }
    // May be called more than once: the second call finds a null handle and returns. It runs when
    // the full window takes over, on a preview's close and again after the message loop.
    void destroy() {
        if (window == nullptr) return;
        ::KillTimer(window, 1);
        // The member is cleared before DestroyWindow, which sends messages synchronously.
        // staticWindowProc sees the null handle and passes them to the default procedure, so no
        // splash code runs on a window that is being torn down.
        HWND old = window;
        window = nullptr;
        ::DestroyWindow(old);
    }
    void paint(HDC dc);
};

// The main window and the whole state of one setup run. SetupViewState is the single source for
// what is shown: handlers change it and then call updateButtons, which sets the controls and
// invalidates the window, and paint reads it again. The script is driven through the run
// controller, whose records come back as posted messages and whose end is found by polling on
// timer 1. The object is passed to CreateWindowExW by address, so it must not move and must
// outlive the window.
struct SetupWindow {
    HWND window = nullptr;
    // Index i has control id i + 1, and onCommand and WM_DRAWITEM depend on that. Ids 1 and 2 are
    // also IDOK and IDCANCEL, so Enter and Esc handled by IsDialogMessageW can arrive as the first
    // two buttons.
    HWND buttons[4] = {};
    HWND progressBar = nullptr;
    HWND details = nullptr;
    HFONT font = nullptr;
    HBRUSH brushes[3] = {};  // error, ok, warning
    // Pixels per logical unit, which is DPI / 96: 1.5 at 144 DPI. Layout and painting work in
    // logical units and multiply by this when they reach pixels, so it must be updated before a
    // layout is made for a new DPI.
    double scale = 1.0;
    SetupViewState state;
    SetupModes modes;
    int selfTestId = 0;
    int previewId = -1;
    std::optional<UpdateHandoffRecord> handoff;
    UpdateSplash splash;
    // Set when the splash could not be created and the update went on in the full window; the
    // seamless self-test counts that as a failure.
    bool splashFailed = false;
    bool fullWindowShown = false;
    std::unique_ptr<SetupRunController> run;
    // Counts each time the install question is asked, whatever the answer. Update runs must ask
    // nothing, and the seamless self-tests require 0 here.
    int installConfirmations = 0;
    bool dpiCheckDone = false;
    int dpiCheckCount = 0;
    bool dpiGood = true;
    // In a self-test this records that the window would have closed itself at this point; the
    // window stays open so that the verdict can still examine it.
    bool autoCloseNoted = false;

    // The update hand-off: its record's key, its event, and the seamless run's bookkeeping.
    std::u16string handoffKeyPath = std::u16string(kHandoffKeyPath);
    // The event the asking program waits on. Null when it could not be opened, and then signalling
    // does nothing.
    HANDLE handoffEvent = nullptr;
    // Taken before the script starts, because afterwards it could no longer be told whether a tray
    // had been there to bring back.
    bool trayWasRunning = false;
    SeamlessRun seamlessRun;
    // True when a check stopped the run before it got going. writeFailureDiagnostic then leaves
    // out the exit code, since no script result belongs to this run.
    bool startGateFailed = false;
    bool splashGeometryCorrect = false;
    bool windowChecksPassed = false;

    static LRESULT CALLBACK staticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT windowProc(UINT message, WPARAM wParam, LPARAM lParam);
    SeamlessAccess seamlessAccess();
    void completeSeamless();
    void seamlessVerdict();
    int logicalWidth() const {
        RECT r{};
        ::GetClientRect(window, &r);
        return logicalLength(r.right, scale);
    }
    int logicalHeight() const {
        RECT r{};
        ::GetClientRect(window, &r);
        return logicalLength(r.bottom, scale);
    }
    ResultPanelLayout panel() const;
    void layoutControls();
    void updateButtons();
    void paint(HDC dc);
    void paintReady(PaintBuffer& b, int W, int H);
    void paintRunning(PaintBuffer& b, int W, int H);
    void paintResult(PaintBuffer& b, int W, int H);
    void startInstall();
    void launch(bool recovery);
    void failStart(std::u16string_view text, std::u16string_view code);
    // TrustUnknown is kept apart from Declined because it is reported as a failure, while Declined
    // leaves the window as it was with nothing started.
    enum class Confirmation { Declined, Confirmed, TrustUnknown };
    Confirmation confirmInstall();
    void restartNow();
    void copyDiagnostics();
    void onCommand(int id);
    void onInstallerTimer();
    void checkDpiLayouts();
    bool controlsInside(UINT dpi);
    void selfTestVerdict();
    void showFullWindow(SetupPhase phase);
    void deleteGdiObjects();
};

// Worked out afresh from the state and the client size on each call, and not cached.
// layoutControls and paintResult both call it, so the real controls and the painted panel use the
// same rectangles as long as each state change is followed by updateButtons.
ResultPanelLayout SetupWindow::panel() const {
    return layoutResultPanel(resultRows(state), logicalWidth(), logicalHeight(), state.detailsOpen,
                             hasExtraDetails(state), paintTextMetrics(), scale);
}

// Fits fonts, positions and the wrapped details text to the present size and scale. It runs after
// each state change, on WM_SIZE and on a DPI change, so it has to be repeatable and must not
// change the view state.
void SetupWindow::layoutControls() {
    HFONT next = createSetupFont(12.5 * scale, FW_NORMAL);
    for (HWND button : buttons) ::SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(next), TRUE);
    ::SendMessageW(details, WM_SETFONT, reinterpret_cast<WPARAM>(next), TRUE);
    ::SendMessageW(details, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
    // WM_SETFONT does not hand over ownership, and the controls go on using the old font until
    // they get the new one. Hence the order: create, set on every control, and only then delete
    // the old font. Deleting first would leave the controls drawing with a dead handle.
    if (font != nullptr) ::DeleteObject(font);
    font = next;
    const MainControlsLayout layout = layoutMainControls(logicalWidth(), logicalHeight(), panel());
    // Converts logical units to pixels, cutting off fractions: x = 28 at scale 1.25 gives 35, and
    // a width of 101 gives 126 and not 126.25.
    const auto place = [this](HWND control, const DipRect& r) {
        ::MoveWindow(control, static_cast<int>(r.x * scale), static_cast<int>(r.y * scale),
                     static_cast<int>(r.width * scale), static_cast<int>(r.height * scale), TRUE);
    };
    place(buttons[0], layout.button1);
    place(buttons[1], layout.button2);
    place(buttons[2], layout.button3);
    place(buttons[3], layout.button4);
    place(progressBar, layout.progressBar);
    place(details, layout.detailsBox);
    // IsWindowVisible also needs the parent to be visible, so nothing is wrapped while the main
    // window is hidden behind the splash.
    if (::IsWindowVisible(details)) {
        RECT box{};
        ::GetClientRect(details, &box);
        const int width = box.right - static_cast<int>(2 * scale);
        std::u16string text = detailsText(state);
        if (width > 0) {
            HDC dc = ::GetDC(details);
            HGDIOBJ old = ::SelectObject(dc, font);
            // Lines are measured with the very font the edit control draws with, in pixels. The
            // DirectWrite measure used for the painted texts could break lines elsewhere, and the
            // control would then wrap some of them a second time.
            const auto measure = [dc](std::u16string_view piece) {
                SIZE extent{};
                ::GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(piece.data()), static_cast<int>(piece.size()),
                                        &extent);
                return static_cast<double>(extent.cx);
            };
            std::u16string joined;
            for (const std::u16string& line : wrapLines(text, width, measure)) {
                // The edit control needs CR LF between lines. Turning the wrapped lines into real
                // ones also makes EM_GETLINECOUNT match what is seen, which the painted scroll
                // mark is computed from.
                if (!joined.empty()) joined += u"\r\n";
                joined += line;
            }
            ::SelectObject(dc, old);
            ::ReleaseDC(details, dc);
            text = std::move(joined);
        }
        ::SetWindowTextW(details, wide(text));
    }
    ::InvalidateRect(window, nullptr, TRUE);
}

// Brings every control in line with the state and is to be called after each change to it. The
// details box must be shown or hidden before layoutControls at the end, because the layout fills
// in the text only when the box is visible. The layout also invalidates the window, so callers
// need no repaint of their own.
void SetupWindow::updateButtons() {
    const MainButtonsView view = mainButtons(state);
    const ButtonView* views[4] = {&view.button1, &view.button2, &view.button3, &view.button4};
    for (int i = 0; i < 4; ++i) {
        // The third button keeps its caption: copyDiagnostics changes it for a moment and timer 5
        // puts it back. Setting it here would wipe out that feedback on the next progress record.
        if (i != 2) ::SetWindowTextW(buttons[i], wide(views[i]->caption));
        ::ShowWindow(buttons[i], views[i]->visible ? SW_SHOW : SW_HIDE);
        ::EnableWindow(buttons[i], views[i]->enabled);
    }
    ::SendMessageW(progressBar, PBM_SETPOS, static_cast<WPARAM>(state.step), 0);
    // About 30 frames a second while something moves. SetTimer with an id already in use replaces
    // that timer, and killing one that is not set does nothing, so both branches can be repeated.
    if (view.animating) {
        ::SetTimer(window, 7, 33, nullptr);
    } else {
        ::KillTimer(window, 7);
    }
    ::ShowWindow(details, view.detailsVisible ? SW_SHOW : SW_HIDE);
    layoutControls();
}

// Draws a screen 22 by 15 units, its stand, and a foot 12 units wide just under the stand. The
// position is the screen's top-left corner. With x0 = 37 the stand is at 48, the middle of the
// 40-unit tile that starts at 28; the splash uses 33 in a tile starting at 24 for the same effect.
void drawMonitorIcon(PaintBuffer& b, double x0, double y0, double stand) {
    const double s = b.scale();
    Gdiplus::Pen pen(Gdiplus::Color(255, 0xF5, 0xA6, 0x23), static_cast<float>(2 * s));
    pen.SetLineJoin(Gdiplus::LineJoinRound);
    pen.SetStartCap(Gdiplus::LineCapRound);
    pen.SetEndCap(Gdiplus::LineCapRound);
    // Direct GDI+ calls take pixels, unlike fillRoundedRect and queueText, which take logical
    // units together with the buffer's scale.
    const auto f = [s](double v) { return static_cast<float>(v * s); };
    b.graphics().DrawRectangle(&pen, f(x0), f(y0), f(22), f(15));
    b.graphics().DrawLine(&pen, f(x0 + 11), f(y0 + 15), f(x0 + 11), f(y0 + 15 + stand));
    b.graphics().DrawLine(&pen, f(x0 + 5), f(y0 + 15 + stand + 0.5), f(x0 + 17), f(y0 + 15 + stand + 0.5));
}

// Builds the complete frame off screen and copies it once, which avoids flicker. The header is
// common to every phase; the rest depends on the phase, and Completed and Failed share
// paintResult.
void SetupWindow::paint(HDC dc) {
    RECT client{};
    ::GetClientRect(window, &client);
    // A minimised window can have an empty client area, for which no buffer should be made.
    if (client.right <= 0 || client.bottom <= 0) return;
    PaintBuffer b(dc, client.right, client.bottom, scale, 0x0E1418);
    const int W = logicalLength(client.right, scale);
    const int H = logicalLength(client.bottom, scale);
    fillRoundedRect(b, 28, 20, 40, 40, 11, 0x141C21, 0x1F2B32, 1);
    drawMonitorIcon(b, 37, 29, 6);
    b.queueText(u"Zorvane", 80, 19, 220, 24, 17, 0xE9F1F3, TextBold | TextVerticalCenter | TextSingleLine);
    b.queueText(state.updateMode ? u"Host  1.0.0 · 업데이트" : u"Host  1.0.0 · 설치", 80, 43, 260, 18, 12, 0x8FA1A9,
                TextVerticalCenter | TextSingleLine);
    if (state.preview) {
        fillRoundedRect(b, W - 128, 28, 100, 24, 12, 0x282114, 0x5C461E, 1);
        b.queueText(u"화면 미리보기", W - 128, 28, 100, 24, 11.5, 0xFFD24A,
                    TextSemibold | TextCenter | TextVerticalCenter | TextSingleLine);
    }
    {
        Gdiplus::Pen pen(Gdiplus::Color(255, 0x1F, 0x2B, 0x32), static_cast<float>(scale));
        b.graphics().DrawLine(&pen, 0.0f, static_cast<float>(72 * scale), static_cast<float>(W * scale),
                              static_cast<float>(72 * scale));
    }
    if (state.phase == SetupPhase::Ready) {
        paintReady(b, W, H);
    } else if (state.phase == SetupPhase::Running) {
        paintRunning(b, W, H);
    } else {
        paintResult(b, W, H);
    }
    // Texts have only been queued up to here. They must be flushed after the last shape, or a card
    // would cover its own text, and before the blit, or they would be missing from the window.
    b.flushText();
    b.blit(dc, 0, 0);
}

void SetupWindow::paintReady(PaintBuffer& b, int W, int H) {
    // Short windows get tighter positions and smaller titles. The same test and the same title
    // values stand in paintRunning and paintResult, so that the heading does not jump when the
    // phase changes; alter them together.
    const bool compact = isShortWindow(H);
    const double titleY = compact ? 82 : 92;
    const double subY = compact ? 112 : 128;
    const double titleSize = compact ? 20 : 23;
    const int rowY = actionRowTop(H);
    b.queueText(u"이 VM에 Host 설치", 28, titleY, W - 56, 32, titleSize, 0xE9F1F3,
                TextBold | TextVerticalCenter | TextSingleLine);
    b.queueText(u"서비스와 가상 화면을 준비하고, 기존 등록은 그대로 둬요.", 28, subY, W - 56, 22, 13, 0x8FA1A9,
                TextVerticalCenter | TextSingleLine);
    const double cardTop = compact ? 146 : 174;
    const double cardH = compact ? 118 : 156;
    fillRoundedRect(b, 28, cardTop, W - 56, cardH, 14, 0x141C21, 0x1F2B32, 1);
    const char16_t* titles[] = {u"Windows 서비스", u"가상 모니터", u"서버 등록 정보"};
    const char16_t* detailTexts[] = {u"Windows 부팅 시 자동 시작", u"서명된 드라이버 · 기존 출력 보존",
                                     u"업데이트 시 기존 등록 유지"};
    for (int i = 0; i < 3; ++i) {
        // Normal rows start at 187, 233 and 279, and the last one ends at 315 inside a card that
        // ends at 330. Compact rows start at 154, 189 and 224 and end at 260, with the card ending
        // at 264. A fourth row would need a taller card.
        const double y = cardTop + (compact ? 8 : 13) + i * (compact ? 35 : 46);
        fillRoundedRect(b, 46, y + 2, 30, 30, 9, 0x282114, 0x5C461E, 1);
        b.queueText(std::u16string(1, static_cast<char16_t>(u'1' + i)), 46, y + 2, 30, 30, 12.5, 0xF5A623,
                    TextBold | TextCenter | TextVerticalCenter | TextSingleLine);
        b.queueText(titles[i], 90, y, W - 136, 19, 13.5, 0xE9F1F3, TextSemibold | TextVerticalCenter | TextSingleLine);
        b.queueText(detailTexts[i], 90, y + 19, W - 136, 17, 12, 0x8FA1A9, TextVerticalCenter | TextSingleLine);
    }
    // Two lines of 18 units fit the height of 36. Without the single-line flag the sentence may
    // wrap in a narrow window.
    b.queueText(u"서버 연결과 가상 화면은 설치 후 설정 앱에서 확인해요.", 30, cardTop + cardH + 12, W - 56, 36, 12,
                0x8FA1A9, 0, 18);
    b.queueText(u"관리자 권한 필요 · 자동 재시작 없음", 28, rowY + 9, W - 270, 20, 11.5, 0x5E6A73,
                TextVerticalCenter | TextSingleLine);
}

// Shows the six stages as a column of markers, the current status text under the card, and the
// progress bar above the action row. Stages before state.step are done, the one equal to it is
// running and later ones are waiting, so at step 6 all of them are done and none is marked as
// running.
void SetupWindow::paintRunning(PaintBuffer& b, int W, int H) {
    const bool compact = isShortWindow(H);
    const double titleY = compact ? 82 : 92;
    const double subY = compact ? 112 : 128;
    const double titleSize = compact ? 20 : 23;
    const int rowY = actionRowTop(H);
    b.queueText(state.updateMode ? u"업데이트하고 있어요" : u"설치하고 있어요", 28, titleY, W - 56, 32, titleSize,
                0xE9F1F3, TextBold | TextVerticalCenter | TextSingleLine);
    b.queueText(state.updateMode ? u"끝나면 Host 설정이 다시 열려요." : u"끝날 때까지 이 창을 열어 두세요.", 28, subY,
                W - 56, 22, 13, 0x8FA1A9, TextVerticalCenter | TextSingleLine);
    std::u16string status = condenseMessage(state.statusText);
    if (status.empty()) status = u"설치를 준비하고 있어요";
    // The condensed status is passed in because its line count changes the layout. Measuring and
    // drawing must use the same string, or the text would not fit the space kept for it.
    const RunningViewLayout layout = layoutRunningView(W, H, status, paintTextMetrics(), scale);
    fillRoundedRect(b, 28, layout.cardTop, W - 56, layout.cardHeight, 14, 0x141C21, 0x1F2B32, 1);
    const double rowH = layout.rowHeight;
    const double half = rowH / 2;
    const double r = layout.markerRadius;
    const auto f = [this](double v) { return static_cast<float>(v * scale); };
    for (int i = 0; i < 6; ++i) {
        const double top = layout.cardTop + 7 + i * rowH;
        const double cy = top + half;
        // Six markers have five links. Each runs from 2 units below its own marker to 2 units
        // above the next, and takes the finished colour once the stage above it is done.
        if (i < 5) {
            Gdiplus::Pen pen(i < state.step ? Gdiplus::Color(255, 0x2E, 0x60, 0x4A) : Gdiplus::Color(255, 0x1F, 0x2B, 0x32),
                             f(1.5));
            b.graphics().DrawLine(&pen, f(52), f(cy + r + 2), f(52), f(cy + rowH - r - 2));
        }
        if (i < state.step) {
            drawStatusBadge(b, 52 - r, cy - r, 2 * r, 0);
        } else if (i == state.step) {
            Gdiplus::Pen ring(Gdiplus::Color(255, 0x5C, 0x46, 0x1E), f(2));
            b.graphics().DrawEllipse(&ring, f(52 - r + 1), f(cy - r + 1), f(2 * r - 2), f(2 * r - 2));
            Gdiplus::Pen arc(Gdiplus::Color(255, 0xF5, 0xA6, 0x23), f(2));
            arc.SetStartCap(Gdiplus::LineCapRound);
            arc.SetEndCap(Gdiplus::LineCapRound);
            // The arc starts at spinPhase of a full turn and covers 110 degrees, clockwise from
            // the three o'clock position: a phase of 0.25 starts it at 90 degrees, at the bottom.
            // Timer 7 moves the phase on.
            b.graphics().DrawArc(&arc, f(52 - r + 1), f(cy - r + 1), f(2 * r - 2), f(2 * r - 2),
                                 static_cast<float>(state.spinPhase * 360), 110.0f);
        } else {
            Gdiplus::Pen ring(Gdiplus::Color(255, 0x1F, 0x2B, 0x32), f(1.5));
            b.graphics().DrawEllipse(&ring, f(52 - r + 1), f(cy - r + 1), f(2 * r - 2), f(2 * r - 2));
            b.queueText(std::u16string(1, static_cast<char16_t>(u'1' + i)), 52 - r, cy - r, 2 * r, 2 * r, 1.05 * r,
                        0x5E6A73, TextSemibold | TextCenter | TextVerticalCenter | TextSingleLine);
        }
        const std::uint32_t colour = i < state.step ? 0x8FA1A9 : i == state.step ? 0xE9F1F3 : 0x5E6A73;
        const std::uint32_t flags = (i == state.step ? TextSemibold : 0) | TextVerticalCenter | TextSingleLine;
        b.queueText(std::u16string(kStageNames[i]), 66 + r, top, W - 96 - r, rowH, compact ? 12 : 13, colour, flags);
    }
    const double statusY = layout.statusY;
    // The warning colour applies only while the status line still shows the warning itself. When a
    // later message replaces the text, the normal colour returns even though the attention flag
    // stays set.
    const std::uint32_t statusColour =
        state.attention && state.statusText == state.attentionText ? 0xFFD24A : 0x8FA1A9;
    b.queueText(status, 28, statusY, W - 120, layout.statusLines * 18, 12.5, statusColour,
                compact ? (TextVerticalCenter | TextSingleLine) : 0, 18);
    // The clamp keeps the figure a single digit from 0 to 6, since the character is made by adding
    // to '0'.
    b.queueText(std::u16string(1, static_cast<char16_t>(u'0' + std::clamp(state.step, 0, 6))) + u" / 6", W - 84,
                statusY, 56, 18, 12, 0x5E6A73, TextRight | TextVerticalCenter | TextSingleLine);
    fillRoundedRect(b, 28, rowY - 22, W - 56, 6, 3, 0x1F2B32);
    const double fw = progressFillWidth(W - 56, state.shownProgress);
    // An empty fill is skipped, so that no rounded stub shows at zero progress.
    if (fw > 0) fillRoundedRect(b, 28, rowY - 22, fw, 6, 3, 0xF5A623);
}

// Has three forms. With no result rows it centres a large badge and message. With rows and the
// details box open, the box covers the panel and only its scroll mark is painted. Otherwise the
// rows are listed inside the panel.
void SetupWindow::paintResult(PaintBuffer& b, int W, int H) {
    const bool compact = isShortWindow(H);
    const double titleY = compact ? 82 : 92;
    const double subY = compact ? 112 : 128;
    const double titleSize = compact ? 20 : 23;
    const int rowY = actionRowTop(H);
    const ResultPanelLayout p = panel();
    const ResultHeading heading = resultHeading(state, p.rows);
    const bool cleanCompletion = state.phase == SetupPhase::Completed && !state.restartRequired;
    if (p.rows.empty()) {
        // Height of the centred block: the subtitle ends at 116 + 22 = 138, and the extra line
        // shown after a completion without a restart needs the rest. The block is centred between
        // 80 and the action row: with rowY = 400 and a height of 138, y0 is 87 + 80 = 167. The max
        // keeps it below the header in a small window.
        const double k = cleanCompletion ? 166 : 138;
        const double y0 = std::max((rowY - 8 - 80 - k) / 2, 0.0) + 80;
        drawStatusBadge(b, W / 2.0 - 28, y0, 56, heading.kind);
        b.queueText(heading.title, 28, y0 + 76, W - 56, 32, compact ? 21 : 24, 0xE9F1F3,
                    TextBold | TextCenter | TextVerticalCenter | TextSingleLine);
        b.queueText(heading.subtitle, 28, y0 + 116, W - 56, 22, 13.5, 0x8FA1A9,
                    TextCenter | TextVerticalCenter | TextSingleLine);
        if (cleanCompletion) {
            b.queueText(u"Windows를 다시 시작하지 않아도 돼요.", 28, y0 + 144, W - 56, 20, 12, 0x5E6A73,
                        TextCenter | TextVerticalCenter | TextSingleLine);
        }
        return;
    }
    drawStatusBadge(b, 28, titleY + 2, 28, heading.kind);
    b.queueText(heading.title, 66, titleY, W - 94, 32, titleSize, 0xE9F1F3, TextBold | TextVerticalCenter | TextSingleLine);
    b.queueText(heading.subtitle, 28, subY + 4, W - 56, 22, 13, heading.emphasised ? 0xFFD24A : 0x8FA1A9,
                TextVerticalCenter | TextSingleLine);
    bool anyError = false, anyWarning = false;
    for (const ResultRow& row : p.rows) {
        // Kind 2 is an error and 1 a warning. The panel's border takes the most serious kind among
        // the rows, and the green one when neither occurs.
        anyError |= row.kind == 2;
        anyWarning |= row.kind == 1;
    }
    fillRoundedRect(b, 28, p.panelTop, W - 56, p.panelHeight, 14, resultTint(p.rows),
                    anyError ? 0x602E2F : anyWarning ? 0x5C461E : 0x2E604A, 1);
    // The edit control is created without a scroll bar of its own, so the parent draws a thin one
    // beside it. That is why scrolling in the box has to invalidate this window.
    if (::IsWindowVisible(details)) {
        const int lineCount = static_cast<int>(::SendMessageW(details, EM_GETLINECOUNT, 0, 0));
        const int first = static_cast<int>(::SendMessageW(details, EM_GETFIRSTVISIBLELINE, 0, 0));
        RECT box{};
        ::GetWindowRect(details, &box);
        ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&box), 2);
        HDC dc = ::GetDC(details);
        // The line height must come from the font the control uses; a new DC starts with the
        // system font.
        HGDIOBJ old = ::SelectObject(dc, font);
        TEXTMETRICW metrics{};
        ::GetTextMetricsW(dc, &metrics);
        ::SelectObject(dc, old);
        ::ReleaseDC(details, dc);
        const int boxHeight = box.bottom - box.top;
        const int lineHeight = std::max<int>(metrics.tmHeight, 1);
        // Whole lines that fit, and at least one, so that the divisions below have sensible values
        // even for a tiny box.
        const int visible = std::max(1, boxHeight / lineHeight);
        if (lineCount > visible) {
            const double top = box.top / scale;
            const double height = boxHeight / scale;
            fillRoundedRect(b, W - 41, top, 3, height, 1.5, 0x1F2B32);
            const double th = std::max(visible * height / lineCount, 18.0);
            const double at = std::clamp(static_cast<double>(first) / std::max(lineCount - visible, 1), 0.0, 1.0);
            fillRoundedRect(b, W - 41, top + (height - th) * at, 3, th, 1.5, 0x8FA1A9);
        }
        return;
    }
    double y = p.panelTop + 16;
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        const int titleLines = p.titleLines[i];
        // A row starts only if its title fits above the panel's end, less the room for the toggle
        // button. For a panel at 170 with height 200 and a toggle the limit is 325: a two-line
        // title at 290 would end at 332, so the list stops there. The 1 added allows for rounding.
        if (y + titleLines * 21 > p.panelTop + p.panelHeight - (p.hasToggle ? 46 : 8) + 1) break;
        drawStatusBadge(b, 46, y + 2, 17, p.rows[i].kind);
        b.queueText(p.rows[i].title, 74, y, W - 120, titleLines * 21, 13.5, 0xE9F1F3, TextSemibold, 21);
        y += titleLines * 21;
        if (p.detailLines[i] > 0) {
            y += 2;
            b.queueText(p.rows[i].detail, 74, y, W - 120, p.detailLines[i] * 19, 12.5, 0x8FA1A9, 0, 19);
            y += p.detailLines[i] * 19;
        }
        y += p.rowGap;
    }
}

// The common end for a run that could not begin. In a seamless update nobody is looking at this
// window, so the short code goes into the hand-off result and completeSeamless decides what to
// show. In the other modes the text appears as a failed result in this window. The caller has to
// return straight after.
void SetupWindow::failStart(std::u16string_view text, std::u16string_view code) {
    state.statusText = std::u16string(text);
    state.exitCode = 1;
    if (state.seamless) {
        state.failed = true;
        seamlessRun.failureCode = std::u16string(code);
        startGateFailed = true;
        completeSeamless();
        return;
    }
    state.phase = SetupPhase::Failed;
    updateButtons();
}

// Asks up to two questions: whether to install, and then whether to trust the driver's
// certificate. The second is skipped when no driver package came along or its certificate is
// trusted already. Both must be accepted before anything is started.
SetupWindow::Confirmation SetupWindow::confirmInstall() {
    ++installConfirmations;
    ConfirmationRequest request;
    request.title = u"설치 내용 확인";
    request.heading = u"이 VM에 Zorvane Host를 설치할까요?";
    request.body =
        u"Host 서비스를 설치하거나 업데이트하고 기존 가상 화면을 확인해요. 드라이버는 필요할 때만 설치해요.\n열려 있는 "
        u"Zorvane 설정 창·트레이·Host는 닫고 진행해요.\n원격 연결이 끊길 수 있으니 작업을 저장하세요. 기존 VM 등록은 "
        u"그대로예요.";
    request.note = state.preview ? u"화면 미리보기예요. 실제로 설치하지 않아요." : u"Windows를 자동으로 재시작하지 않아요.";
    request.confirmCaption = u"설치";
    if (!runConfirmation(window, request)) return Confirmation::Declined;
    if (!state.driverPackagePresent || isDriverCertificateTrusted()) return Confirmation::Confirmed;
    // The user is shown the certificate they are asked to trust; a build without its pinned
    // thumbprint has nothing to show and cannot install the driver.
    const std::optional<CertificateThumbprint> thumbprint = shippedDriverCertificateThumbprint();
    if (!thumbprint) return Confirmation::TrustUnknown;
    std::u16string hex;
    for (const std::uint8_t byte : *thumbprint) {
        // Upper-case hexadecimal, high half first: byte 0x3F becomes "3F". The thumbprint comes
        // from the same source as the pinned value, so the user sees what would be registered.
        hex += u"0123456789ABCDEF"[byte >> 4];
        hex += u"0123456789ABCDEF"[byte & 15];
    }
    ConfirmationRequest trust;
    trust.title = u"가상 모니터 드라이버 서명";
    trust.heading = u"가상 모니터 드라이버의 서명을 신뢰할까요?";
    trust.body =
        u"Zorvane 자체 드라이버에는 Windows 서명이 없어서, 가상 모니터 장치만 오픈소스 Corvellan(Larkspur 계열)의 서명된 "
        u"원본 드라이버를 그대로 써요. Host 서비스와 스트리밍 엔진은 Zorvane 것이에요.";
    trust.note = u"동의하지 않으면 기존 Host를 바꾸지 않아요. 새 인증서 발급이나 외부 인증 신청은 하지 않아요.";
    trust.confirmCaption = u"신뢰하고 설치";
    trust.items = {{u"서명자", u"Larkspur Virtual Display Release Signing", false},
                   {u"지문", hex, true},
                   {u"등록 위치", u"이 컴퓨터의 Root · TrustedPublisher 저장소", false}};
    return runConfirmation(window, trust) ? Confirmation::Confirmed : Confirmation::Declined;
}

void SetupWindow::launch(bool recovery) {
    const SetupRunController::Launch result = run->launch(recovery);
    if (result == SetupRunController::Launch::Started) {
        // The buttons are brought up to date first; then timer 1 checks ten times a second whether
        // the script has ended.
        updateButtons();
        ::SetTimer(window, 1, 100, nullptr);
        return;
    }
    // Launch failures are told apart for the seamless result: NotStarted means the script process
    // did not come up, and the remaining failures are reported as the progress channel's.
    if (!recovery) {
        failStart(SetupRunController::launchFailureText(result),
                  result == SetupRunController::Launch::NotStarted ? u"installer_start_failed" : u"progress_channel_failed");
    }
}

// The one way into a run, from the button, the automatic start of an update and the self-test. The
// order is: refuse a second start, ask the user, clear what an earlier run left, check what the
// script needs, launch. The checks come after the reset because failStart writes its result into
// the fresh state.
void SetupWindow::startInstall() {
    static constexpr std::u16string_view kCertificateText =
        u"이 Windows가 가상 화면 드라이버 서명을 아직 신뢰하지 않아요.\r\n설치 EXE를 직접 실행해 서명을 확인한 뒤 설치하세요. "
        u"기존 Host는 그대로 유지했어요.";
    // A repeated command while a script is running must not start a second one.
    if (state.phase == SetupPhase::Running && !state.selfTest) return;
    if (state.preview) {
        ::DestroyWindow(window);
        return;
    }
    // An update or a self-test runs without questions, so in update mode the certificate must be
    // trusted beforehand; that is checked further down.
    if (!state.selfTest && !state.updateMode) {
        const Confirmation answer = confirmInstall();
        if (answer == Confirmation::Declined) return;
        if (answer == Confirmation::TrustUnknown) {
            failStart(kCertificateText, u"certificate_trust_required");
            return;
        }
    }
    // The reader is stopped before the state is cleared, so that an earlier run cannot go on
    // delivering records into the new one.
    run->stopReader();
    run->diagnostic = FailureDiagnostic{};
    resetForRun(state, false);
    state.phase = SetupPhase::Ready;
    autoCloseNoted = false;
    if (!state.selfTest) {
        const SetupSystemAccess system = platformSetupSystemAccess();
        if (!scriptIsPresent(system, runningProgramFolder() / "Install.ps1")) {
            failStart(u"설치 파일이 없어요. 설치 EXE를 다시 내려받아 실행하세요.", u"installer_missing");
            return;
        }
        if (state.updateMode) {
            // Stays empty when the folder cannot be found. The version comparison is then skipped
            // and the update goes ahead, because there is nothing to compare with.
            std::filesystem::path programFiles;
            try {
                programFiles = programFilesDirectory();
            } catch (...) {
                // No Program Files folder: no installed host to compare with.
            }
            if (!programFiles.empty() && installedHostIsNewer(system, programFiles)) {
                failStart(u"설치된 Zorvane Host보다 낮은 버전이라 자동 업데이트하지 않았어요.\r\n이전 버전이 필요하면 설치 "
                          u"EXE를 직접 실행하세요. 기존 Host는 그대로 유지했어요.",
                          u"update_not_newer");
                return;
            }
            // There is no one to ask in this mode, so missing trust ends the update and leaves the
            // installed host untouched. The blocker code marks this as a reason the user can
            // settle by running the setup program by hand.
            if (state.driverPackagePresent && !isDriverCertificateTrusted()) {
                state.blockerCode = u"certificate_trust_required";
                failStart(kCertificateText, u"certificate_trust_required");
                return;
            }
        }
    }
    launch(false);
}

ConfirmationRequest restartConfirmationRequest() {
    ConfirmationRequest request;
    request.title = u"Windows 재시작 확인";
    request.heading = u"이 Windows를 지금 재시작할까요?";
    request.body =
        u"열려 있는 파일과 작업을 먼저 저장하세요. 이 Windows의 사용자와 원격 연결이 모두 끊겨요.\n프로그램을 강제로 "
        u"종료하지 않아요. 저장하지 않은 작업이 있으면 Windows가 재시작을 보류하거나 취소할 수 있어요.";
    request.note = u"작업을 저장한 뒤 선택하세요. 취소하면 재시작하지 않아요.";
    request.confirmCaption = u"저장 완료 · 지금 재시작";
    // Cancel is the default, so an absent-minded Enter does not restart the machine.
    request.cancelIsDefault = true;
    return request;
}

void SetupWindow::restartNow() {
    if (!isRestartPrompt(state)) return;
    // The lock is set and shown before any question: a modal window keeps dispatching messages,
    // and a second restart command could otherwise come in while the first is still being
    // answered.
    state.restartInProgress = true;
    updateButtons();
    if (state.preview) {
        runConfirmation(window, restartConfirmationRequest());
        state.restartInProgress = false;
        updateButtons();
        return;
    }
    if (state.selfTest) {
        // Nothing is asked and Windows is not called; the buttons must have been locked.
        if (::IsWindowEnabled(buttons[0]) || ::IsWindowEnabled(buttons[1])) state.exitCode = 1;
        // A made-up outcome goes through the same applyRestartOutcome as a real one, so the state
        // after a restart request can be checked while Windows stays up.
        applyRestartOutcome(state, RestartOutcome{4, 0, 0});
        updateButtons();
        return;
    }
    RestartOutcome outcome;
    {
        // A fresh token per attempt, restored and closed when the actions go.
        const std::unique_ptr<RestartActions> actions =
            makeWindowsRestartActions([this] { return runConfirmation(window, restartConfirmationRequest()); });
        // The confirmation is passed in as a callback, so the sequence itself decides when to ask.
        // The block ends before the outcome is applied: the privileges are restored by then, and
        // the interface changes only afterwards.
        outcome = runRestartSequence(true, *actions);
    }
    applyRestartOutcome(state, outcome);
    updateButtons();
}

// Puts the diagnostics on the clipboard as Unicode text and reports success or failure in the
// button's caption for 2.5 seconds.
void SetupWindow::copyDiagnostics() {
    const std::u16string text = copiedDiagnosticsText(state);
    // Also records who owns the memory. Once SetClipboardData succeeds the block belongs to the
    // system and must not be freed here; in each other case it is still ours and is freed below.
    bool copied = false;
    // The clipboard needs movable global memory, and the text must end in a null, hence the one
    // extra character in both the size and the copy.
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
    if (memory != nullptr) {
        if (void* data = ::GlobalLock(memory)) {
            std::memcpy(data, text.c_str(), (text.size() + 1) * sizeof(char16_t));
            ::GlobalUnlock(memory);
            if (::OpenClipboard(window)) {
                if (::EmptyClipboard() && ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr) copied = true;
                ::CloseClipboard();
            }
        }
        if (!copied) ::GlobalFree(memory);
    }
    ::SetWindowTextW(buttons[2], copied ? L"복사됨" : L"다시 복사");
    ::SetTimer(window, 5, 2500, nullptr);
}

// Button clicks, Enter and Esc, and the self-tests all come through here. What an id means depends
// on the state: commandAction may turn the same button into close, restart or start, so a new
// meaning belongs there and not in this switch.
void SetupWindow::onCommand(int id) {
    switch (commandAction(state, id)) {
        case CommandAction::Close:
            ::DestroyWindow(window);
            break;
        case CommandAction::RestartNow:
            restartNow();
            break;
        case CommandAction::LeaveUpdateMode:
            leaveUpdateMode(state);
            ::SetWindowTextW(window, L"Zorvane Host 설치");
            updateButtons();
            break;
        case CommandAction::StartInstall:
            startInstall();
            break;
        case CommandAction::CopyDiagnostics:
            copyDiagnostics();
            break;
        case CommandAction::ToggleDetails:
            // updateButtons shows or hides the box and lays the panel out anew. The focus then
            // goes back to the toggle, so a keyboard user can open and close it again with the
            // same key.
            state.detailsOpen = !state.detailsOpen;
            updateButtons();
            ::SetFocus(buttons[3]);
            break;
        case CommandAction::None:
            break;
    }
}

// Runs on timer 1 until the controller reports an end. The order matters: the buttons are updated,
// a seamless run is completed, the tray is brought back, and only then may the window close
// itself.
void SetupWindow::onInstallerTimer() {
    const std::optional<InstallerEndAction> end = run->poll(::GetTickCount64());
    if (!end) return;
    ::KillTimer(window, 1);
    updateButtons();
    if (state.seamless) {
        completeSeamless();
        // After a real seamless run the window is either destroyed or shown with its result, so
        // nothing more may follow. A self-test goes on to timer 3 for its verdict.
        if (!state.selfTest) return;
    }
    if (state.updateMode && state.phase == SetupPhase::Completed && !state.selfTest) {
        relaunchTray(platformTrayRelaunchAccess(), trayWasRunning, std::string(kProductVersion));
    }
    // A plain update closes by itself only when there is nothing to tell: a warning or a needed
    // restart keeps the window open.
    if (state.updateMode && state.phase == SetupPhase::Completed && !state.attention && !state.restartRequired) {
        if (state.selfTest) {
            autoCloseNoted = true;
        } else {
            ::DestroyWindow(window);
            return;
        }
    }
    if (state.selfTest) {
        // Self-tests 3 and 4 repeat the DPI check on the result view, besides the one made while
        // running. That is why selfTestVerdict expects 10 passes from them and 5 from the others.
        if ((selfTestId == 3 || selfTestId == 4) && state.phase == SetupPhase::Completed) checkDpiLayouts();
        ::SetTimer(window, 3, 200, nullptr);
    }
}

// Bundles what the seamless logic needs from the outside: registry, event, processes and the
// diagnostic file. Most of the callbacks capture this, so the bundle must not outlive the window
// object; callers make a new one for each use.
SeamlessAccess SetupWindow::seamlessAccess() {
    SeamlessAccess access;
    access.writeStatus = [this](std::string_view outcome, std::string_view code, std::uint32_t stage, bool attention,
                                bool restart) {
        writeHandoffStatus(platformHandoffRegistry(), handoffKeyPath + u"\\HostSettings", outcome, code, stage, attention,
                           restart);
    };
    access.setEvent = [this] {
        if (handoffEvent != nullptr) ::SetEvent(handoffEvent);
    };
    access.askingProgramRunning = [this] {
        // The self-test has no real asking program. Case 9 pretends that it is still running,
        // which lets a blocked update end without launching anything.
        if (state.selfTest) return modes.seamlessCase == 9;
        return handoff && isHandoffProcessRunning(handoff->processId);
    };
    access.launchSettings = [](const std::string& version) {
        const std::optional<InstalledProgram> settings = findInstalledProgram(version);
        return settings && launchInstalledProgram(*settings);
    };
    access.relaunchTray = [this](const std::string& version) {
        relaunchTray(platformTrayRelaunchAccess(), trayWasRunning, version);
    };
    access.writeFailureDiagnostic = [this](int step) {
        const SetupSystemAccess system = platformSetupSystemAccess();
        const std::string name = installerFileName(kProductVersion);
        const std::optional<std::filesystem::path> folder =
            parentIsStagedInstaller(system, std::u16string(name.begin(), name.end()), stagingRootDirectory());
        // The diagnostic is written only when the parent process is an installer from the staging
        // folder; otherwise there is no folder to leave it in.
        if (!folder) return;
        std::optional<std::uint32_t> exitCode;
        // The exit code is passed on only when it says something about this run: not after a start
        // that was stopped early, and not when the stored value is still 259.
        if (!startGateFailed && state.installerExitCode != 259) exitCode = state.installerExitCode;
        writeFailureDiagnostic(system, *folder, run->diagnostic, step, exitCode);
    };
    return access;
}

// Finishes the hand-off and acts on the result. A finished update closes without the main window
// ever appearing; the other two ends bring it up with the outcome. The self-test keeps the window,
// because seamlessVerdict still reads from it.
void SetupWindow::completeSeamless() {
    switch (completeSeamlessUpdate(seamlessRun, state, seamlessAccess())) {
        case SeamlessEnd::Finished:
            if (!state.selfTest) ::DestroyWindow(window);
            break;
        case SeamlessEnd::ShowCompleted:
            showFullWindow(SetupPhase::Completed);
            break;
        case SeamlessEnd::ShowFailed:
            showFullWindow(SetupPhase::Failed);
            break;
    }
}

// The window's half of the seamless self-test, on timer 3: what the settings program would find
// and what the window shows, then the window closes as the user would close it.
void SetupWindow::seamlessVerdict() {
    const int c = modes.seamlessCase;
    const bool mainVisible = ::IsWindowVisible(window) != FALSE;
    // Every case starts from the same condition: a seamless update may not have asked the user
    // anything.
    bool checks = installConfirmations == 0;
    switch (c) {
        case 7:
            // Case 7 is the smooth update: the asking program was signalled no later than stage 5,
            // the result is completed without a restart, and the main window stayed hidden.
            checks = checks && seamlessRun.readySignalled && seamlessRun.readyStage <= 5 &&
                     seamlessRun.outcome == "completed" && seamlessRun.code == "-" && !seamlessRun.statusRestart &&
                     state.step == 6 && !mainVisible;
            break;
        case 8:
            checks = checks && seamlessRun.readySignalled && seamlessRun.outcome == "failed" &&
                     seamlessRun.code == "install_failed" && seamlessRun.stage == 3 && !mainVisible;
            break;
        case 9:
            checks = checks && !seamlessRun.readySignalled && seamlessRun.outcome == "blocked" &&
                     seamlessRun.code == "driver_install_required" && seamlessRun.stage == 0 && !mainVisible;
            break;
        case 10:
            // Case 10 completes but needs a restart, so the full window is visible, offers the
            // restart and has replaced the splash. The launch list must still be empty: with
            // launchOnClose set, the settings program starts in WM_DESTROY, and runSetupWindow
            // checks that launch after the loop.
            checks = checks && seamlessRun.readySignalled && seamlessRun.outcome == "completed" &&
                     seamlessRun.statusRestart && state.phase == SetupPhase::Completed && state.exitCode == 0 &&
                     !state.failed && state.step == 6 && state.restartRequired && !state.restartRequested &&
                     !state.restartInProgress && !state.privilegeRestoreFailed && mainVisible &&
                     ::IsWindowVisible(buttons[1]) && seamlessRun.launchOnClose && seamlessRun.launches.empty() &&
                     splash.window == nullptr;
            break;
        default:
            checks = false;
            break;
    }
    // Run before the results are combined, so its lines are printed even when the window checks
    // have failed already.
    const bool decisions =
        runDecisionSuite([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); });
    std::printf("seamlessChecks=%d decisions=%d\n", checks, decisions);
    std::fflush(stdout);
    windowChecksPassed = checks && decisions;
    // In case 10 the visible window is closed through the cancel button's command, as a user would
    // do it. The others have no visible window and are destroyed directly.
    if (c == 10) {
        onCommand(2);
    } else {
        ::DestroyWindow(window);
    }
}

// Checks all six controls, hidden ones included, since layoutControls places those as well.
// Offenders are printed with their rectangle, and the loop goes on so that one run lists all of
// them.
bool SetupWindow::controlsInside(UINT dpi) {
    RECT client{};
    ::GetClientRect(window, &client);
    bool inside = true;
    HWND controls[] = {buttons[0], buttons[1], buttons[2], buttons[3], progressBar, details};
    for (HWND control : controls) {
        RECT r{};
        ::GetWindowRect(control, &r);
        ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        if (r.left < 0 || r.top < 0 || r.right > client.right || r.bottom > client.bottom) {
            inside = false;
            std::printf("dpi=%u control=%d rect=%ld,%ld,%ld,%ld client=%ld,%ld\n", dpi, ::GetDlgCtrlID(control), r.left,
                        r.top, r.right, r.bottom, client.right, client.bottom);
        }
    }
    return inside;
}

void SetupWindow::checkDpiLayouts() {
    // Set at the start. The flag is handed to takeRecord with each record, so that the check in
    // the middle of a run is not asked for again.
    dpiCheckDone = true;
    const int step = state.step;
    const auto pass = [&](UINT dpi, int width, int height) {
        // The size is given at 96 DPI and scaled: 560 at 144 DPI becomes 840. Sending
        // WM_DPICHANGED goes through the same handler as a real change of monitor, and because
        // SendMessageW is synchronous the new layout is in place for the checks that follow.
        const RECT r = windowRectForClient(window, ::MulDiv(width, static_cast<int>(dpi), 96),
                                           ::MulDiv(height, static_cast<int>(dpi), 96), dpi);
        ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r));
        if (!controlsInside(dpi)) dpiGood = false;
        // A change of layout must not disturb the run: neither the step nor the progress bar's
        // position may move.
        if (state.step != step || ::SendMessageW(progressBar, PBM_GETPOS, 0, 0) != step) dpiGood = false;
        ++dpiCheckCount;
    };
    // The window's real DPI, which the sent messages do not change, so it can be used afterwards
    // to restore size and scale.
    const UINT realDpi = ::GetDpiForWindow(window);
    for (UINT dpi : {96u, 120u, 144u, 192u}) pass(dpi, 560, 470);
    // The fifth pass uses a small window, to cover the compact layout. The height test after it
    // makes sure the window really became short; otherwise the pass would have proved nothing new.
    pass(192, 480, 380);
    if (logicalHeight() >= 430) dpiGood = false;
    const RECT back = windowRectForClient(window, ::MulDiv(560, static_cast<int>(realDpi), 96),
                                          ::MulDiv(470, static_cast<int>(realDpi), 96), realDpi);
    ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(realDpi, realDpi), reinterpret_cast<LPARAM>(&back));
}

// Examines the finished run and the controls, then closes the window. After the first assignment
// the checks only ever set the exit code to 1, so a later success cannot hide an earlier failure.
void SetupWindow::selfTestVerdict() {
    // Every step runs; a failed one only sets the exit code.
    const bool expected = selfTestExpectationHolds(selfTestId, state, {autoCloseNoted, installConfirmations});
    // A failure the fixture asked for is what the self-test expects: only self-test 1 keeps the
    // exit code its run left.
    if (selfTestId == 1) {
        if (!expected) state.exitCode = 1;
    } else {
        state.exitCode = expected ? 0 : 1;
    }
    if (selfTestId == 11) {
        std::printf("interrupted=1 recoveryRuns=%d stoppedStep=%d interruptedResult=%d\n", state.recoveryTried,
                    state.step + 1, expected ? 0 : 1);
    }
    const bool diagnosticFormat = checkDiagnosticsFormat();
    const bool restartFlow = restartSequenceSelfCheck();
    const int expectedChecks = selfTestId == 3 || selfTestId == 4 ? 10 : 5;
    if (dpiCheckCount != expectedChecks || !dpiGood || !diagnosticFormat || !restartFlow) state.exitCode = 1;
    // The copy button must be visible exactly when there are result rows to copy, so both a
    // missing and a surplus button count as errors.
    if ((::IsWindowVisible(buttons[2]) != FALSE) != hasResultRows(state)) state.exitCode = 1;
    // The details box starts closed, but it must be a tab stop for when it is opened, or the
    // keyboard could not reach it to scroll.
    if (::IsWindowVisible(details) || !(::GetWindowLongPtrW(details, GWL_STYLE) & WS_TABSTOP)) state.exitCode = 1;
    if ((selfTestId == 2 || selfTestId == 3 || selfTestId == 11) && resultRows(state).empty()) state.exitCode = 1;
    if (state.phase == SetupPhase::Failed || (state.phase == SetupPhase::Completed && !completionRows(state).empty())) {
        ::SetFocus(buttons[2]);
        if (::GetFocus() != buttons[2]) state.exitCode = 1;
    }
    if (hasExtraDetails(state)) {
        if (!::IsWindowVisible(buttons[3]) || state.detailsOpen) state.exitCode = 1;
        // Opens the details and, further down, closes them again with the same command. Open, the
        // box must hold the full body text with the focus on the toggle; closed, the text must be
        // the shorter one again.
        onCommand(4);
        if (!::IsWindowVisible(details) || detailsText(state) != bodyText(state) || ::GetFocus() != buttons[3])
            state.exitCode = 1;
        onCommand(4);
        if (::IsWindowVisible(details) || detailsText(state) == bodyText(state)) state.exitCode = 1;
    }
    if (selfTestId == 3 && completionBody(state).find(state.statusText) == std::u16string::npos) state.exitCode = 1;
    if (selfTestId == 4) {
        // Includes the exit code collected so far, so an earlier failed check makes this one fail
        // too.
        const bool prompt = state.phase == SetupPhase::Completed && state.exitCode == 0 && !state.failed &&
                            state.step == 6 && state.restartRequired && !state.restartRequested &&
                            !state.restartInProgress && !state.privilegeRestoreFailed &&
                            ::IsWindowVisible(buttons[1]);
        ::SetFocus(buttons[0]);
        if (!prompt || ::GetFocus() != buttons[0]) state.exitCode = 1;
        // Goes through restartNow's self-test branch. Afterwards the request is noted, the second
        // button is gone and a status text tells what happened.
        onCommand(1);
        if (!state.restartRequested || ::IsWindowVisible(buttons[1]) || state.restartStatusText.empty())
            state.exitCode = 1;
    } else if (state.restartRequired) {
        state.exitCode = 1;
    }
    const bool confirmationFlow = checkConfirmationKeyboard(window);
    if (!confirmationFlow) state.exitCode = 1;
    bool decisions = false;
    if (selfTestId == 5 || selfTestId == 6) {
        decisions = runDecisionSuite([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); });
        if (!decisions) state.exitCode = 1;
        std::printf("updateMode=1 installConfirmations=%d autoClosed=%d blockCode=%ls manualFallback=%d decisions=%d\n",
                    installConfirmations, autoCloseNoted, state.blockerCode.empty() ? L"-" : wide(state.blockerCode),
                    state.updateMode && state.phase == SetupPhase::Failed && !state.blockerCode.empty(), decisions);
    }
    std::printf(
        "completed=%d records=%d dpiChecks=%d dpiGood=%d attention=%d restartRequired=%d restartRequested=%d "
        "restartFlow=%d diagnosticFormat=%d confirmationFlow=%d clipboardChanged=0 realShutdownApi=0 result=%d\n",
        state.step, state.recordCount, dpiCheckCount, dpiGood, state.attention, state.restartRequired,
        state.restartRequested, restartFlow, diagnosticFormat, confirmationFlow, state.exitCode);
    std::fflush(stdout);
    ::DestroyWindow(window);
}

// Turns a seamless run into an ordinary window with a result, after a failure or when the user has
// something left to do. Clearing the seamless flag first means that later failures and records are
// treated as in a normal run.
void SetupWindow::showFullWindow(SetupPhase phase) {
    state.seamless = false;
    state.phase = phase;
    RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    // Opens where the splash was. The splash keeps its work area after its window has gone, so the
    // second test still finds the right monitor; without either, the primary screen is used.
    if (splash.window != nullptr || splash.workArea.right > splash.workArea.left) area = splash.workArea;
    RECT own{};
    ::GetWindowRect(window, &own);
    const PixelRect at = centredInArea({area.left, area.top, area.right, area.bottom}, own.right - own.left,
                                       own.bottom - own.top);
    ::SetWindowPos(window, nullptr, at.left, at.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    // The controls get their final state while the window is still hidden, so the first visible
    // frame already shows the result. The splash goes just before the window appears, so the two
    // are never on screen together.
    updateButtons();
    splash.destroy();
    ::ShowWindow(window, SW_SHOW);
    ::SetForegroundWindow(window);
    if (::IsWindowEnabled(buttons[0])) ::SetFocus(buttons[0]);
    fullWindowShown = true;
}

// Must run after the window is destroyed, since the controls use the font and the edit box's
// background uses the brushes. Only the font is reset to null, so this is to be called once.
void SetupWindow::deleteGdiObjects() {
    if (font != nullptr) ::DeleteObject(font);
    for (HBRUSH brush : brushes) {
        if (brush != nullptr) ::DeleteObject(brush);
    }
    font = nullptr;
}

LRESULT CALLBACK SetupWindow::staticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        // WM_NCCREATE is the first message that carries the creation parameter. Storing the handle
        // here, and not after CreateWindowExW returns, lets the WM_CREATE handler and the methods
        // it calls use the window member.
        auto* self = static_cast<SetupWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->window = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<SetupWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // A few messages arrive before WM_NCCREATE, when no object is attached yet.
    if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    return self->windowProc(message, wParam, lParam);
}

LRESULT SetupWindow::windowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: {
            font = createSetupFont(13 * scale, FW_NORMAL);
            brushes[0] = ::CreateSolidBrush(rgb(0x2A1618));
            brushes[1] = ::CreateSolidBrush(rgb(0x132620));
            brushes[2] = ::CreateSolidBrush(rgb(0x282114));
            const auto instance = reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(window, GWLP_HINSTANCE));
            const wchar_t* captions[] = {L"설치 시작", L"취소", L"진단 복사", L"자세히 보기  +"};
            // Created without a size; layoutControls gives them their places. The order of
            // creation is also the tab order.
            for (int i = 0; i < 4; ++i) {
                buttons[i] = ::CreateWindowExW(0, L"BUTTON", captions[i], WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW,
                                               0, 0, 0, 0, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(i + 1)),
                                               instance, nullptr);
                ::SendMessageW(buttons[i], WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
            }
            // Created hidden: the bar the user sees is painted in paintRunning. This control
            // carries the step as its position, which updateButtons sets and checkDpiLayouts reads
            // back.
            progressBar = ::CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | PBS_SMOOTH, 0, 0, 0, 0, window,
                                            nullptr, instance, nullptr);
            ::SetWindowTheme(progressBar, L"", L"");
            ::SendMessageW(progressBar, PBM_SETRANGE32, 0, 6);
            ::SendMessageW(progressBar, PBM_SETBARCOLOR, 0, rgb(0xF5A623));
            ::SendMessageW(progressBar, PBM_SETBKCOLOR, 0, rgb(0x1F2B32));
            details = ::CreateWindowExW(0, L"EDIT", nullptr,
                                        WS_CHILD | WS_TABSTOP | ES_READONLY | ES_AUTOVSCROLL | ES_MULTILINE, 0, 0, 0, 0,
                                        window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(5)), instance, nullptr);
            ::SendMessageW(details, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
            // Runs only after all the controls exist, since it addresses each of them. It also
            // replaces the font made above with the one for the current scale.
            layoutControls();
            updateButtons();
            // A timer and not a direct call: the self-test needs the message loop running, and the
            // loop starts only after window creation has returned.
            if (state.selfTest) ::SetTimer(window, 2, 150, nullptr);
            if (previewId == 4 || previewId == 7 || previewId == 8) ::SetTimer(window, 4, 150, nullptr);
            return 0;
        }
        case WM_SETUP_PROGRESS:
        case WM_SETUP_DIAGNOSTIC: {
            // Takes over the record at once, so it is freed on every path out of this block.
            std::unique_ptr<ProgressRecord> record(reinterpret_cast<ProgressRecord*>(lParam));
            if (record) {
                const AfterRecord after = run->takeRecord(*record, dpiCheckDone);
                // The asking program is told as soon as the controller says the condition is met;
                // after that come the splash, the buttons and, if due, the layout check, all of
                // which use the step that takeRecord has just updated.
                if (after.readyCondition) signalReady(seamlessRun, seamlessAccess(), state.step);
                if (state.seamless) splash.setStep(state.step);
                updateButtons();
                if (after.dpiCheckDue) checkDpiLayouts();
            }
            return 0;
        }
        case WM_SETUP_AUTOSTART:
            // The message was posted, so the state may have changed since. Only an update that has
            // not started yet is started.
            if (state.updateMode && state.phase == SetupPhase::Ready) startInstall();
            return 0;
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            if (id == 5) {
                // Scrolling or new text moves the scroll mark, which this window paints and not
                // the edit control. Without the repaint it would stay at its old place.
                if (HIWORD(wParam) == EN_VSCROLL || HIWORD(wParam) == EN_UPDATE) ::InvalidateRect(window, nullptr, FALSE);
                return 0;
            }
            onCommand(id);
            return 0;
        }
        case WM_CLOSE:
            // While a script is running the window must stay, as it receives the records and the
            // result; the user gets a notice instead. closeAction can also call for the request to
            // be dropped silently.
            switch (closeAction(state)) {
                case CloseAction::Destroy:
                    ::DestroyWindow(window);
                    break;
                case CloseAction::RunningNotice:
                    showNotice(window, u"설치가 진행 중이에요",
                               u"Windows 승인 창이 열려 있는지 확인하고 잠시 기다려 주세요.\n끝나면 이 창에서 결과를 알려 드려요.");
                    break;
                case CloseAction::Ignore:
                    break;
            }
            return 0;
        case WM_DESTROY:
            // If the settings program was to start only when the user closes the result, this is
            // the moment. The launched flag prevents a second start.
            if (seamlessRun.launchOnClose && !seamlessRun.launched) launchSettingsProgram(seamlessRun, seamlessAccess(), false);
            ::PostQuitMessage(0);
            return 0;
        case WM_TIMER:
            // Timer 1 polls the script, 2 starts the self-test, 3 gives its verdict, 4 opens a
            // preview's dialog, 5 restores the copy caption and 7 drives the animation. Windows
            // timers repeat, so the one-shot ones are killed first, before any work: a dialog
            // opened from the handler dispatches messages and would let the same timer fire again.
            switch (wParam) {
                case 1:
                    onInstallerTimer();
                    break;
                case 2:
                    ::KillTimer(window, 2);
                    state.phase = SetupPhase::Ready;
                    startInstall();
                    // A self-test whose script did not start would wait for an end that never
                    // comes, so it closes at once with exit code 1.
                    if (!run->running()) {
                        state.exitCode = 1;
                        ::DestroyWindow(window);
                    }
                    break;
                case 3:
                    ::KillTimer(window, 3);
                    if (modes.seamlessCase != 0) {
                        seamlessVerdict();
                    } else {
                        selfTestVerdict();
                    }
                    break;
                case 4:
                    ::KillTimer(window, 4);
                    if (previewId == 8) {
                        showNotice(window, u"설치가 진행 중이에요",
                                   u"Windows 승인 창이 열려 있는지 확인하고 잠시 기다려 주세요.\n끝나면 이 창에서 결과를 알려 드려요.");
                    } else if (previewId == 7) {
                        restartNow();
                    } else if (previewId == 4) {
                        confirmInstall();
                    }
                    break;
                case 5:
                    ::KillTimer(window, 5);
                    ::SetWindowTextW(buttons[2], L"진단 복사");
                    break;
                case 7:
                    advanceRunningAnimation(state);
                    ::InvalidateRect(window, nullptr, FALSE);
                    break;
                default:
                    break;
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
            // Claims that the background is done. The buffer covers the whole client area, and
            // erasing before it would show as flicker.
            return 1;
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            // Styles by control id: start is primary, cancel secondary, copy a plain link and the
            // details toggle an accent link. The toggle lies on the result panel and so needs the
            // panel's tint behind it; the others lie on the window's background.
            const int styles[] = {0, 1, 3, 2};
            if (item->CtlID >= 1 && item->CtlID <= 4) {
                const std::uint32_t background = item->CtlID == 4 ? resultTint(resultRows(state)) : 0x0E1418;
                drawOwnerButton(*item, scale, styles[item->CtlID - 1], background);
            }
            return TRUE;
        }
        case WM_CTLCOLORBTN:
            // The owner-drawn buttons paint every pixel themselves: no light fill shows first.
            return reinterpret_cast<LRESULT>(::GetStockObject(NULL_BRUSH));
        case WM_CTLCOLORSTATIC:
        // A read-only edit control asks for its colours with WM_CTLCOLORSTATIC, hence both
        // messages. The text background and the returned brush must have the same colour, or each
        // line would stand out as a band; the brushes were made from the same three tints in
        // WM_CREATE. The brush stays owned by this object.
        case WM_CTLCOLOREDIT:
            if (reinterpret_cast<HWND>(lParam) == details) {
                const std::uint32_t tint = resultTint(resultRows(state));
                HDC dc = reinterpret_cast<HDC>(wParam);
                ::SetBkColor(dc, rgb(tint));
                ::SetTextColor(dc, rgb(0xBECBD0));
                return reinterpret_cast<LRESULT>(tint == 0x2A1618 ? brushes[0] : tint == 0x132620 ? brushes[1] : brushes[2]);
            }
            return ::DefWindowProcW(window, message, wParam, lParam);
        case WM_MOUSEWHEEL:
            // With the details open, the wheel scrolls them even when the focus is on a button,
            // and the repaint moves the scroll mark along.
            if (::IsWindowVisible(details)) {
                ::SendMessageW(details, EM_LINESCROLL, 0, wheelScrollLines(GET_WHEEL_DELTA_WPARAM(wParam)));
                ::InvalidateRect(window, nullptr, FALSE);
                return 0;
            }
            return ::DefWindowProcW(window, message, wParam, lParam);
        case WM_SETFOCUS:
            // Activation puts the focus on the window itself, where the keyboard would have no
            // effect, so it is passed on to the first button if that can be used.
            if (::IsWindowEnabled(buttons[0])) ::SetFocus(buttons[0]);
            return 0;
        case WM_SIZE:
            // Size messages can come before the controls have been created.
            if (buttons[0] != nullptr) layoutControls();
            return 0;
        case WM_DPICHANGED:
            if (LOWORD(wParam) >= 48) {
                // The scale is set before the window is resized, because SetWindowPos sends
                // WM_SIZE at once and that handler already lays out with it. The explicit layout
                // afterwards covers the case where the size stays the same and no WM_SIZE comes.
                scale = LOWORD(wParam) / 96.0;
                const RECT* r = reinterpret_cast<const RECT*>(lParam);
                ::SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                               SWP_NOZORDER | SWP_NOACTIVATE);
                layoutControls();
            }
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

LRESULT CALLBACK UpdateSplash::staticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<UpdateSplash*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->window = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<UpdateSplash*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // The last message of a window. Both directions are unlinked, so neither the window nor the
    // object keeps a reference to the other, whichever way the window was destroyed.
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        if (self != nullptr) self->window = nullptr;
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    // A null member means that destroy has already let go of this window; its remaining messages
    // get default handling.
    if (self == nullptr || self->window == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    return self->windowProc(message, wParam, lParam);
}

// Shows the splash in the middle of the monitor that holds the asking program's window, or of the
// primary one without bounds. On false no splash window exists and the caller goes on with the
// full window. On true it is visible, has been painted once and its animation timer is running.
bool UpdateSplash::create(const std::optional<RECT>& bounds, bool darkScheme, std::u16string splashTitle) {
    dark = darkScheme;
    title = std::move(splashTitle);
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.style = CS_DROPSHADOW;
    windowClass.lpfnWndProc = staticWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_APPSTARTING);
    windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClass.lpszClassName = kSplashClass;
    ::RegisterClassW(&windowClass);
    HMONITOR monitor = bounds ? ::MonitorFromRect(&*bounds, MONITOR_DEFAULTTOPRIMARY)
                              : ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!::GetMonitorInfoW(monitor, &info)) return false;
    workArea = info.rcWork;
    // Created as a single pixel in the chosen work area, because the DPI can be asked only of a
    // window that is already on that monitor. The real size and position follow from the answer.
    if (::CreateWindowExW(WS_EX_APPWINDOW, kSplashClass, L"Zorvane 업데이트 적용 중", WS_POPUP, workArea.left,
                          workArea.top, 1, 1, nullptr, nullptr, instance, this) == nullptr) {
        return false;
    }
    const UINT dpi = ::GetDpiForWindow(window);
    scale = dpi == 0 ? 1.0 : dpi / 96.0;
    const PixelRect at = splashRect({workArea.left, workArea.top, workArea.right, workArea.bottom}, scale);
    ::SetWindowPos(window, nullptr, at.left, at.top, at.right - at.left, at.bottom - at.top, SWP_NOZORDER | SWP_NOACTIVATE);
    // Rounded corners and the border colour are extras: the function is looked up at run time, and
    // where the library or the function is missing the splash simply does without. The library is
    // loaded from the system folder only.
    HMODULE dwm = ::LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dwm != nullptr) {
        using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
        if (const auto set = reinterpret_cast<SetAttribute>(
                reinterpret_cast<void*>(::GetProcAddress(dwm, "DwmSetWindowAttribute")))) {
            const DWORD corner = 2;
            const DWORD border = rgb(dark ? 0x262C32 : 0xDCE1E5);
            set(window, 33, &corner, sizeof(corner));
            set(window, 34, &border, sizeof(border));
        }
        ::FreeLibrary(dwm);
    }
    ::ShowWindow(window, SW_SHOWNORMAL);
    ::UpdateWindow(window);
    ::SetForegroundWindow(window);
    ::SetTimer(window, 1, 33, nullptr);
    return true;
}

void UpdateSplash::paint(HDC dc) {
    RECT client{};
    ::GetClientRect(window, &client);
    if (client.right <= 0 || client.bottom <= 0) return;
    const std::uint32_t background = dark ? 0x171B1F : 0xFFFFFF;
    const std::uint32_t border = dark ? 0x262C32 : 0xDCE1E5;
    const std::uint32_t tile = dark ? 0x1D2226 : 0xF3F5F6;
    const std::uint32_t primary = dark ? 0xE9F1F3 : 0x19262D;
    const std::uint32_t secondary = dark ? 0x9AADB6 : 0x596C76;
    const std::uint32_t tertiary = dark ? 0x5E6A73 : 0x8A949C;
    const std::uint32_t track = dark ? 0x22282D : 0xEDF0F2;
    PaintBuffer b(dc, client.right, client.bottom, scale, background);
    {
        Gdiplus::Pen pen(Gdiplus::Color(255, (border >> 16) & 0xFF, (border >> 8) & 0xFF, border & 0xFF), 1.0f);
        // Smoothing is switched off so that the frame is one sharp pixel line. GDI+ draws the
        // right and bottom edges at x + width and y + height, hence the 1 taken off both.
        // Smoothing is switched on again for the rounded shapes.
        b.graphics().SetSmoothingMode(Gdiplus::SmoothingModeNone);
        b.graphics().DrawRectangle(&pen, 0, 0, client.right - 1, client.bottom - 1);
        b.graphics().SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    }
    // A border of 1 / scale logical units comes out as one pixel at any DPI.
    fillRoundedRect(b, 24, 24, 40, 40, 10, tile, border, 1 / scale);
    drawMonitorIcon(b, 33, 33, 5);
    b.queueText(progress.step > 5 ? u"업데이트를 마무리하고 있어요" : u"업데이트 적용 중…", 78, 23, 338, 24, 16.5, primary,
                TextBold | TextVerticalCenter | TextSingleLine);
    b.queueText(title, 78, 48, 338, 20, 12.5, secondary, TextVerticalCenter | TextSingleLine);
    fillRoundedRect(b, 24, 92, 392, 6, 3, track);
    if (progress.determinate) {
        // At least 6 units, which is the bar's height, so even the smallest progress is a whole
        // round dot and not a squashed shape. Half way gives 196 of 392.
        fillRoundedRect(b, 24, 92, std::max(392 * progress.shown, 6.0), 6, 3, 0xF5A623);
    } else {
        b.graphics().SetClip(Gdiplus::RectF(static_cast<float>(24 * scale), static_cast<float>(92 * scale),
                                            static_cast<float>(392 * scale), static_cast<float>(6 * scale)));
        // The moving block is 109.76 wide. At phase 0 it starts at -85.76 and ends at 24, just
        // left of the track; at phase 1 it starts at 416, just past the track's right end. So it
        // slides in and out completely, and the clip hides the parts outside.
        fillRoundedRect(b, progress.phase * 501.76 - 85.76, 92, 109.76, 6, 3, 0xF5A623);
        b.graphics().ResetClip();
    }
    static constexpr std::u16string_view kStepTexts[] = {
        u"설치 파일과 기존 Host를 확인하고 있어요", u"프로그램 파일을 배치하고 있어요",
        u"서버 등록 정보를 보존하고 있어요",      u"가상 화면 상태를 확인하고 있어요",
        u"Host 서비스를 다시 시작하고 있어요",    u"바로가기와 설정 앱을 준비하고 있어요"};
    std::u16string stepText = u"설치 프로그램을 확인하고 있어요";
    if (progress.determinate) {
        // The table has entries for steps 0 to 5, so a determinate step has to be 0 or more; from
        // 6 on the closing text is used instead.
        stepText = progress.step >= 6 ? u"완료 · 새 버전을 열고 있어요" : std::u16string(kStepTexts[progress.step]);
    }
    b.queueText(stepText, 24, 106, 320, 20, 12, secondary, TextVerticalCenter | TextSingleLine);
    if (progress.determinate) {
        b.queueText(std::u16string(1, static_cast<char16_t>(u'0' + progress.step)) + u" / 6", 344, 106, 72, 20, 12,
                    tertiary, TextRight | TextVerticalCenter | TextSingleLine);
    }
    b.queueText(u"끝나면 Host 설정이 다시 열려요 · Windows는 다시 시작하지 않아요.", 24, 134, 392, 18, 11.5, tertiary,
                TextVerticalCenter | TextSingleLine);
    b.flushText();
    b.blit(dc, 0, 0);
}

LRESULT UpdateSplash::windowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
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
        case WM_NCHITTEST:
            // The whole surface counts as a title bar, so the splash can be dragged although it
            // has no caption.
            return HTCAPTION;
        case WM_CLOSE:
            if (closable) {
                // destroy clears the handle first, so no splash code runs during the teardown; the
                // quit message therefore has to be posted here to end the preview's loop.
                destroy();
                ::PostQuitMessage(0);
            }
            return 0;
        case WM_DPICHANGED:
            if (LOWORD(wParam) >= 48) {
                scale = LOWORD(wParam) / 96.0;
                const RECT* r = reinterpret_cast<const RECT*>(lParam);
                ::SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                               SWP_NOZORDER | SWP_NOACTIVATE);
            }
            return 0;
        case WM_TIMER:
            // tick moves the animation on and tells whether anything visible changed; an idle
            // splash is not repainted.
            if (progress.tick()) ::InvalidateRect(window, nullptr, FALSE);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

// Runs one windowed mode from start to finish and returns the process's exit code. It settles the
// modes and the hand-off, sets up the run controller, creates the main window and perhaps the
// splash, and then runs the message loop. Afterwards it stops the reader, frees what is still
// queued, gives the seamless self-test its final verdict and releases the rest.
int runSetupWindow(const SetupCommand& command, const std::optional<UpdateHandoffRecord>& record) {
    SetupWindow self;
    self.selfTestId = command.selfTestId;
    self.previewId = command.previewId;
    self.modes = decideSetupModes(command.selfTestId, command.previewId, command.updateRequested);
    self.state.updateMode = self.modes.updateMode;
    self.state.selfTest = self.modes.selfTest;
    self.seamlessRun.selfTest = self.modes.selfTest;
    const HandoffRegistry registry = platformHandoffRegistry();
    HANDLE fixtureEvent = nullptr;
    std::optional<UpdateHandoffRecord> handoffRecord = record;
    if (self.modes.seamlessCase != 0) {
        // The self-test plays the settings program: its own record under a key of this process,
        // and the event the settings program would wait on.
        self.handoffKeyPath = u"Software\\Zorvane\\QA\\UpdateHandoff." + toWide(std::to_string(::GetCurrentProcessId()));
        UpdateHandoffRecord fixture;
        fixture.fromVersion = "0.0.1";
        fixture.toVersion = std::string(kProductVersion);
        fixture.token = newHandoffToken();
        MONITORINFO info{};
        info.cbSize = sizeof(info);
        if (::GetMonitorInfoW(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) {
            // Centres an 800 by 600 window, standing in for the asking program's: a work area of
            // 1920 by 1040 gives left 560 and top 220.
            const LONG left = (info.rcWork.left + info.rcWork.right - 800) / 2;
            const LONG top = (info.rcWork.top + info.rcWork.bottom - 600) / 2;
            fixture.bounds = {left, top, left + 800, top + 600};
            fixture.hasBounds = true;
        }
        fixture.dark = self.modes.seamlessCase != 8;
        fixture.created = currentFiletime();
        // The key is removed on failure too, so an aborted self-test leaves nothing in the
        // registry.
        if (fixture.token.empty() || !writeHandoffRecord(registry, self.handoffKeyPath, fixture)) {
            removeHandoffKey(registry, self.handoffKeyPath);
            return 1;
        }
        // Manual reset and not signalled at first, so the event stays set once signalled and can
        // be read after the loop. It has to exist before the OpenEventW call below, which finds it
        // by name.
        fixtureEvent = ::CreateEventW(nullptr, TRUE, FALSE, wide(handoffEventName(fixture.token)));
        // Read back and not reused, so that the test goes through the same reading code as a real
        // hand-off.
        handoffRecord = readHandoffRecord(registry, self.handoffKeyPath);
        if (fixtureEvent == nullptr || !handoffRecord) {
            if (fixtureEvent != nullptr) ::CloseHandle(fixtureEvent);
            removeHandoffKey(registry, self.handoffKeyPath);
            return 1;
        }
    }
    if (self.modes.preview) applyPreview(command.previewId, self.state);
    // These two previews show the splash, dark and light, with invented versions. They set the
    // seamless flag directly and use no registry record.
    if (command.previewId == 9 || command.previewId == 10) {
        UpdateHandoffRecord synthesized;
        synthesized.fromVersion = "0.2.49";
        synthesized.toVersion = "0.2.50";
        synthesized.dark = command.previewId == 9;
        self.handoff = synthesized;
        self.state.seamless = true;
    } else if (handoffRecord && self.state.updateMode && !self.modes.preview &&
               (!self.modes.selfTest || self.modes.seamlessCase != 0)) {
        // A record counts only in update mode, never in a preview, and in a self-test only when a
        // seamless case is being run.
        self.handoff = handoffRecord;
        self.state.seamless = true;
        self.seamlessRun.fromVersion = handoffRecord->fromVersion;
        // A missing event only means nobody waits for it.
        self.handoffEvent = ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, wide(handoffEventName(handoffRecord->token)));
    }
    if (!self.modes.selfTest && self.state.updateMode) self.trayWasRunning = isTrayRunning();
    if (!self.modes.selfTest && !self.modes.preview) {
        const DWORD attributes = ::GetFileAttributesW(
            (runningProgramFolder() / "bin" / "native-display-driver" / "LarkspurVirtualDisplayDriver.inf").c_str());
        // The package counts as present only when its INF is an ordinary file: a folder, a link or
        // a missing file all give false, and the driver's certificate question is then skipped.
        self.state.driverPackagePresent =
            attributes != INVALID_FILE_ATTRIBUTES && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    }
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // Read after the awareness is set, since an unaware process would be told 96. The system DPI
    // is a first value; if the window is on a monitor with another DPI, WM_DPICHANGED corrects it.
    self.scale = ::GetDpiForSystem() / 96.0;
    Gdiplus::GdiplusStartupInput startup;
    ULONG_PTR token = 0;
    // GDI+ must be running before the first PaintBuffer is made, and may be shut down only after
    // both windows are gone.
    if (Gdiplus::GdiplusStartup(&token, &startup, nullptr) != Gdiplus::Ok) return 1;
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);

    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = SetupWindow::staticWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClass.lpszClassName = kMainClass;
    ::RegisterClassW(&windowClass);

    const int selfTestId = command.selfTestId;
    // The shell starts the script, elevated unless a self-test or an update runs.
    ScriptRunAccess access = platformScriptRunAccess();
    access.startProcess = [&self](const ScriptStart& start) -> std::unique_ptr<ScriptProcess> {
        // The shell structure stores pointers alone, so these strings have to live until
        // ShellExecuteExW has returned.
        const std::u16string file = start.application.u16string();
        const std::u16string folder = start.workingFolder.u16string();
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        // Without this flag no process handle comes back, and the end of the script could not be
        // awaited. ShellScriptProcess takes over the handle and closes it.
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = self.state.selfTest || self.state.updateMode ? nullptr : L"runas";
        info.lpFile = wide(file);
        info.lpParameters = wide(start.arguments);
        info.lpDirectory = wide(folder);
        info.nShow = SW_HIDE;
        // The shell can succeed without giving a handle. That counts as a failed start, because
        // such a run could not be followed.
        if (!::ShellExecuteExW(&info) || info.hProcess == nullptr) return nullptr;
        return std::make_unique<ShellScriptProcess>(info.hProcess);
    };
    self.run = std::make_unique<SetupRunController>(
        self.state, access, sharedCryptoAccess(),
        [&self, selfTestId](bool recovery, const std::u16string& pipe) {
            ScriptStart start;
            start.application = scriptInterpreterPath();
            start.workingFolder = runningProgramFolder();
            const std::u16string script = (runningProgramFolder() / "Install.ps1").u16string();
            // The self-test comes first, so a test run always gets its fixture command, never the
            // real installer script, even for recovery.
            if (self.state.selfTest) {
                start.arguments = selfTestFixtureCommand(selfTestId, pipe, recovery);
            } else if (recovery) {
                start.arguments = buildRecoveryArguments(script, pipe);
            } else {
                start.arguments = buildScriptArguments(false, self.state.driverPackagePresent, self.state.updateMode,
                                                       !self.state.seamless, script, pipe);
            }
            return start;
        },
        [&self](ProgressRecord record) {
            // Posted and not sent, so the reader need not wait for the window and the record is
            // handled on the window's thread. Ownership goes with the message; if posting fails
            // nobody will receive it, and it is deleted here.
            auto* heap = new ProgressRecord(std::move(record));
            const UINT message = heap->code == -5 ? WM_SETUP_DIAGNOSTIC : WM_SETUP_PROGRESS;
            if (!::PostMessageW(self.window, message, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
        });

    const PixelSize client = mainClientPixels(self.scale);
    // The wanted size is that of the client area; the frame is added for the same DPI that the
    // scale came from.
    RECT rect{0, 0, client.width, client.height};
    ::AdjustWindowRectExForDpi(&rect, kMainStyle, FALSE, 0, static_cast<UINT>(self.scale * 96));
    const wchar_t* title = self.state.seamless   ? L"Zorvane Host 업데이트"
                           : self.modes.preview  ? L"Zorvane 설치 화면 미리보기"
                           : self.modes.selfTest ? L"Zorvane 설치 화면 검사"
                           : self.state.updateMode ? L"Zorvane Host 업데이트"
                                                   : L"Zorvane Host 설치";
    if (::CreateWindowExW(0, kMainClass, title, kMainStyle, CW_USEDEFAULT, CW_USEDEFAULT, rect.right - rect.left,
                          rect.bottom - rect.top, nullptr, nullptr, instance, &self) == nullptr) {
        Gdiplus::GdiplusShutdown(token);
        return 1;
    }
    applyDarkWindowFrame(self.window);
    bool splashShown = false;
    // The main window already exists here but stays hidden: it receives the script's records while
    // the splash shows the progress.
    if (self.state.seamless && self.handoff) {
        std::optional<RECT> bounds;
        if (self.handoff->hasBounds) {
            bounds = RECT{self.handoff->bounds[0], self.handoff->bounds[1], self.handoff->bounds[2], self.handoff->bounds[3]};
        }
        const std::u16string splashTitle = u"Zorvane Host  " + toWide(self.handoff->fromVersion) + u"  →  " +
                                           toWide(self.handoff->toVersion);
        if (self.splash.create(bounds, self.handoff->dark, splashTitle)) {
            splashShown = true;
            RECT outer{};
            ::GetWindowRect(self.splash.window, &outer);
            const RECT& area = self.splash.workArea;
            // Checks the real window against the design: 440 by 168 logical units with 1.5 of
            // tolerance for rounding, and centred in the work area to within one pixel.
            self.splashGeometryCorrect =
                std::abs((outer.right - outer.left) / self.splash.scale - 440) <= 1.5 &&
                std::abs((outer.bottom - outer.top) / self.splash.scale - 168) <= 1.5 &&
                std::abs((outer.left + outer.right) / 2.0 - (area.left + area.right) / 2.0) <= 1 &&
                std::abs((outer.top + outer.bottom) / 2.0 - (area.top + area.bottom) / 2.0) <= 1 &&
                ::IsWindowVisible(self.splash.window);
            if (self.modes.preview) {
                self.splash.closable = true;
                // One preview stands still at step 2 to show the determinate bar; the other passes
                // -1 for the moving one.
                self.splash.setStep(command.previewId == 9 ? 2 : -1);
            }
        } else {
            self.splashFailed = true;
            // Without a splash the update goes on as an ordinary one in the visible main window.
            self.state.seamless = false;
        }
    }
    if (!splashShown) ::ShowWindow(self.window, SW_SHOW);
    ::SetFocus(self.buttons[0]);
    // Posted, so the start happens inside the message loop, when the windows are complete. A
    // self-test starts through timer 2 instead.
    if (self.state.updateMode && !self.modes.selfTest) ::PostMessageW(self.window, WM_SETUP_AUTOSTART, 0, 0);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Gives the window the keyboard handling of a dialog: Tab, Enter and Esc. The window may
        // be destroyed while the loop still runs, hence the test before it.
        if (::IsWindow(self.window) && ::IsDialogMessageW(self.window, &message)) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    // The reader stops first, so no new record can be posted while the queue is emptied below.
    self.run->stopReader();
    self.splash.destroy();
    // Records still queued for the window are freed with it.
    while (::PeekMessageW(&message, nullptr, WM_SETUP_PROGRESS, WM_SETUP_DIAGNOSTIC, PM_REMOVE)) {
        delete reinterpret_cast<ProgressRecord*>(message.lParam);
    }
    // Still there when something other than the main window ended the loop, such as closing the
    // splash in a preview.
    if (::IsWindow(self.window)) ::DestroyWindow(self.window);
    if (self.handoffEvent != nullptr) ::CloseHandle(self.handoffEvent);
    if (self.modes.seamlessCase != 0) {
        const int c = self.modes.seamlessCase;
        // A wait of 0 only reads whether the event was signalled at any time during the run.
        const bool signalled = ::WaitForSingleObject(fixtureEvent, 0) == WAIT_OBJECT_0;
        ::CloseHandle(fixtureEvent);
        std::string launches;
        for (const std::string& launch : self.seamlessRun.launches) launches += (launches.empty() ? "" : ",") + launch;
        if (launches.empty()) launches = "-";
        const bool removed = removeHandoffKey(registry, self.handoffKeyPath);
        const std::string own = "new:" + std::string(kProductVersion);
        // Joins the checks made while the window lived with those possible only afterwards, such
        // as a launch from WM_DESTROY. The cases then differ in which program was started: the new
        // version for 7 and 10, the previous one for 8 and none for 9. Only case 10 may have shown
        // the full window.
        bool passed = self.windowChecksPassed && self.installConfirmations == 0 && self.splashGeometryCorrect &&
                      !self.splashFailed && signalled;
        if (c == 7) passed = passed && launches == own && !self.fullWindowShown;
        if (c == 8) passed = passed && launches == "previous:0.0.1" && !self.fullWindowShown;
        if (c == 9) passed = passed && launches == "-" && !self.fullWindowShown;
        if (c == 10) passed = passed && launches == own && self.fullWindowShown;
        std::printf(
            "seamlessCase=%d splashGeometry=%d readySignalled=%d readyStage=%d outcome=%s code=%s stage=%lu "
            "restartRequired=%d launches=%s fullWindowShown=%d installConfirmations=%d recordRemoved=%d passed=%d\n",
            c, self.splashGeometryCorrect, signalled, self.seamlessRun.readyStage, self.seamlessRun.outcome.c_str(),
            self.seamlessRun.code.c_str(), static_cast<unsigned long>(self.seamlessRun.stage),
            self.seamlessRun.statusRestart, launches.c_str(), self.fullWindowShown, self.installConfirmations, removed,
            passed);
        std::printf("{\"kind\":\"seamless-update-handoff\",\"case\":%d,\"passed\":%s,\"installerExecuted\":false,"
                    "\"productLaunched\":false,\"isolatedRegistryKey\":true,\"windowsChanged\":false}\n",
                    c, passed ? "true" : "false");
        std::fflush(stdout);
        // Replaces whatever the run left: case 8 ends in a failed update on purpose and must still
        // return 0 when all went as expected.
        self.state.exitCode = passed ? 0 : 1;
    }
    self.deleteGdiObjects();
    Gdiplus::GdiplusShutdown(token);
    return self.state.exitCode;
}

}  // namespace host::setup

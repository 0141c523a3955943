// The Windows input binding against the real system (under Wine in CI): records built by the
// remote input go through SendInput into a window of ours, which sees the key and the move.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "foundation/platform/program_runner_testing.h"
#include "input/remote_input.h"

namespace host {
namespace {

std::vector<UINT>* gSeen = nullptr;
std::vector<WPARAM>* gKeys = nullptr;

LRESULT CALLBACK logInput(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (gSeen && (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_MOUSEMOVE)) {
        gSeen->push_back(message);
        if (message != WM_MOUSEMOVE) gKeys->push_back(wParam);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool hasDisplay() {
    if (!runningUnderWine()) return true;
    wchar_t display[64];
    return GetEnvironmentVariableW(L"DISPLAY", display, 64) > 0;
}

TEST(WindowsInput, SendInputReachesTheFocusedWindow) {
    if (!hasDisplay()) GTEST_SKIP() << "Wine without an X display delivers no hardware input";
    std::vector<UINT> seen;
    std::vector<WPARAM> keys;
    gSeen = &seen;
    gKeys = &keys;
    WNDCLASSW cls{};
    cls.lpfnWndProc = logInput;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"ZorvaneInputTestWindow";
    RegisterClassW(&cls);
    HWND window = CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"input", WS_POPUP | WS_VISIBLE, 100, 100, 200, 200,
                                  nullptr, nullptr, cls.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    SetForegroundWindow(window);
    SetFocus(window);
    auto pump = [] {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    };
    pump();

    RemoteInput input(platformInputAccess(), false);
    const InputAccess access = platformInputAccess();
    const InputRect screen = access.virtualScreen();
    ASSERT_GE(screen.width(), 2);
    input.setInputRegion(screen);
    // The middle of our window, normalised to the virtual screen.
    const double x = (200.0 - screen.left) / static_cast<double>(screen.width() - 1);
    const double y = (200.0 - screen.top) / static_cast<double>(screen.height() - 1);
    EXPECT_TRUE(input.inject(parseControlJson(R"({"event":"move","x":)" + std::to_string(x) + R"(,"y":)" +
                                              std::to_string(y) + "}")));
    EXPECT_TRUE(input.inject(parseControlJson(R"({"event":"key","vk":65,"down":true})")));
    EXPECT_TRUE(input.inject(parseControlJson(R"({"event":"key","vk":65,"down":false})")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (keys.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        pump();
    }
    gSeen = nullptr;
    gKeys = nullptr;
    DestroyWindow(window);
    UnregisterClassW(cls.lpszClassName, cls.hInstance);
    EXPECT_EQ(keys, (std::vector<WPARAM>{65, 65}));
    EXPECT_NE(std::find(seen.begin(), seen.end(), static_cast<UINT>(WM_MOUSEMOVE)), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), static_cast<UINT>(WM_KEYDOWN)), seen.end());
}

TEST(WindowsInput, LayoutAndScreenQueries) {
    const InputAccess access = platformInputAccess();
    // 'A' sits at scan code 0x1E on the layouts Windows and Wine start with; Left is extended.
    EXPECT_EQ(access.mapVirtualKey(65) & 0xFF, 0x1Eu);
    EXPECT_EQ(access.mapVirtualKey(VK_LEFT) & 0xFF, 0x4Bu);
    const InputRect screen = access.virtualScreen();
    EXPECT_EQ(screen.width(), GetSystemMetrics(SM_CXVIRTUALSCREEN));
    // Touch without any record is refused by the binding itself.
    EXPECT_EQ(access.touch.inject({}), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace host

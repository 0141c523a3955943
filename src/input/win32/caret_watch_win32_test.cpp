// The caret watch's Windows calls against the real system (under Wine in CI): the GUI thread's
// caret of a focused window of ours, in screen coordinates, and a watch that reports it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "foundation/crypto/released_blocks_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/time/wait_testing.h"
#include "input/caret_tracker.h"

namespace host {
namespace {

using testing::eventually;

TEST(WindowsCaret, TheFocusedWindowsCaretInScreenCoordinates) {
    wchar_t display[64];
    if (runningUnderWine() && GetEnvironmentVariableW(L"DISPLAY", display, 64) == 0) {
        GTEST_SKIP() << "Wine without an X display has no foreground window";
    }
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"ZorvaneCaretTestWindow";
    RegisterClassW(&cls);
    HWND window = CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"caret", WS_POPUP | WS_VISIBLE, 100, 120, 300, 200,
                                  nullptr, nullptr, cls.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    SetForegroundWindow(window);
    SetFocus(window);
    ASSERT_TRUE(CreateCaret(window, nullptr, 2, 18));
    SetCaretPos(10, 20);
    ShowCaret(window);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);

    const CaretTracker::Platform platform = platformCaretWatch();
    const auto caret = platform.guiThreadCaret();
    ASSERT_TRUE(caret.has_value());
    EXPECT_EQ(*caret, (InputRect{origin.x + 10, origin.y + 20, origin.x + 12, origin.y + 38}));

    DestroyCaret();
    DestroyWindow(window);
    UnregisterClassW(cls.lpszClassName, cls.hInstance);
}

// Watching goes on and off as sessions come and go: each time a thread of its own sets its hooks
// and ends, taking them down, and the next one starts afresh.
TEST(WindowsCaret, AWatchThreadStartsAndStopsWithItsHooks) {
    std::mutex mutex;
    std::vector<std::string> sent;
    {
        CaretTracker tracker(
            [&](const std::string& text) {
                std::lock_guard<std::mutex> lock(mutex);
                sent.push_back(text);
            },
            1500, platformCaretWatch());
        tracker.setTarget("s1", {0, 0, 1280, 800});
        host::testing::UnknownBlockReleaseWatch unknown;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            std::size_t before = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                before = sent.size();
            }
            tracker.setWatching(true);
            eventually([&] {
                std::lock_guard<std::mutex> lock(mutex);
                return sent.size() > before;
            }, std::chrono::seconds(5));
            const std::uint64_t abandoned = CaretTracker::abandonedThreads();
            tracker.setWatching(false);
            EXPECT_EQ(CaretTracker::abandonedThreads(), abandoned) << "the thread leaves on WM_QUIT in time";
        }
        EXPECT_EQ(unknown.count(), 0) << "an ending watch thread released memory it read from freed storage";
    }
    // The first pass reports what it finds, a caret or none.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].rfind(R"({"type":"caret","sessionId":"s1","has":)", 0), 0u);
}

}  // namespace
}  // namespace host

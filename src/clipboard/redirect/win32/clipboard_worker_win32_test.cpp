// The clipboard worker on the real Windows bindings: its class and message-only window, the
// window procedure behind the trampoline, the format listener, timers and waits, and a read of
// the real clipboard answered in lock-step.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/system/window_system.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_worker.h"
#include "foundation/platform/program_runner_testing.h"

namespace host {
namespace {

namespace cb = host::clipboard;

struct Sent {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> messages;

    void add(const std::string& text) {
        Json m = parseControlJson(text);
        Json payload = jsonString(&jsonMember(&m, "type")) == "clip.packet" ? jsonMember(&m, "payload") : m;
        std::lock_guard lock(mutex);
        messages.push_back(std::move(payload));
        changed.notify_all();
    }
    std::optional<Json> wait(const std::string& type, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        std::optional<Json> found;
        changed.wait_for(lock, limit, [&] {
            for (const Json& m : messages)
                if (jsonString(&jsonMember(&m, "type")) == type) found = m;
            return found.has_value();
        });
        return found;
    }
};

bool copyText(std::u16string_view text) {
    const cb::ClipboardSystemAccess clip = cb::windowsClipboardSystem();
    const cb::WindowSystemAccess windows = cb::windowsWindowSystem();
    const WindowHandle window = windows.createStaticMessageWindow(u"copier");
    bool opened = false;
    for (int i = 0; i < 200 && !opened; ++i) {
        opened = clip.open(window) == 0;
        if (!opened) Sleep(10);
    }
    if (opened) {
        clip.empty();
        clip.setData(cb::kCfUnicodeText, cb::testing::unicodeTextBlock(text));
        clip.close();
    }
    windows.destroyWindow(window);
    return opened;
}

TEST(ClipboardWorkerWin32, WatchesAndServesTheRealClipboard) {
    Sent sent;
    ClipboardWorker worker("s-1", [&](const std::string& text) { sent.add(text); }, [] { return true; }, u"",
                           defaultClipboardWorkerAccess());
    for (int i = 0; i < 500 && worker.window() == 0 && !worker.stopped(); ++i) Sleep(10);
    ASSERT_NE(worker.window(), 0u) << "the worker's class and window";

    worker.handleMessage(parseControlJson(R"({"type":"clipboard.ready","protocol":"clipboard-v1","sessionId":"s-1",)"
                                          R"("clipboardPolicy":{"textToLocal":true,"filesToLocal":true}})"),
                         1);
    worker.handleMessage(parseControlJson(R"({"type":"clipboard.watch","sessionId":"s-1","enabled":true})"), 1);
    for (int i = 0; i < 500 && !worker.watchEnabled(); ++i) Sleep(10);
    // The listener is registered on the window thread's next pass: a copy before it is not
    // reported, so copy again until one is (or ten tries have passed).
    std::optional<Json> changed;
    for (int attempt = 0; attempt < 10 && !changed; ++attempt) {
        if (!copyText(u"from another window")) GTEST_SKIP() << "the clipboard cannot be opened here";
        changed = sent.wait("clipboard.changed", std::chrono::seconds(1));
    }
    if (!changed && runningUnderWine())
        GTEST_SKIP() << "Wine delivers WM_CLIPBOARDUPDATE only with a display driver's clipboard manager";
    ASSERT_TRUE(changed);

    // A read of that text, answered in lock-step from here.
    worker.handleMessage(parseControlJson(R"({"type":"clipboard.read","requestId":"r-1"})"), 1);
    const std::optional<Json> chunk = sent.wait("clipboard.chunk", std::chrono::seconds(10));
    ASSERT_TRUE(chunk);
    const std::vector<std::uint8_t> bytes = decodeClipboardBase64(jsonString(&jsonMember(&*chunk, "data")), kPlainChunkBytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "from another window");
    worker.handleMessage(parseControlJson(R"({"type":"clipboard.chunk.ack","requestId":"r-1","index":0,"offset":19})"), 1);
    const std::optional<Json> end = sent.wait("clipboard.item.end", std::chrono::seconds(10));
    ASSERT_TRUE(end);
    EXPECT_EQ(jsonString(&jsonMember(&*end, "sha256")), clipboardSha256Hex(bytes));
    worker.shutdown();
    EXPECT_EQ(worker.window(), 0u);
}

}  // namespace
}  // namespace host

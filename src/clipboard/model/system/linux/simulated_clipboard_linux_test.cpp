#include "clipboard/model/system/linux/simulated_clipboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/system/linux/simulated_windows.h"
#include "clipboard/model/system/window_system.h"
#include "foundation/platform/linux_root_testing.h"

namespace host::clipboard {
namespace {

TEST(SimulatedClipboard, FormatsOwnerOpenerAndFaults) {
    host::ScopedLinuxRoot root;
    const ClipboardSystemAccess clip = linuxClipboardSystem();
    const WindowSystemAccess windows = linuxWindowSystem();
    const WindowHandle mine = windows.createStaticMessageWindow(u"a");

    const std::uint32_t html = clip.registerFormat(u"HTML Format");
    EXPECT_GE(html, 0xC000u);
    EXPECT_EQ(clip.registerFormat(u"html format"), html) << "names match without regard to case";
    EXPECT_NE(clip.registerFormat(u"PNG"), html);

    const std::uint32_t before = clip.sequenceNumber();
    ASSERT_EQ(clip.open(mine), 0u);
    EXPECT_EQ(clip.openWindow(), mine);
    std::thread([&] {
        const WindowHandle other = windows.createStaticMessageWindow(u"b");
        EXPECT_EQ(clip.open(other), 5u) << "another thread holds it";
        EXPECT_FALSE(clip.close()) << "and only the opener closes it";
        windows.destroyWindow(other);
    }).join();
    ASSERT_EQ(clip.empty(), 0u);
    ASSERT_EQ(clip.setData(kCfUnicodeText, testing::unicodeTextBlock(u"x")), 0u);
    EXPECT_EQ(clip.sequenceNumber(), before + 2) << "one for the empty, one for the set";
    EXPECT_EQ(clip.owner(), mine);
    EXPECT_TRUE(clip.close());
    EXPECT_TRUE(std::filesystem::exists(root.path() / "machine" / "clipboard" / "state.json"));
    EXPECT_EQ(clip.dataSize(kCfUnicodeText), 4u);

    writeSimulatedClipboardFaults(host::parseControlJson(R"({"open":2,"lock":[13]})"));
    EXPECT_EQ(clip.open(mine), 5u);
    EXPECT_EQ(clip.open(mine), 5u);
    ASSERT_EQ(clip.open(mine), 0u);
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(clip.readData(kCfUnicodeText, bytes)) << "the lock fails";
    writeSimulatedClipboardFaults(host::Json(host::JsonObject{}));
    EXPECT_TRUE(clip.readData(kCfUnicodeText, bytes));
    EXPECT_EQ(bytes, testing::unicodeTextBlock(u"x"));
    EXPECT_TRUE(clip.close());

    EXPECT_EQ(clip.idListPath(simulatedIdList({u"home"}), simulatedIdList({u"u", u"a.txt"})), u"/home/u/a.txt");
    windows.destroyWindow(mine);
}

TEST(SimulatedClipboard, ListenersHearChangesWhenTheClipboardIsClosed) {
    host::ScopedLinuxRoot root;
    const ClipboardSystemAccess clip = linuxClipboardSystem();
    const WindowSystemAccess windows = linuxWindowSystem();
    const WindowHandle listener = windows.createStaticMessageWindow(u"listener");
    ASSERT_TRUE(clip.addListener(listener));
    std::thread([&] {
        const WindowHandle writer = windows.createStaticMessageWindow(u"writer");
        ASSERT_EQ(clip.open(writer), 0u);
        clip.empty();
        clip.close();
        windows.destroyWindow(writer);
    }).join();
    WindowMessage m;
    ASSERT_TRUE(windows.peekMessage(m));
    EXPECT_EQ(m.window, listener);
    EXPECT_EQ(m.message, kWmClipboardUpdate);
    EXPECT_FALSE(windows.peekMessage(m)) << "one update for one change";
    EXPECT_TRUE(clip.removeListener(listener));
    windows.destroyWindow(listener);
}

}  // namespace
}  // namespace host::clipboard

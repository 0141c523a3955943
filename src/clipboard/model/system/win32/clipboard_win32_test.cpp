// The Windows clipboard binding: layouts against the SDK's own structures, the real clipboard
// written here and read by a second process (this test program run again with a helper test),
// and the format listener's notification of a copy made by that second process.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/system/clipboard_write.h"
#include "clipboard/model/formats/images.h"
#include "clipboard/model/system/snapshot.h"
#include "clipboard/model/system/window_system.h"
#include "foundation/crypto/released_blocks_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "foundation/text/win32/wide_text.h"

namespace host::clipboard {
namespace {

// The bitmap and drop-list layouts the portable code writes and reads by offset.
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(BITMAPV5HEADER) == 124);
static_assert(offsetof(BITMAPV5HEADER, bV5BitCount) == 14);
static_assert(offsetof(BITMAPV5HEADER, bV5Compression) == 16);
static_assert(offsetof(BITMAPV5HEADER, bV5ClrUsed) == 32);
static_assert(offsetof(BITMAPV5HEADER, bV5RedMask) == 40);
static_assert(offsetof(BITMAPV5HEADER, bV5AlphaMask) == 52);
static_assert(offsetof(BITMAPV5HEADER, bV5CSType) == 56);
static_assert(offsetof(BITMAPV5HEADER, bV5Intent) == 108);
static_assert(sizeof(DROPFILES) == 20);
static_assert(offsetof(DROPFILES, fWide) == 16);
static_assert(offsetof(CIDA, aoffset) == 4);
static_assert(CF_DIB == kCfDib && CF_UNICODETEXT == kCfUnicodeText && CF_HDROP == kCfHdrop && CF_DIBV5 == kCfDibV5);
static_assert(WM_CLIPBOARDUPDATE == kWmClipboardUpdate && WM_APP + 41 == kWmPasteWaitEnded);

// A window of the test's own with the clipboard opened on it; 0 where the clipboard cannot be
// opened here (the test then skips), and a failure besides when the window cannot be made.
WindowHandle windowWithClipboardOpen(const WindowSystemAccess& windows, const ClipboardSystemAccess& clip,
                                     std::u16string_view title) {
    const WindowHandle window = windows.createStaticMessageWindow(title);
    EXPECT_NE(window, 0u);
    if (window == 0) return 0;
    if (clip.open(window) != 0) {
        windows.destroyWindow(window);
        return 0;
    }
    return window;
}
constexpr const char* kNoClipboard = "the clipboard cannot be opened here (no window station clipboard)";

TEST(ClipboardWin32, DibV5HeaderAsTheSdkReadsIt) {
    const std::vector<std::uint8_t> block = buildDibV5(std::vector<std::uint8_t>(2 * 3 * 4, 7), 2, 3);
    BITMAPV5HEADER h;
    std::memcpy(&h, block.data(), sizeof h);
    EXPECT_EQ(h.bV5Width, 2);
    EXPECT_EQ(h.bV5Height, 3);
    EXPECT_EQ(h.bV5Compression, static_cast<DWORD>(BI_BITFIELDS));
    EXPECT_EQ(h.bV5SizeImage, 24u);
    EXPECT_EQ(h.bV5AlphaMask, 0xFF000000u);
    EXPECT_EQ(h.bV5CSType, 0x73524742u) << "LCS_sRGB";
    EXPECT_EQ(h.bV5Intent, static_cast<DWORD>(LCS_GM_IMAGES));
}

// The clipboard's readers are threads that end with their sessions: threads that read a drop
// list's names end cleanly, round after round, through the system's DragQueryFileW and through
// the portable reader of the same block.
TEST(ClipboardWin32, ThreadsThatReadDropListsEnd) {
    struct Case {
        const char* name;
        std::function<std::uint32_t(std::span<const std::uint8_t>, std::uint32_t, char16_t*, std::uint32_t)> query;
    };
    const Case cases[] = {{"DragQueryFileW", windowsClipboardSystem().dragQueryFile},
                          {"the portable reader", dragQueryFileFromBlock}};
    std::vector<std::u16string> paths;
    for (int i = 0; i < 12; ++i) paths.push_back(u"C:\\drop\\file-" + host::toWide(std::to_string(i)) + u".txt");
    const std::vector<std::uint8_t> block = testing::dropFiles(paths);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::testing::UnknownBlockReleaseWatch unknown;
        for (int round = 0; round < 8; ++round) {
            std::vector<std::vector<std::u16string>> read(4);
            std::vector<std::thread> readers;
            for (std::size_t t = 0; t < read.size(); ++t)
                readers.emplace_back([&, t] {
                    // Each reader's own copy, as each snapshot holds its own block.
                    const std::vector<std::uint8_t> copy = block;
                    const std::uint32_t count = c.query(copy, 0xFFFFFFFF, nullptr, 0);
                    for (std::uint32_t i = 0; i < count; ++i) {
                        std::u16string name(c.query(copy, i, nullptr, 0), u'\0');
                        name.resize(c.query(copy, i, name.data(), static_cast<std::uint32_t>(name.size() + 1)));
                        read[t].push_back(name);
                    }
                });
            for (std::thread& reader : readers) reader.join();
            for (const std::vector<std::u16string>& names : read) EXPECT_EQ(names, paths);
        }
        EXPECT_EQ(unknown.count(), 0) << "an ending reader released memory it read from freed storage";
    }
}

// Run only as the second process: prints the clipboard's text between markers, or writes the
// text given in the environment.
TEST(ClipboardWin32Helper, DISABLED_SecondProcess) {
    const ClipboardSystemAccess clip = windowsClipboardSystem();
    const WindowSystemAccess windows = windowsWindowSystem();
    const WindowHandle window = windows.createStaticMessageWindow(u"helper");
    ASSERT_NE(window, 0u);
    wchar_t write[256] = {};
    const bool writing = GetEnvironmentVariableW(L"ZORVANE_CLIPBOARD_HELPER_WRITE", write, 256) > 0;
    bool opened = false;
    for (int i = 0; i < 200 && !opened; ++i) {
        opened = clip.open(window) == 0;
        if (!opened) Sleep(10);
    }
    ASSERT_TRUE(opened);
    if (writing) {
        EXPECT_EQ(clip.empty(), 0u);
        EXPECT_EQ(clip.setData(kCfUnicodeText, testing::unicodeTextBlock(host::fromWide(write))), 0u);
    } else {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(clip.readData(kCfUnicodeText, bytes));
        std::u16string text;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const auto c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
            if (c == 0) break;
            text += c;
        }
        std::printf("<<%s>>\n", host::toUtf8(text).c_str());
    }
    clip.close();
    windows.destroyWindow(window);
}

host::ProgramRun secondProcess() {
    return host::runProgram(host::builtProgram("clipboard_tests"),
                            {"--gtest_also_run_disabled_tests", "--gtest_filter=ClipboardWin32Helper.*"}, {},
                            std::chrono::seconds(60));
}

TEST(ClipboardWin32, AWriteIsReadByASecondProcess) {
    const ClipboardSystemAccess clip = windowsClipboardSystem();
    const WindowSystemAccess windows = windowsWindowSystem();
    const WindowHandle window = windowWithClipboardOpen(windows, clip, u"writer");
    if (window == 0) GTEST_SKIP() << kNoClipboard;
    const std::uint32_t before = clip.sequenceNumber();
    ASSERT_EQ(clip.empty(), 0u);
    const std::u16string text = u"zorvane clipboard \u00e9 " + host::toWide(std::to_string(GetTickCount64()));
    ASSERT_EQ(clip.setData(kCfUnicodeText, testing::unicodeTextBlock(text)), 0u);
    EXPECT_NE(clip.sequenceNumber(), before);
    EXPECT_EQ(clip.owner(), window);
    ASSERT_TRUE(clip.close());
    const host::ProgramRun run = secondProcess();
    windows.destroyWindow(window);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("<<" + host::toUtf8(text) + ">>"), std::string::npos) << run.out;
}

// A block written in place (the way a large pushed text goes on the clipboard) is what another
// process reads, and this process reads it back in place, without a copy of its own.
TEST(ClipboardWin32, ABlockWrittenInPlaceIsReadInPlaceAndByASecondProcess) {
    const ClipboardSystemAccess clip = windowsClipboardSystem();
    const WindowSystemAccess windows = windowsWindowSystem();
    const WindowHandle window = windowWithClipboardOpen(windows, clip, u"filler");
    if (window == 0) GTEST_SKIP() << kNoClipboard;
    ASSERT_EQ(clip.empty(), 0u);
    const std::u16string text = u"written in place \u4e2d " + host::toWide(std::to_string(GetTickCount64()));
    const std::vector<std::uint8_t> block = testing::unicodeTextBlock(text);
    ASSERT_EQ(clip.setDataFilled(kCfUnicodeText, block.size(),
                                 [&](std::uint8_t* out) { std::memcpy(out, block.data(), block.size()); }),
              0u);
    ASSERT_TRUE(clip.close());
    const host::ProgramRun run = secondProcess();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("<<" + host::toUtf8(text) + ">>"), std::string::npos) << run.out;

    ASSERT_EQ(clip.open(window), 0u);
    std::vector<std::uint8_t> seen;
    EXPECT_TRUE(clip.readDataWith(kCfUnicodeText, [&](std::span<const std::uint8_t> bytes) {
        seen.assign(bytes.begin(), bytes.end());
    }));
    clip.close();
    windows.destroyWindow(window);
    ASSERT_GE(seen.size(), block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), seen.begin()));
}

// A pushed image goes on the real clipboard as its PNG, the CF_DIBV5 decoded into its block and
// the CF_DIB made from that block while the clipboard is still open; and a bitmap left alone on
// the clipboard becomes a PNG of the same pixels.
TEST(ClipboardWin32, AnImageLandsInItsThreeFormatsAndABitmapBecomesItsPng) {
    constexpr std::uint32_t kWidth = 37, kHeight = 23;  // rows of 111 bytes in the CF_DIB: padded
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    auto writer = createPngWriter(kWidth, kHeight, true);
    writer->writeRows(pixels.data(), kHeight, kWidth * 4);
    const std::vector<std::uint8_t> png = writer->finish();

    const ClipboardSystemAccess clip = windowsClipboardSystem();
    const WindowSystemAccess windows = windowsWindowSystem();
    const WindowHandle window = windowWithClipboardOpen(windows, clip, u"image");
    if (window == 0) GTEST_SKIP() << kNoClipboard;
    clip.close();
    EXPECT_NO_THROW(writeImage(window, PngImage{png, kWidth, kHeight}, std::nullopt));
    ASSERT_EQ(clip.open(window), 0u);
    std::vector<std::uint8_t> onClipboard, dibV5, dib;
    EXPECT_TRUE(clip.readData(clip.registerFormat(u"PNG"), onClipboard));
    EXPECT_TRUE(clip.readData(kCfDibV5, dibV5));
    EXPECT_TRUE(clip.readData(kCfDib, dib));
    clip.close();
    windows.destroyWindow(window);
    EXPECT_TRUE(onClipboard.size() >= png.size() && std::equal(png.begin(), png.end(), onClipboard.begin()));
    const std::size_t rowBytes = std::size_t{kWidth} * 4;
    ASSERT_GE(dibV5.size(), 124 + pixels.size());
    for (std::uint32_t r = 0; r < kHeight; ++r)
        EXPECT_EQ(std::memcmp(dibV5.data() + 124 + std::size_t{kHeight - 1 - r} * rowBytes, pixels.data() + r * rowBytes, rowBytes), 0)
            << "CF_DIBV5 row " << r;
    const std::size_t stride = (std::size_t{kWidth} * 3 + 3) & ~std::size_t{3};
    ASSERT_GE(dib.size(), 40 + stride * kHeight);
    for (std::uint32_t r = 0; r < kHeight; ++r) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const std::uint8_t* p = pixels.data() + r * rowBytes + x * 4;
            const std::uint8_t* d = dib.data() + 40 + std::size_t{kHeight - 1 - r} * stride + x * 3;
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(d[c], (p[c] * p[3] + 255.0 * (255 - p[3])) / 255.0, 1.0) << "CF_DIB at " << x << "," << r;
        }
    }
    const PngImage back = dibToPng(std::move(dibV5));
    EXPECT_EQ(back.width, kWidth);
    EXPECT_EQ(back.height, kHeight);
    EXPECT_EQ(pngToBgra(back.png, kWidth, kHeight), pixels);
}

// A pushed text with its HTML goes on the real clipboard as two blocks written in place, the
// UTF-16 text and the rebuilt CF_HTML with its NUL, and a read sanitises the HTML where it lies
// and rebuilds the document the client gets.
TEST(ClipboardWin32, ATextWithItsHtmlIsWrittenAndReadInPlace) {
    const ClipboardSystemAccess clip = windowsClipboardSystem();
    const WindowSystemAccess windows = windowsWindowSystem();
    const WindowHandle window = windowWithClipboardOpen(windows, clip, u"rich");
    if (window == 0) GTEST_SKIP() << kNoClipboard;
    clip.close();
    const std::string text = "h\xC3\xA9llo \xE4\xB8\xAD";  // "héllo 中"
    const std::string fragment = "<p><b>h\xC3\xA9llo</b> \xE4\xB8\xAD</p>";  // passes the sanitizer as it is
    const std::string sent = testing::cfHtmlDocument("<p onclick=\"x()\"><b>h\xC3\xA9llo</b> \xE4\xB8\xAD</p>");
    EXPECT_NO_THROW(writeTextAndHtml(window, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                     std::vector<std::uint8_t>(sent.begin(), sent.end()), std::nullopt));
    ASSERT_EQ(clip.open(window), 0u);
    std::vector<std::uint8_t> unicode, html;
    EXPECT_TRUE(clip.readData(kCfUnicodeText, unicode));
    EXPECT_TRUE(clip.readData(clip.registerFormat(u"HTML Format"), html));
    clip.close();
    const std::vector<std::uint8_t> expectedText = testing::unicodeTextBlock(u"h\u00e9llo \u4e2d");
    ASSERT_GE(unicode.size(), expectedText.size());
    unicode.resize(expectedText.size());  // the system may round a block up
    EXPECT_EQ(unicode, expectedText);
    const std::string document = testing::cfHtmlDocument(fragment);
    std::vector<std::uint8_t> expectedHtml(document.begin(), document.end());
    expectedHtml.push_back(0);
    ASSERT_GE(html.size(), expectedHtml.size());
    html.resize(expectedHtml.size());
    EXPECT_EQ(html, expectedHtml);

    ReadOptions options;
    options.allowText = options.wantHtml = true;
    const Snapshot s = readSnapshot(window, options);
    windows.destroyWindow(window);
    ASSERT_TRUE(s.text);
    EXPECT_EQ(std::string(s.text->utf8.begin(), s.text->utf8.end()), text);
    ASSERT_TRUE(s.html);
    EXPECT_EQ(std::string(s.html->begin(), s.html->end()), document);
}

TEST(ClipboardWin32, TheListenerHearsACopyOfAnotherProcess) {
    const ClipboardSystemAccess clip = windowsClipboardSystem();
    const WindowSystemAccess windows = windowsWindowSystem();
    const WindowHandle window = windows.createStaticMessageWindow(u"listener");
    ASSERT_NE(window, 0u);
    if (!clip.addListener(window)) {
        windows.destroyWindow(window);
        GTEST_SKIP() << "AddClipboardFormatListener is not available here";
    }
    SetEnvironmentVariableW(L"ZORVANE_CLIPBOARD_HELPER_WRITE", L"from the second process");
    const host::ProgramRun run = secondProcess();
    SetEnvironmentVariableW(L"ZORVANE_CLIPBOARD_HELPER_WRITE", nullptr);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    bool heard = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint32_t error = 0;
    const WaitEvent never = windows.createEvent(error);
    while (!heard && std::chrono::steady_clock::now() < deadline) {
        windows.waitForEventOrInput(never, 100);
        WindowMessage m;
        while (windows.peekMessage(m)) {
            heard = heard || m.message == kWmClipboardUpdate;
            windows.dispatchMessage(m);
        }
    }
    clip.removeListener(window);
    windows.destroyWindow(window);
    if (!heard && host::runningUnderWine())
        GTEST_SKIP() << "Wine delivers WM_CLIPBOARDUPDATE only with a display driver's clipboard manager";
    EXPECT_TRUE(heard);
    // And the text arrived.
    const WindowHandle reader = windows.createStaticMessageWindow(u"reader");
    ASSERT_EQ(clip.open(reader), 0u);
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(clip.readData(kCfUnicodeText, bytes));
    clip.close();
    windows.destroyWindow(reader);
    EXPECT_EQ(bytes, testing::unicodeTextBlock(u"from the second process"));
}

TEST(ClipboardWin32, ASnapshotOfTheRealClipboard) {
    const WindowSystemAccess windows = windowsWindowSystem();
    const ClipboardSystemAccess clip = windowsClipboardSystem();
    const WindowHandle window = windowWithClipboardOpen(windows, clip, u"snapshot");
    if (window == 0) GTEST_SKIP() << kNoClipboard;
    clip.empty();
    clip.setData(kCfUnicodeText, testing::unicodeTextBlock(u"snap"));
    clip.close();
    const Snapshot s = readSnapshot(window, true, true);
    windows.destroyWindow(window);
    ASSERT_TRUE(s.text);
    EXPECT_EQ(std::string(s.text->utf8.begin(), s.text->utf8.end()), "snap");
    EXPECT_EQ(s.text->units, 4u);
    EXPECT_EQ(s.owner, window);
}

}  // namespace
}  // namespace host::clipboard

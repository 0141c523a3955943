// Writing the clipboard against the in-memory clipboard: the expected-sequence guard, the retry
// schedule, the recovery step, the file-drop block byte for byte, the image bounds, and a
// completed tree that goes to CF_HDROP or, with a path of 260 units, to a data object.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "clipboard/model/system/clipboard_open.h"
#include "clipboard/model/files/clipboard_storage.h"
#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/system/clipboard_write.h"
#include "clipboard/model/formats/images.h"
#include "foundation/platform/error_testing.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

using host::errorOf;
using testing::item;

struct Writer {
    testing::FakeClipboard fake;
    ClipboardSystemAccess clipboard = fake.access();
    OleClipboardAccess ole;
    TransferFileAccess files = sharedTransferFileAccess();
    std::vector<std::uint32_t> pauses;
    int oleSets = 0;
    Writer() {
        clipboard.sleep = [this](std::uint32_t ms) { pauses.push_back(ms); };
        ole.setClipboard = [this](PullDataObject*) {
            ++oleSets;
            ++fake.sequence;
            return kSOk;
        };
        ole.isCurrent = [](PullDataObject*) { return false; };
        ole.isOleWindow = [](WindowHandle) { return false; };
        files.isAbsolute = isWindowsAbsolutePath;
        files.attributes = [](const std::u16string&) { return std::optional<std::uint32_t>(kAttributeArchive); };
    }
    ClipboardWriteSystem system() { return {clipboard, ole, files}; }
};

TEST(ClipboardWrite, SequenceMismatchLeavesTheClipboardUntouched) {
    Writer w;
    w.fake.setText(u"before");
    const std::uint32_t sequence = w.fake.sequence;
    EXPECT_EQ(errorOf([&] { writeText(1, u"after", sequence + 1, w.system()); }), "clipboard_changed");
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(w.clipboard.readData(kCfUnicodeText, bytes));
    EXPECT_EQ(bytes, testing::unicodeTextBlock(u"before"));
    EXPECT_FALSE(w.fake.open);  // closed again on the failure path
    EXPECT_NO_THROW(writeText(1, u"after", sequence, w.system()));
    ASSERT_TRUE(w.clipboard.readData(kCfUnicodeText, bytes));
    EXPECT_EQ(bytes, testing::unicodeTextBlock(u"after"));
}

TEST(ClipboardWrite, BusyClipboardIsTried87TimesWithin2000Ms) {
    Writer w;
    w.fake.failOpens = 1000;
    lastFailureDetail = 0;
    EXPECT_EQ(errorOf([&] { writeText(1, u"x", std::nullopt, w.system()); }), "clipboard_busy");
    // No recovery applies (nothing of ours holds it), so one attempt: 87 opens.
    EXPECT_EQ(w.fake.opens, 87);
    std::uint32_t total = 0;
    for (std::uint32_t p : w.pauses) total += p;
    EXPECT_EQ(total, 2000u);
    EXPECT_EQ(std::count(w.pauses.begin(), w.pauses.end(), 10u), 10);
    EXPECT_EQ(lastFailureDetail & 0xFFFF, 5u);
}

TEST(ClipboardWrite, RecoveryClosesAClipboardThisThreadLeftOpen) {
    Writer w;
    // An interrupted read of this thread left the clipboard open: every open fails until the
    // recovery step closes it, and the second attempt succeeds.
    w.fake.open = true;
    int opens = 0;
    w.clipboard.open = [&](WindowHandle) -> std::uint32_t {
        ++opens;
        if (w.fake.open) return 5;
        w.fake.open = true;
        return 0;
    };
    EXPECT_NO_THROW(writeText(1, u"x", std::nullopt, w.system()));
    EXPECT_EQ(opens, 88);
    EXPECT_FALSE(w.fake.open);
}

// An image goes on as its PNG, the CF_DIBV5 decoded into its block and the CF_DIB made from that
// block; a PNG that does not decode is refused before the clipboard is emptied, and a write that
// failed after the PNG was given back is not written again without it.
TEST(ClipboardWrite, AnImageIsCheckedWholeFirstAndWrittenOnceInItsThreeForms) {
    constexpr std::uint32_t kSide = 19;  // CF_DIB rows of 57 bytes: padded
    std::vector<std::uint8_t> pixels(std::size_t{kSide} * kSide * 4);
    std::mt19937 noise(7);
    for (auto& byte : pixels) byte = static_cast<std::uint8_t>(noise());
    auto writer = createPngWriter(kSide, kSide, true);
    writer->writeRows(pixels.data(), kSide, kSide * 4);
    const std::vector<std::uint8_t> png = writer->finish();
    {
        SCOPED_TRACE("written");
        Writer w;
        EXPECT_NO_THROW(writeImage(1, PngImage{png, kSide, kSide}, std::nullopt, w.system()));
        std::vector<std::uint8_t> block;
        ASSERT_TRUE(w.clipboard.readData(w.fake.format(u"PNG"), block));
        EXPECT_EQ(block, png);
        ASSERT_TRUE(w.clipboard.readData(kCfDibV5, block));
        EXPECT_EQ(block, buildDibV5(pixels, kSide, kSide));
        ASSERT_TRUE(w.clipboard.readData(kCfDib, block));
        EXPECT_EQ(block, buildDib(pixels, kSide, kSide));
    }
    {
        SCOPED_TRACE("cut short");
        Writer w;
        w.fake.setText(u"before");
        const std::uint32_t sequence = w.fake.sequence;
        std::vector<std::uint8_t> cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
        EXPECT_EQ(errorOf([&] { writeImage(1, PngImage{cut, kSide, kSide}, std::nullopt, w.system()); }),
                  "clipboard_image_invalid");
        EXPECT_EQ(w.fake.sequence, sequence);
        std::vector<std::uint8_t> text;
        ASSERT_TRUE(w.clipboard.readData(kCfUnicodeText, text));
        EXPECT_EQ(text, testing::unicodeTextBlock(u"before"));
    }
    {
        SCOPED_TRACE("the CF_DIB refused");
        Writer w;
        // The owner is this process's own data-object window: a failed write would be tried again.
        w.ole.isOleWindow = [](WindowHandle) { return true; };
        const ClipboardSystemAccess fake = w.fake.access();
        int empties = 0;
        w.clipboard.empty = [&] {
            ++empties;
            return fake.empty();
        };
        w.clipboard.setDataFilled = [&](std::uint32_t format, std::size_t size,
                                        const std::function<void(std::uint8_t*)>& fill) -> std::uint32_t {
            std::vector<std::uint8_t> block(size);
            fill(block.data());
            return format == kCfDib ? 8 : fake.setData(format, block);
        };
        EXPECT_EQ(errorOf([&] { writeImage(1, PngImage{png, kSide, kSide}, std::nullopt, w.system()); }),
                  "clipboard_write_failed");
        EXPECT_EQ(empties, 1) << "not written again once the PNG was given back";
        std::vector<std::uint8_t> block;
        ASSERT_TRUE(w.clipboard.readData(w.fake.format(u"PNG"), block));
        EXPECT_EQ(block, png);
    }
}

TEST(ClipboardWrite, DropFilesGolden) {
    const auto block = renderFileDropGlobal({u"C:\\a", u"D:\\bc"});
    const std::vector<std::uint8_t> golden = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                              'C', 0, ':', 0, '\\', 0, 'a', 0, 0, 0,
                                              'D', 0, ':', 0, '\\', 0, 'b', 0, 'c', 0, 0, 0,
                                              0, 0};
    EXPECT_EQ(block, golden);
    EXPECT_EQ(block.size(), 20u + 2 * (1 + 5 + 6));
    EXPECT_EQ(errorOf([] { renderFileDropGlobal({}); }), "clipboard_file_count_limit");
}

TEST(ClipboardWrite, FileListChecks) {
    Writer w;
    struct Case {
        const char* name;
        std::u16string path;
        const char* error;
    } cases[] = {
        {"drive alone", u"C:", "clipboard_file_path_invalid"},
        {"drive and name", u"C:name", "clipboard_file_path_invalid"},
        {"single backslash", u"\\name", "clipboard_file_path_invalid"},
        {"absolute", u"C:\\name", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { writeFiles(1, {c.path}, std::nullopt, false, w.system()); }), c.error);
    }
    w.files.attributes = [](const std::u16string&) { return std::optional<std::uint32_t>(kAttributeDirectory); };
    EXPECT_EQ(errorOf([&] { writeFiles(1, {u"C:\\d"}, std::nullopt, false, w.system()); }), "clipboard_file_not_materialized");
    EXPECT_EQ(errorOf([&] { writeFiles(1, {u"C:\\d"}, std::nullopt, true, w.system()); }), "");
    EXPECT_EQ(errorOf([&] { writeFiles(1, {}, std::nullopt, true, w.system()); }), "clipboard_file_count_limit");
}

TEST(ClipboardWrite, ImageBoundsAndFormats) {
    Writer w;
    auto writer = createPngWriter(1, 1, true);
    const std::uint8_t pixel[4] = {0x10, 0x20, 0x30, 0x00};
    writer->writeRows(pixel, 1, 4);
    const auto png = writer->finish();
    PngImage image{png, 8001, 8000};
    EXPECT_EQ(errorOf([&] { writeImage(1, image, std::nullopt, w.system()); }), "clipboard_image_too_large");
    image = PngImage{png, 1, 1};
    EXPECT_NO_THROW(writeImage(1, image, std::nullopt, w.system()));
    std::vector<std::uint8_t> dib;
    ASSERT_TRUE(w.clipboard.readData(kCfDib, dib));
    ASSERT_EQ(dib.size(), 40u + 4);
    // Alpha 0 composited on white.
    EXPECT_EQ(dib[40], 255);
    EXPECT_EQ(dib[41], 255);
    EXPECT_EQ(dib[42], 255);
}

TEST(ClipboardWrite, CompletedTreeGoesToHdropOrADataObjectAt260Units) {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path() / ("zorvane-write-" + std::to_string(rd()));
    std::filesystem::create_directories(base);
    const std::u16string root = (std::filesystem::canonical(base) / "S").u16string();
    std::filesystem::create_directories(std::filesystem::path(root));
    // The transfer directory is root + separator + 41 units; entries are sized so that
    // directory + 1 + path is 259 and then 260.
    const std::size_t directoryLength = root.size() + 1 + 41;
    for (std::size_t total : {259u, 260u}) {
        SCOPED_TRACE(total);
        const std::size_t nameLength = total - directoryLength - 1;
        if (nameLength < 1 || nameLength > 255) GTEST_SKIP() << "the temporary folder's path is too long for this case";
        std::vector<Item> items(1);
        items[0].kind = "file";
        items[0].size = 0;
        items[0].path = std::u16string(nameLength, u'n');
        SourceLimits limits{10, 100, 100, 100, 10, 8, 1024, 100};
        auto content = createIncomingContent("tree", items, &root, {}, limits);
        content->finishItem(0, host::sha256Hex(std::string_view()));
        StagedPublishHooks hooks;
        int hdrop = 0, tree = 0;
        hooks.files = [&](WindowHandle, const std::vector<std::u16string>&, ExpectedSequence, bool dirs) {
            EXPECT_TRUE(dirs);
            ++hdrop;
            return 7u;
        };
        hooks.tree = [&](const std::vector<TreeEntry>&, ExpectedSequence) {
            ++tree;
            return 8u;
        };
        const std::uint32_t sequence = applyCompletedTransfer(*content, 1, std::nullopt, hooks);
        EXPECT_EQ(sequence, total == 259 ? 7u : 8u);
        EXPECT_EQ(content->usedDataObject(), total == 260);
        EXPECT_EQ(errorOf([&] { applyCompletedTransfer(*content, 1, std::nullopt, hooks); }),
                  "clipboard_transfer_not_complete");
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

}  // namespace
}  // namespace host::clipboard

// Writing the clipboard against the in-memory clipboard: the expected-sequence guard, the retry
// schedule, the recovery step, the file-drop block byte for byte, the image bounds, and a
// completed tree that goes to CF_HDROP or, with a path of 260 units, to a data object.
#include <gtest/gtest.h>

#include <filesystem>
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

// Staging virtual files from a data object on the simulated clipboard: a local tree object is
// published (as another program would put its virtual files there) and staged into the storage
// folder's "source-" folder, which goes with its last reference.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clipboard/model/files/clipboard_storage.h"
#include "clipboard/model/system/clipboard_write.h"
#include "clipboard/model/files/source_staging.h"
#include "clipboard/model/files/transfer_storage.h"
#include "foundation/platform/linux_root_testing.h"

namespace host::clipboard {
namespace {

namespace fs = std::filesystem;

TEST(SourceStaging, StagesAPublishedTreeAndDeletesItWithItsLastReference) {
    host::ScopedLinuxRoot root;
    const fs::path source = root.path() / "source";
    fs::create_directories(source / "dir");
    std::ofstream(source / "dir" / "a.txt") << "alpha";
    std::ofstream(source / "b.bin") << std::string(70000, 'b');
    std::vector<TreeEntry> entries = {
        {u"dir", (source / "dir").u16string(), true, 0, 0},
        {u"dir\\a.txt", (source / "dir" / "a.txt").u16string(), false, 5, 0},
        {u"b.bin", (source / "b.bin").u16string(), false, 70000, 0},
    };
    std::thread([&] { publishLocalTree(entries, std::nullopt); }).join();

    const std::u16string storage = (root.path() / "Storage").u16string();
    StageSettings settings;
    settings.parentDirectory = storage;
    settings.limits = SourceLimits{100, 1000000, 1000000, 1000, 100, 8, 260, 1000};
    std::uint64_t lastBytes = 0;
    settings.progress = [&](std::uint64_t bytes, std::uint64_t, std::uint64_t) { lastBytes = bytes; };
    auto staged = stageClipboardFiles(settings);
    ASSERT_TRUE(staged);
    const auto tops = staged->topLevelPaths();
    ASSERT_EQ(tops.size(), 2u);
    const fs::path folder = fs::path(tops[0]).parent_path();
    EXPECT_TRUE(isStagedSourceName(folder.filename().u16string()));
    std::ifstream a(folder / "dir" / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "alpha");
    EXPECT_EQ(fs::file_size(folder / "b.bin"), 70000u);
    staged.reset();
    EXPECT_FALSE(fs::exists(folder));
}

TEST(SourceStaging, DescriptorChecks) {
    auto record = [](std::u16string name, std::uint32_t flags, std::uint32_t attributes, std::uint64_t size) {
        std::vector<std::uint8_t> r(592, 0);
        for (int i = 0; i < 4; ++i) r[i] = static_cast<std::uint8_t>(flags >> (8 * i));
        for (int i = 0; i < 4; ++i) r[36 + i] = static_cast<std::uint8_t>(attributes >> (8 * i));
        for (int i = 0; i < 4; ++i) r[64 + i] = static_cast<std::uint8_t>(size >> (32 + 8 * i));
        for (int i = 0; i < 4; ++i) r[68 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        for (std::size_t k = 0; k < name.size(); ++k) {
            r[72 + 2 * k] = static_cast<std::uint8_t>(name[k]);
            r[72 + 2 * k + 1] = static_cast<std::uint8_t>(name[k] >> 8);
        }
        return r;
    };
    auto listing = [&](std::vector<std::vector<std::uint8_t>> records, std::uint32_t count) {
        std::vector<std::uint8_t> out(4, 0);
        out[0] = static_cast<std::uint8_t>(count);
        for (auto& r : records) out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    const SourceLimits limits{100, 1000, 10000, 1000, 100, 8, 20, 1000};
    auto errorOf = [&](const std::vector<std::uint8_t>& bytes) -> std::string {
        std::uint64_t total = 0;
        try {
            readFileGroupDescriptor(bytes, limits, total);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"count 0", listing({}, 0), "unsupported_clipboard_format"},
        {"count beyond the records", listing({record(u"a", 0, 0, 0)}, 2), "clipboard_selected_file_unavailable"},
        {"case duplicate", listing({record(u"a", 0, 0, 0), record(u"A", 0, 0, 0)}, 2), "clipboard_selected_file_unavailable"},
        {"file under a file", listing({record(u"a", 0, 0, 0), record(u"a\\b", 0, 0, 0)}, 2), "clipboard_selected_file_unavailable"},
        {"dot dot", listing({record(u"..\\x", 0, 0, 0)}, 1), "clipboard_selected_file_unavailable"},
        {"reserved name", listing({record(u"con", 0, 0, 0)}, 1), "clipboard_selected_file_unavailable"},
        {"trailing dot", listing({record(u"a.", 0, 0, 0)}, 1), "clipboard_selected_file_unavailable"},
        {"21 units", listing({record(std::u16string(21, u'n'), 0, 0, 0)}, 1), "clipboard_path_too_long"},
        {"implicit folder", listing({record(u"d\\x", 0, 0, 0), record(u"d\\y", 0, 0, 0), record(u"d\\", 0x4, 0, 0)}, 3), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.bytes), c.error);
    }
    std::uint64_t total = 0;
    const auto entries = readFileGroupDescriptor(cases[8].bytes, limits, total);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].relativePath, u"d");
    EXPECT_FALSE(entries[0].implicit);  // made explicit by its own record
    EXPECT_EQ(entries[0].descriptorIndex, 2);
}

}  // namespace
}  // namespace host::clipboard

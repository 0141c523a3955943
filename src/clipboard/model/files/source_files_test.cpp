#include "clipboard/model/files/source_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "clipboard/model/files/local_files_testing.h"
#include "clipboard/model/system/snapshot.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

using testing::MemoryFiles;

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::string digestOf(const std::string& text) { return host::sha256Hex(text); }

std::string readAll(SourceFile& file, std::size_t chunk) {
    std::string out;
    for (;;) {
        const std::vector<std::uint8_t> bytes = file.readNext(chunk);
        if (bytes.empty()) return out;
        out.append(bytes.begin(), bytes.end());
    }
}

TEST(ClipboardSourceFiles, ReadsInChunksAndFinishesWithTheDigest) {
    MemoryFiles fs;
    const std::string content(100000, 'q');
    fs.add(u"C:\\d\\a.bin", content);
    fs.add(u"C:\\d\\empty", "");
    SourceFile file(fs.access(), u"C:\\d\\a.bin");
    EXPECT_EQ(file.entry().name, u"a.bin");
    EXPECT_EQ(failure([&] { file.readNext(0); }), "clipboard_chunk_limit");
    EXPECT_EQ(failure([&] { file.readNext(65537); }), "clipboard_chunk_limit");
    EXPECT_EQ(failure([&] { file.finish(); }), "clipboard_file_not_complete");
    EXPECT_EQ(readAll(file, 32768), content);
    // The digest of 100000 bytes "q", from an outside SHA-256.
    EXPECT_EQ(file.finish(), "7572f8be61469d7d661f13f715581800783290dd80d64a9a96932218fb32b3dc");
    EXPECT_EQ(file.finish(), "7572f8be61469d7d661f13f715581800783290dd80d64a9a96932218fb32b3dc");
    SourceFile empty(fs.access(), u"C:\\d\\empty");
    EXPECT_TRUE(empty.readNext(100).empty());
    EXPECT_EQ(empty.finish(), kEmptyDigest);
}

TEST(ClipboardSourceFiles, OpenRefusals) {
    MemoryFiles fs;
    fs.add(u"C:\\d\\locked", "x");
    fs.at(u"C:\\d\\locked").locked = true;
    fs.add(u"C:\\d\\link", "x");
    fs.at(u"C:\\d\\link").link = true;
    fs.addFolder(u"C:\\d\\folder");
    fs.add(u"C:\\d\\con", "x");
    fs.add(u"C:relative", "x");
    struct Case {
        std::u16string path;
        std::string reason;
    };
    const Case cases[] = {
        {u"C:\\d\\locked", "clipboard_file_locked"},
        {u"C:\\d\\link", "clipboard_regular_files_only"},
        {u"C:\\d\\folder", "clipboard_regular_files_only"},
        {u"C:\\d\\missing", "clipboard_selected_file_unavailable"},
        {u"C:\\d\\con", "clipboard_selected_file_unavailable"},
        {u"C:relative", "clipboard_selected_file_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(host::toUtf8(c.path));
        EXPECT_EQ(failure([&] { SourceFile(fs.access(), c.path); }), c.reason);
    }
}

TEST(ClipboardSourceFiles, AFileIsNeverTrustedToStayTheSame) {
    MemoryFiles fs;
    fs.add(u"C:\\d\\a.txt", std::string(70000, 'a'));
    {
        // Moved on its volume: found again by its id.
        SourceFile file(fs.access(), u"C:\\d\\a.txt");
        fs.rename(u"C:\\d\\a.txt", u"C:\\d\\b.txt");
        EXPECT_EQ(readAll(file, 65536).size(), 70000u);
        EXPECT_EQ(file.finish().size(), 64u);
        fs.rename(u"C:\\d\\b.txt", u"C:\\d\\a.txt");
    }
    {
        // The same move where the volume cannot open by id (a network share).
        fs.openByIdWorks = false;
        SourceFile file(fs.access(), u"C:\\d\\a.txt");
        fs.rename(u"C:\\d\\a.txt", u"C:\\d\\b.txt");
        EXPECT_EQ(failure([&] { file.readNext(100); }), "clipboard_selected_file_changed");
        fs.rename(u"C:\\d\\b.txt", u"C:\\d\\a.txt");
        fs.openByIdWorks = true;
    }
    {
        // Rewritten with the same size: refused at the next chunk.
        SourceFile file(fs.access(), u"C:\\d\\a.txt");
        EXPECT_EQ(file.readNext(65536).size(), 65536u);
        fs.rewrite(u"C:\\d\\a.txt", std::string(70000, 'b'));
        EXPECT_EQ(failure([&] { file.readNext(65536); }), "clipboard_selected_file_changed");
    }
    {
        // Rewritten after its last chunk: refused at the finish.
        SourceFile file(fs.access(), u"C:\\d\\a.txt");
        readAll(file, 65536);
        fs.rewrite(u"C:\\d\\a.txt", std::string(70000, 'c'));
        EXPECT_EQ(failure([&] { file.finish(); }), "clipboard_selected_file_changed");
    }
    {
        // Replaced by another file under the same path.
        SourceFile file(fs.access(), u"C:\\d\\a.txt");
        fs.rename(u"C:\\d\\a.txt", u"C:\\d\\old.txt");
        fs.add(u"C:\\d\\a.txt", std::string(70000, 'c'));
        fs.openByIdWorks = false;
        EXPECT_EQ(failure([&] { file.readNext(10); }), "clipboard_selected_file_changed");
    }
}

TEST(ClipboardSourceFiles, OffersAndTheirRegistry) {
    MemoryFiles fs;
    fs.add(u"C:\\d\\f.txt", "hello world");
    LocalTree tree;
    tree.entries = {TreeEntry{u"d", u"C:\\d", true, 0, 0}, TreeEntry{u"d\\f.txt", u"C:\\d\\f.txt", false, 11, 0x20}};
    fs.addFolder(u"C:\\d");
    tree.tops = 1;
    std::shared_ptr<SourceOffer> offer = buildFileOffer("r1", tree, fs.access());
    EXPECT_EQ(offer->transferCount(), 1u);
    EXPECT_EQ(offer->totalBytes(), 11u);
    EXPECT_EQ(offer->itemMtime(1), fileTimeToUnixMilliseconds(130000000000000000ULL));
    EXPECT_EQ(failure([&] { offer->itemMtime(2); }), "clipboard_transfer_not_active");

    // A pull from the middle hashes what it returns.
    auto reader = offer->openItemReader(0, 6);
    EXPECT_EQ(reader->readNext(100), (std::vector<std::uint8_t>{'w', 'o', 'r', 'l', 'd'}));
    EXPECT_EQ(reader->finish(), digestOf("world"));
    auto atEnd = offer->openItemReader(0, 11);
    EXPECT_TRUE(atEnd->readNext(100).empty());
    EXPECT_EQ(atEnd->finish(), kEmptyDigest);
    EXPECT_EQ(failure([&] { offer->openItemReader(0, 12); }), "clipboard_chunk_out_of_order_or_bounds");
    EXPECT_EQ(failure([&] { offer->openItemReader(1, 0); }), "clipboard_transfer_not_active");

    SourceOfferRegistry registry;
    std::uint32_t sequence = 5;
    const auto hook = [&] { return sequence; };
    registerSourceOffer(registry, offer, 5, true);
    EXPECT_NE(openOfferItem(registry, "r1", 0, 0, hook), nullptr);
    sequence = 6;  // the local clipboard changed: a bound offer dies
    EXPECT_EQ(failure([&] { openOfferItem(registry, "r1", 0, 0, hook); }), "clipboard_offer_expired");
    registerSourceOffer(registry, buildFileOffer("r2", tree, fs.access()), 0, false);
    registerSourceOffer(registry, buildFileOffer("r3", tree, fs.access()), 0, false);
    EXPECT_EQ(findSourceOffer(registry, "r1"), nullptr) << "two newer offers push the first out";
    EXPECT_EQ(failure([&] { openOfferItem(registry, "r1", 0, 0, hook); }), "clipboard_offer_expired");
    EXPECT_NE(openOfferItem(registry, "r2", 0, 0, nullptr), nullptr);
}

TEST(ClipboardSourceFiles, TreeTransferReadsFilesInOrder) {
    MemoryFiles fs;
    fs.addFolder(u"C:\\t");
    fs.add(u"C:\\t\\a", "aaa");
    fs.add(u"C:\\t\\b", "");
    SourceTransfer transfer(fs.access());
    transfer.setTree({TreeEntry{u"t", u"C:\\t", true, 0, 0}, TreeEntry{u"t\\a", u"C:\\t\\a", false, 3, 0},
                      TreeEntry{u"t\\b", u"C:\\t\\b", false, 0, 0}},
                     1, 0, 3);
    EXPECT_EQ(transfer.itemCount(), 2u);
    EXPECT_EQ(transfer.item(1).path, u"t\\b");
    EXPECT_EQ(failure([&] { transfer.readChunk(0, 1, 10); }), "clipboard_chunk_out_of_order_or_bounds");
    EXPECT_EQ(transfer.readChunk(0, 0, 10).size(), 3u);
    EXPECT_EQ(failure([&] { transfer.readChunk(0, 1, 10); }), "clipboard_chunk_out_of_order_or_bounds");
    EXPECT_EQ(transfer.finishItem(0), digestOf("aaa"));
    EXPECT_EQ(transfer.finishItem(1), kEmptyDigest) << "an empty file has no chunk";
    EXPECT_EQ(failure([&] { transfer.finishItem(2); }), "clipboard_transfer_not_active");
    EXPECT_EQ(failure([&] { transfer.readChunk(2, 0, 10); }), "clipboard_chunk_limit");
}

TEST(ClipboardSourceFiles, MatchesTransferredFiles) {
    MemoryFiles fs;
    fs.add(u"C:\\r\\a.txt", "abc");
    const std::vector<std::u16string> paths = {u"C:\\r\\a.txt"};
    EXPECT_TRUE(matchesTransferredFiles(paths, {{u"a.txt", 3}}, {digestOf("abc")}, fs.access()));
    EXPECT_FALSE(matchesTransferredFiles(paths, {{u"A.txt", 3}}, {digestOf("abc")}, fs.access()));
    EXPECT_FALSE(matchesTransferredFiles(paths, {{u"a.txt", 3}}, {digestOf("abd")}, fs.access()));
    EXPECT_FALSE(matchesTransferredFiles(paths, {}, {}, fs.access()));
    EXPECT_FALSE(matchesTransferredFiles({u"C:\\r\\none"}, {{u"none", 0}}, {kEmptyDigest}, fs.access()));
}

// The platform's own files: a real file on disk, and a path that is not absolute.
TEST(ClipboardSourceFiles, PlatformFiles) {
    // A name no other copy of the test takes at once (an unseeded std::rand gives every process the same).
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zorvane-source-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "real.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(5000, 'r');
    }
    {
        auto source = openSourceFile(file.u16string());
        EXPECT_EQ(source->entry().size, 5000u);
        EXPECT_EQ(readAll(*source, 4096), std::string(5000, 'r'));
        EXPECT_EQ(source->finish(), digestOf(std::string(5000, 'r')));
    }
    EXPECT_EQ(failure([] { openSourceFile(u"relative.bin"); }), "clipboard_selected_file_unavailable");
    EXPECT_EQ(failure([&] { openSourceFile(dir.u16string()); }), "clipboard_selected_file_unavailable")
        << "a folder cannot be opened for its data";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace host::clipboard

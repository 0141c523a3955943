// Receipts, incoming transfer files, the storage root and its room check, against the build's
// real file binding in a temporary folder (Linux: POSIX; Windows: the Win32 calls under Wine).
// Receipt bytes are compared with goldens written out by hand from the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>

#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/files/clipboard_storage.h"
#include "clipboard/model/files/incoming_files.h"
#include "clipboard/model/files/receipts.h"
#include "clipboard/model/files/source_staging.h"
#include "clipboard/model/files/transfer_storage.h"
#include "foundation/platform/error_testing.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

using host::errorOf;
using testing::item;

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A fresh folder; the storage root lies inside it, every path in the binding's own form.
class StorageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        base_ = fs::temp_directory_path() / ("zorvane-clip-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(base_);
        base_ = fs::canonical(base_);
        root = (base_ / "Storage").u16string();
        fs::create_directories(fs::path(root));
        files = sharedTransferFileAccess();
        // The room check reads the time through the table: tests move it.
        files.systemTime = [this] { return now; };
        now = sharedTransferFileAccess().systemTime();
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(base_, ec);
    }
    fs::path path(const std::u16string& p) const { return fs::path(p); }
    std::u16string pushFiles(const std::vector<std::pair<std::u16string, std::string>>& named) {
        std::vector<IncomingEntry> entries;
        for (const auto& [name, data] : named) entries.push_back({name, data.size()});
        auto incoming = prepareIncomingFiles(root, entries, files);
        std::vector<std::u16string> paths;
        std::vector<std::uint64_t> sizes;
        for (std::size_t i = 0; i < named.size(); ++i) {
            if (!named[i].second.empty()) incoming->writeChunk(i, 0, bytesOf(named[i].second));
            incoming->finishFile(i, host::sha256Hex(named[i].second));
            paths.push_back(joinPath(files, incoming->directory(), named[i].first));
            sizes.push_back(named[i].second.size());
        }
        incoming->markCommitted();
        writeFilesReceipt(root, paths, sizes, files);
        return incoming->directory();
    }

    fs::path base_;
    std::u16string root;
    TransferFileAccess files;
    std::uint64_t now = 0;
};

TEST(Receipts, FilesReceiptGoldenIs58Bytes) {
    const auto bytes = buildFilesReceipt({u"a.txt"}, {3}, 0x0102030405060708ULL);
    std::vector<std::uint8_t> golden = {'Z', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'C', 'L', 'I', 'P', '.', 'F', 'I', 'L',
                                        'E', 'S', '.', 'v', '1', 0, 0, 0,
                                        8, 7, 6, 5, 4, 3, 2, 1,  // created
                                        1, 0, 0, 0,              // count
                                        5, 0, 0, 0,              // name length
                                        'a', 0, '.', 0, 't', 0, 'x', 0, 't', 0,
                                        3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, golden);
    EXPECT_EQ(bytes.size(), 58u);
    const auto back = parseReceiptBytes(bytes, u"D:\\s\\transfer-x");
    EXPECT_EQ(back.completedAt, 0x0102030405060708ULL);
    ASSERT_EQ(back.files.size(), 1u);
    EXPECT_EQ(finalPathComponent(back.files[0]), u"a.txt");
}

TEST(Receipts, CountBoundsAndTheLongNameMend) {
    std::vector<std::u16string> names;
    // Appended, not u"f" + text: GCC 12 at -O3 takes that for an overlapping copy.
    for (int i = 0; i < 129; ++i) names.push_back(std::u16string(u"f").append(host::toWide(std::to_string(i))));
    std::vector<std::u16string> first128(names.begin(), names.begin() + 128);
    const auto ok = buildFilesReceipt(first128, std::vector<std::uint64_t>(128, 1), 5);
    EXPECT_EQ(parseReceiptBytes(ok, u"/s/t").files.size(), 128u);
    EXPECT_EQ(errorOf([&] { buildFilesReceipt(names, std::vector<std::uint64_t>(129, 1), 5); }),
              "Clipboard receipt is invalid");
    // A hand-made 129-record receipt is refused by the reader too.
    auto tooMany = buildFilesReceipt(first128, std::vector<std::uint64_t>(128, 1), 5);
    tooMany[32] = 129;
    EXPECT_EQ(errorOf([&] { parseReceiptBytes(tooMany, u"/s/t"); }), "Clipboard receipt is invalid");
    // Every name the writer can store is read back: 241 and 255 units (the writer's limit).
    for (std::size_t length : {240u, 241u, 255u}) {
        SCOPED_TRACE(length);
        const auto bytes = buildFilesReceipt({std::u16string(length, u'n')}, {1}, 5);
        EXPECT_EQ(parseReceiptBytes(bytes, u"/s/t").files.size(), 1u);
    }
    EXPECT_FALSE(filesReceiptFits(names));
    EXPECT_TRUE(filesReceiptFits(first128));
}

TEST(Receipts, ReaderRefusesMalformedReceipts) {
    const auto good = buildFilesReceipt({u"a.txt", u"b.txt"}, {3, 4}, 5);
    auto put = [](std::vector<std::uint8_t> b, std::size_t at, std::vector<std::uint8_t> v) {
        for (std::size_t i = 0; i < v.size(); ++i) b[at + i] = v[i];
        return b;
    };
    auto treeRecord = [](std::uint8_t kind, std::u16string path, std::uint64_t size) {
        // The magic copied into a zeroed header: growing a vector built from the literal makes
        // GCC 12 at -O3 see a read past the literal (-Warray-bounds).
        constexpr std::string_view magic = "Zorvane.CLIP.TREE.v1";
        std::vector<std::uint8_t> out(24, 0);
        std::copy(magic.begin(), magic.end(), out.begin());
        for (int i = 0; i < 8; ++i) out.push_back(i == 0 ? 5 : 0);
        for (int i = 0; i < 4; ++i) out.push_back(i == 0 ? 1 : 0);
        out.push_back(kind);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(path.size() >> (8 * i)));
        for (char16_t c : path) {
            out.push_back(static_cast<std::uint8_t>(c));
            out.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        return out;
    };
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<std::uint8_t> cut(good.begin(), good.end() - 3);
    // "b.txt" becomes "A.TXT": a case duplicate of "a.txt".
    auto duplicate = put(good, 36 + 4 + 10 + 8 + 4, {'A', 0, '.', 0, 'T', 0, 'X', 0, 'T', 0});
    std::vector<std::uint8_t> big(65537, 0);
    std::copy(good.begin(), good.begin() + 24, big.begin());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"empty", {}, "Clipboard receipt is invalid"},
        {"trailing", trailing, "Clipboard receipt contains trailing data"},
        {"truncated", cut, "Clipboard receipt is truncated"},
        {"case duplicate", duplicate, "Clipboard receipt item is invalid"},
        {"65537 bytes", big, "Clipboard receipt is invalid"},
        {"con", buildFilesReceipt({u"x"}, {1}, 5), ""},
        {"tree kind 2", treeRecord(2, u"a", 0), "Clipboard receipt item is invalid"},
        {"tree dir size 5", treeRecord(1, u"a", 5), "Clipboard receipt item is invalid"},
        {"tree slash", treeRecord(0, u"a/b", 1), "Clipboard receipt item is invalid"},
        {"tree trailing backslash", treeRecord(1, u"a\\", 0), "Clipboard receipt item is invalid"},
        {"tree dot component", treeRecord(0, u"a\\.\\b", 1), "Clipboard receipt item is invalid"},
        {"tree dotdot", treeRecord(0, u"..", 1), "Clipboard receipt item is invalid"},
        {"tree canonical", treeRecord(0, u"a\\b.txt", 1), ""},
    };
    // "x" becomes "con", a reserved name.
    cases[5].bytes = put(buildFilesReceipt({u"xyz"}, {1}, 5), 40, {'c', 0, 'o', 0, 'n', 0});
    cases[5].error = "Clipboard receipt item is invalid";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { parseReceiptBytes(c.bytes, u"/s/t"); }), c.error);
    }
}

TEST_F(StorageFolder, PushedFilesAreStoredWithReceiptAndExpireAfter24Hours) {
    const std::u16string transfer = pushFiles({{u"hello.txt", "hello"}, {u"empty.bin", ""}});
    {
        // Closed again before the deletion: an open file keeps Windows from deleting it.
        std::ifstream in(path(joinPath(files, transfer, u"hello.txt")), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    }
    const std::u16string receipt = receiptPathFor(root, transfer, files);
    ASSERT_TRUE(fs::exists(path(receipt)));
    const auto read = readTransferReceipt(root, receipt, transferIdOf(finalPathComponent(transfer)), files);
    EXPECT_EQ(read.files.size(), 2u);

    // A moment younger than 24 hours: kept; exactly 24 hours: expired with its receipt.
    now += (kTransferExpiryMs - 1) * 10000;
    requireClipboardStorageRoom(root, 10, {}, files);
    EXPECT_TRUE(fs::exists(path(transfer)));
    // Still on the clipboard: kept even when expired.
    now += 10000;
    requireClipboardStorageRoom(root, 10, {joinPath(files, transfer, u"hello.txt")}, files);
    EXPECT_TRUE(fs::exists(path(transfer)));
    requireClipboardStorageRoom(root, 10, {}, files);
    EXPECT_FALSE(fs::exists(path(transfer)));
    EXPECT_FALSE(fs::exists(path(receipt)));
}

// A receipt written under a clock that ran ahead (set right since) is not kept for that lead.
TEST_F(StorageFolder, AReceiptDatedFurtherAheadThanTheExpiryAgeExpires) {
    struct Case {
        std::uint64_t aheadMs;
        bool kept;
    };
    const Case cases[] = {{3600000, true}, {kTransferExpiryMs, true}, {kTransferExpiryMs + 1, false}, {365 * kTransferExpiryMs, false}};
    const std::uint64_t written = now;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aheadMs);
        now = written;
        const std::u16string transfer = pushFiles({{u"a.txt", "a"}});
        now = written - c.aheadMs * 10000;
        requireClipboardStorageRoom(root, 10, {}, files);
        EXPECT_EQ(fs::exists(path(transfer)), c.kept);
        EXPECT_EQ(fs::exists(path(receiptPathFor(root, transfer, files))), c.kept);
    }
}

TEST_F(StorageFolder, ReceiptWithLongNameIsExpiredToo) {
    // The mended reader: a 250-unit name used to leave its transfer behind for good.
    const std::u16string name(246, u'n');
    const std::u16string transfer = pushFiles({{name + u".txt", "x"}});
    now += kTransferExpiryMs * 10000;
    requireClipboardStorageRoom(root, 0, {}, files);
    EXPECT_FALSE(fs::exists(path(transfer)));
}

TEST_F(StorageFolder, QuotaAndTooManyEntries) {
    pushFiles({{u"a.bin", std::string(100, 'a')}});
    EXPECT_GT(clipboardStorageUsage(root, files), 100u);  // the file and its receipt
    const std::uint64_t used = clipboardStorageUsage(root, files);
    EXPECT_NO_THROW(requireClipboardStorageRoom(root, kStorageQuotaBytes - used, {}, files));
    EXPECT_EQ(errorOf([&] { requireClipboardStorageRoom(root, kStorageQuotaBytes - used + 1, {}, files); }),
              "clipboard_disk_full");
}

TEST_F(StorageFolder, OnlyTopLevelEntriesCountAgainstTheTopLevelBound) {
    // One pushed tree of 4100 files sits first; its files are nested entries, never top-level ones.
    struct Case {
        const char* name;
        int plainFiles;
        bool fits;
    } cases[] = {
        {"the tree and three more transfers", 3, true},
        {"4096 top-level entries with the tree", 4095, true},
        {"a 4097th", 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& e : fs::directory_iterator(path(root))) fs::remove_all(e.path());
        const fs::path tree = path(root) / ("transfer-" + std::string(32, 'a'));
        fs::create_directories(tree);
        for (int i = 0; i < 4100; ++i) std::ofstream(tree / std::string("f").append(std::to_string(i)));
        for (int i = 0; i < c.plainFiles; ++i) std::ofstream(path(root) / std::string("e").append(std::to_string(i)));
        if (c.fits) {
            EXPECT_NO_THROW(requireClipboardStorageRoom(root, 1, {}, files));
        } else {
            EXPECT_EQ(errorOf([&] { requireClipboardStorageRoom(root, 1, {}, files); }),
                      "Clipboard storage contains too many entries");
        }
    }
}

// A day of pastes: a transfer every 40 s fills the top level within 24 hours. The next paste
// still lands: the oldest transfers that nothing holds go first, never one on the clipboard.
// Transfers 24 hours old expire before anything is counted, however full the top level is.
TEST_F(StorageFolder, ADayOfPastesLetsTheOldestGoAndExpiresFirst) {
    constexpr std::uint64_t kStepMs = 40000;
    // What reaches the disk is not what this test is about: two thousand flushes would only slow it.
    files.flush = [](const TransferHandle&) { return true; };
    files.moveNew = [](const std::u16string& from, const std::u16string& to) {
        std::error_code error;
        if (fs::exists(fs::path(to), error)) return false;
        fs::rename(fs::path(from), fs::path(to), error);
        return !error;
    };
    const std::uint64_t start = now;
    std::vector<std::u16string> transfers;
    for (std::size_t i = 0; i < kStorageTopEntries / 2 + 1; ++i) {
        // Every room check scans the whole top level: the first stands for all.
        if (i == 0) {
            ASSERT_NO_THROW(requireClipboardStorageRoom(root, 1, {}, files));
        }
        transfers.push_back(pushFiles({{u"a.txt", "a"}}));
        now += kStepMs * 10000;
    }
    ASSERT_LT(now - start, kTransferExpiryMs * 10000);
    // 4098 entries: the two oldest go, hours before their expiry, and the next paste lands.
    ASSERT_NO_THROW(requireClipboardStorageRoom(root, 1, {}, files));
    EXPECT_FALSE(fs::exists(path(transfers[0])));
    EXPECT_FALSE(fs::exists(path(receiptPathFor(root, transfers[0], files))));
    EXPECT_FALSE(fs::exists(path(transfers[1])));
    EXPECT_TRUE(fs::exists(path(transfers[2])));
    pushFiles({{u"b.txt", "b"}});
    // The oldest now is on the clipboard: it stays, and the next one goes.
    const std::vector<std::u16string> onClipboard{joinPath(files, transfers[2], u"a.txt")};
    ASSERT_NO_THROW(requireClipboardStorageRoom(root, 1, onClipboard, files));
    EXPECT_TRUE(fs::exists(path(transfers[2])));
    EXPECT_FALSE(fs::exists(path(transfers[3])));
    EXPECT_TRUE(fs::exists(path(transfers[4])));

    // Overfilled past the bound by hand: the periodic expiry still takes what turned 24 hours old.
    for (std::size_t i = 0; i < 8; ++i) std::ofstream(path(root) / ("extra" + std::to_string(i)));
    now = start + (kTransferExpiryMs + 4 * kStepMs) * 10000;
    EXPECT_NO_THROW(expireClipboardTransfers(root, onClipboard, files));
    EXPECT_TRUE(fs::exists(path(transfers[2])));
    EXPECT_FALSE(fs::exists(path(transfers[4])));
    EXPECT_TRUE(fs::exists(path(transfers[5])));
}

TEST_F(StorageFolder, ATreeNoReceiptCanHoldIsRefusedBeforeItsFolderIsMade) {
    // 20 000 entries of 100 units: within every tree bound, beyond the receipt's 4 MiB.
    SourceLimits limits{200000, kStorageQuotaBytes, kStorageQuotaBytes, 67108864, 200000, 512, 1024, 67108864};
    struct Case {
        const char* name;
        std::size_t count;
        bool fits;
    } cases[] = {{"20000 entries", 20000, false}, {"19000 entries", 19000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Item> items;
        for (std::size_t i = 0; i < c.count; ++i) {
            std::u16string name = host::toWide(std::to_string(i));
            items.push_back(item("file", 1, name + std::u16string(100 - name.size(), u'n')));
        }
        EXPECT_EQ(treeReceiptFits(items), c.fits);
        if (c.fits) continue;
        EXPECT_EQ(errorOf([&] { createIncomingContent("tree", items, &root, {}, limits, files); }),
                  "clipboard_entry_count_limit");
        EXPECT_TRUE(fs::is_empty(path(root)));
    }
}

// What killed workers leave: transfer directories without a receipt and receipt drafts go at
// the sweep; receipted transfers, young or old, stay until they expire, and so does what is
// not the storage's own.
TEST_F(StorageFolder, TheSweepRemovesWhatKilledWorkersLeft) {
    const std::u16string receipted = pushFiles({{u"kept.txt", "kept"}});
    struct Case {
        std::string name;
        bool directory;
        bool kept;
    } cases[] = {
        {"transfer-" + std::string(32, '1'), true, false},
        {"transfer-" + std::string(32, '2'), true, false},  // with a draft of its receipt
        {"completed-" + std::string(32, '2') + ".new", false, false},
        {"transfer-" + std::string(32, 'C'), true, true},  // upper-case digits are not ours
        {"source-" + std::string(32, '3'), true, true},    // staged sources have a sweep of their own
        {"completed-" + std::string(31, '4') + ".new", false, true},
    };
    for (const auto& c : cases) {
        if (c.directory) {
            fs::create_directories(path(root) / c.name / "inner");
            std::ofstream(path(root) / c.name / "inner" / "part") << "half";
            std::ofstream(path(root) / c.name / "top") << "x";
        } else {
            std::ofstream(path(root) / c.name) << "torn";
        }
    }
    sweepClipboardStorage(root, {}, files);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(path(root) / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(path(receipted)));
    EXPECT_TRUE(fs::exists(path(receiptPathFor(root, receipted, files))));
    // The sweep also expires, on its own schedule, what is 24 hours old.
    now += kTransferExpiryMs * 10000;
    sweepClipboardStorage(root, {}, files);
    EXPECT_FALSE(fs::exists(path(receipted)));
}

TEST_F(StorageFolder, NestingBeyond514LevelsIsRefused) {
    fs::path deep = path(root);
    for (int i = 0; i < 514; ++i) deep /= "d";
    std::error_code ec;
    fs::create_directories(deep, ec);
    if (ec) GTEST_SKIP() << "the file system refuses 514 levels: " << ec.message();
    EXPECT_NO_THROW(clipboardStorageUsage(root, files));
    fs::create_directory(deep / "d", ec);
    if (ec) GTEST_SKIP() << "the file system refuses 515 levels: " << ec.message();
    EXPECT_EQ(errorOf([&] { clipboardStorageUsage(root, files); }), "Clipboard storage is nested too deeply");
}

// The storage root's own protection: the private access list is applied and read back.
TEST_F(StorageFolder, RootIsOpenedPrivate) {
    const std::u16string fresh = (base_ / "Fresh" / "Root").u16string();
    try {
        Storage storage(fresh, files);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "Clipboard storage ACL is untrusted" && std::getenv("WINEPREFIX") != nullptr)
            GTEST_SKIP() << "Wine does not read the applied protected access list back as applied";
        FAIL() << e.what();
    }
    EXPECT_TRUE(fs::is_directory(path(fresh)));
#ifndef _WIN32
    EXPECT_EQ(fs::status(path(fresh)).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST_F(StorageFolder, RootAndParentChecks) {
    EXPECT_EQ(errorOf([&] { Storage s(u"relative\\folder", files); }), "Clipboard storage path must be absolute");
    EXPECT_EQ(errorOf([&] { Storage s(root + u"/../b", files); }), "Clipboard storage path is invalid");
    std::error_code ec;
    fs::create_directory_symlink(base_, base_ / "link", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const std::u16string viaLink = (base_ / "link" / "Storage").u16string();
    EXPECT_EQ(errorOf([&] { requireTrustedTransferParent(viaLink, files); }), "clipboard_transfer_parent_untrusted");
    EXPECT_EQ(errorOf([&] { prepareIncomingFiles(viaLink, {{u"a", 1}}, files); }),
              "clipboard_transfer_parent_untrusted");
    EXPECT_EQ(errorOf([&] { Storage s((base_ / "link").u16string(), files); }), "Clipboard storage directory is untrusted");
}

TEST_F(StorageFolder, IncomingFilesRefuseBadChunksAndLeaveNothingWhenDiscarded) {
    auto incoming = prepareIncomingFiles(root, {{u"a.txt", 6}, {u"b.txt", 0}}, files);
    const fs::path dir = path(incoming->directory());
    EXPECT_TRUE(fs::exists(dir / "a.txt"));
    incoming->writeChunk(0, 0, bytesOf("abc"));
    struct Case {
        const char* name;
        std::uint64_t index, offset;
        std::string data;
        const char* error;
    } cases[] = {
        {"gap", 0, 4, "d", "clipboard_chunk_out_of_order_or_bounds"},
        {"past the size", 0, 3, "defg", "clipboard_chunk_out_of_order_or_bounds"},
        {"empty", 0, 3, "", "clipboard_chunk_out_of_order_or_bounds"},
        {"no such file", 2, 0, "x", "clipboard_transfer_not_active"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { incoming->writeChunk(c.index, c.offset, bytesOf(c.data)); }), c.error);
    }
    incoming->writeChunk(0, 3, bytesOf("def"));
    std::string upper = host::sha256Hex(std::string("abcdef"));
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(errorOf([&] { incoming->finishFile(0, upper); }), "clipboard_transfer_hash_mismatch");
    incoming->finishFile(0, host::sha256Hex(std::string("abcdef")));
    incoming.reset();  // neither committed nor discarded: it discards itself
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(errorOf([&] { prepareIncomingFiles(root, {{u"a.txt", 1}, {u"A.TXT", 1}}, files); }),
              "clipboard_duplicate_file_name");
    EXPECT_EQ(errorOf([&] { prepareIncomingFiles(root, {{u"..", 1}}, files); }), "clipboard_selected_file_unavailable");
}

TEST_F(StorageFolder, DiskFullAndFreeSpaceReserve) {
    TransferFileAccess small = files;
    small.freeSpace = [](const std::u16string&) { return std::optional<std::uint64_t>(67108864 + 100); };
    EXPECT_EQ(errorOf([&] { prepareIncomingFiles(root, {{u"a", 100}}, small); }), "clipboard_disk_full");
    EXPECT_NO_THROW(prepareIncomingFiles(root, {{u"a", 99}}, small));
    TransferFileAccess full = files;
    full.write = [](const TransferHandle&, std::span<const std::uint8_t>, std::uint32_t& written) {
        written = 0;
        return kErrorDiskFull;
    };
    auto incoming = prepareIncomingFiles(root, {{u"a", 3}}, full);
    EXPECT_EQ(errorOf([&] { incoming->writeChunk(0, 0, bytesOf("abc")); }), "clipboard_disk_full");
}

TEST_F(StorageFolder, TreeTransferAndItsDeletion) {
    SourceLimits limits{10, 1000, 1000, 1000, 100, 8, 200, 1000};
    std::vector<Item> items = {item("dir", 0, u"A"), item("file", 3, u"A\\x.txt"), item("file", 0, u"A\\empty"), item("file", 2, u"top")};
    auto tree = prepareIncomingTree(root, items, limits, files);
    tree->writeChunk(0, 0, bytesOf("xyz"));
    tree->finishFile(0, host::sha256Hex(std::string("xyz")));
    tree->finishFile(1, host::sha256Hex(std::string()));
    tree->writeChunk(2, 0, bytesOf("tt"));
    tree->finishFile(2, host::sha256Hex(std::string("tt")));
    EXPECT_EQ(tree->finishedCount(), 3u);
    EXPECT_TRUE(fs::is_regular_file(path(joinRelative(files, tree->directory(), u"A\\empty"))));
    EXPECT_EQ(tree->topLevelPaths().size(), 2u);
    tree->markCommitted();
    const auto entries = tree->treeEntries();
    const std::u16string directory = tree->directory();
    writeTreeReceipt(root, directory, entries, files);
    EXPECT_EQ(errorOf([&] { writeTreeReceipt(root, directory, entries, files); }), "Clipboard receipt cannot be created");
    for (const auto& e : fs::directory_iterator(path(root))) EXPECT_FALSE(isReceiptDraftName(e.path().filename().u16string()));
    tree.reset();  // a committed tree keeps its files; its directory lock goes
    // A directory listed as a file is left in place and the deletion answers false.
    auto wrong = entries;
    wrong[0].isDirectory = false;
    EXPECT_FALSE(deleteTransferTree(root, directory, wrong, files));
    EXPECT_TRUE(deleteTransferTree(root, directory, entries, files));
    EXPECT_FALSE(fs::exists(path(directory)));
    // Parents come first; case duplicates are one name.
    EXPECT_EQ(errorOf([&] { prepareIncomingTree(root, {item("file", 1, u"a\\x"), item("dir", 0, u"a")}, limits, files); }),
              "clipboard_selected_file_unavailable");
    EXPECT_EQ(errorOf([&] { prepareIncomingTree(root, {item("file", 1, u"a.txt"), item("file", 1, u"A.TXT")}, limits, files); }),
              "clipboard_duplicate_file_name");
}

TEST_F(StorageFolder, DeletionRefusesForeignShapes) {
    const std::u16string transfer = pushFiles({{u"a.txt", "a"}});
    const std::u16string outside = (base_ / "outside.txt").u16string();
    std::ofstream(path(outside)) << "keep";
    // A path outside the transfer directory, or an unsafe name: nothing is deleted.
    EXPECT_FALSE(deleteTransferFiles(root, {joinPath(files, transfer, u"a.txt"), outside}, files));
    EXPECT_FALSE(deleteTransferFiles(root, {joinPath(files, transfer, u"a.txt"), joinPath(files, transfer, u"con")}, files));
    EXPECT_TRUE(fs::exists(path(joinPath(files, transfer, u"a.txt"))));
    EXPECT_TRUE(fs::exists(path(outside)));
    // Upper-case digits are not a transfer directory.
    std::u16string upper = transfer;
    for (std::size_t i = upper.size() - 32; i < upper.size(); ++i)
        if (upper[i] >= u'a' && upper[i] <= u'f') upper[i] = static_cast<char16_t>(upper[i] - 32);
    EXPECT_FALSE(deleteTransferFiles(root, {joinPath(files, upper, u"a.txt")}, files));
    // A missing file does not stop the rest.
    fs::remove(path(joinPath(files, transfer, u"a.txt")));
    EXPECT_TRUE(deleteTransferFiles(root, {joinPath(files, transfer, u"a.txt")}, files));
}

TEST_F(StorageFolder, StagingSweepRemovesFoldersOlderThan24Hours) {
    const auto now = std::filesystem::file_time_type::clock::now();
    struct Case {
        std::string name;
        int hours;
        bool kept;
    } cases[] = {
        {"source-" + std::string(32, 'a'), 25, false},
        {"source-" + std::string(32, 'b'), 23, true},
        // Dated ahead by a clock that ran ahead: kept only within the same age.
        {"source-" + std::string(32, 'e'), -23, true},
        {"source-" + std::string(32, 'f'), -25, false},
        {"source-" + std::string(32, 'C'), 25, true},  // upper-case digits are not ours
        {"transfer-" + std::string(32, 'd'), 25, true},
    };
    for (const auto& c : cases) {
        fs::create_directories(path(root) / c.name / "inner");
        std::ofstream(path(root) / c.name / "inner" / "f") << "x";
        fs::permissions(path(root) / c.name / "inner" / "f", fs::perms::owner_read);  // read-only
        std::error_code ec;
        fs::last_write_time(path(root) / c.name, now - std::chrono::hours(c.hours), ec);
        if (ec) GTEST_SKIP() << "this file system does not let a folder's time be set: " << ec.message();
    }
    sweepStaleStagedSources(root, files);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(path(root) / c.name), c.kept) << c.name;
}

// A root past its top-level bound: every stale staging folder goes, wherever the listing puts it.
TEST_F(StorageFolder, StagingSweepReachesPastTheTopLevelBound) {
    const auto now = std::filesystem::file_time_type::clock::now();
    std::vector<fs::path> stale;
    for (int i = 0; i < 20; ++i) {
        char digits[33];
        std::snprintf(digits, sizeof digits, "%032x", i + 1);
        stale.push_back(path(root) / ("source-" + std::string(digits)));
        fs::create_directories(stale.back());
        std::error_code ec;
        fs::last_write_time(stale.back(), now - std::chrono::hours(25), ec);
        if (ec) GTEST_SKIP() << "this file system does not let a folder's time be set: " << ec.message();
    }
    for (int i = 0; i < 8000; ++i) std::ofstream(path(root) / ("e" + std::to_string(i)));
    sweepStaleStagedSources(root, files);
    for (const fs::path& folder : stale) EXPECT_FALSE(fs::exists(folder)) << folder;
}

}  // namespace
}  // namespace host::clipboard

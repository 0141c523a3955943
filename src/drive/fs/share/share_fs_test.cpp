/*
 * Drives a ShareFs directly through its callback members, with a fake drive client behind it and a
 * fake WinFsp under it, and checks the NTSTATUS, the file information and the requests that reach
 * the client. Most tests build a Share, put files into its fake drive, open handles and then
 * replace the client's answer to one operation to force a failure, a delay or a large listing.
 * Time stands still unless a test advances the manual clock, so cache lives and time-outs are
 * exact. Requests are counted over the life of a Share, so a test interested in one step compares
 * with a count taken before it. Listing tests read directory buffers back through a parser and
 * resume from markers as WinFsp's driver would.
 */
#include "drive/fs/share/share_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <cstring>
#include <thread>

#include "drive/drive_testing.h"
#include "drive/fs/share/share_fs_testing.h"
#include "drive/fs/share_fs_rules.h"
#include "foundation/text/text.h"
#include "drive/webdav/dav_testing.h"

namespace host::drive::fs {
namespace {

using testing::FakeWinFsp;
using testing::ListedEntry;
using webdav::testing::FakeDrive;

// A fixed wall clock in milliseconds since 1970, so that the times of a new file can be compared
// for equality and not merely for being recent.
constexpr std::int64_t kWallMs = 1700000000000;

// The share, token and user SID come back in the mount test, inside the volume serial number, the
// prefix and the security descriptor, so changing one here changes what is expected there.
MountOptions shareOptions() {
    MountOptions o;
    o.share = "s1";
    o.token = "tok1";
    o.label = u"Docs";
    o.userSid = u"S-1-5-21-1-2-3-1001";
    return o;
}

// One file system over its own fakes and clock. Handles given out by open and create belong to the
// fixture and are closed by its destructor, so a test using those helpers must not close them
// itself.
struct Share {
    explicit Share(MountOptions options = shareOptions()) {
        ShareFsServices services;
        services.time.steady = clock.clock();
        // The wait for a result runs on the same manual clock as the caches and gates. With real
        // time here, a time-out test would last over a minute.
        services.time.wait = clockResultWait(services.time.steady.nowMs);
        services.time.nowMilliseconds = [] { return kWallMs; };
        // The callback captures the fixture, which therefore has to stay at its address. The lock
        // guards the list because a callback may come from a thread a test started.
        services.deleteRefused = [this](const std::string& path, const std::string& error) {
            std::lock_guard guard(lock);
            refused.push_back(path + ":" + error);
        };
        fs = std::make_unique<ShareFs>(winfsp.api(), drive, std::move(options), services);
    }
    ~Share() {
        // The body of a destructor runs before the members are destroyed, so the file system and
        // the fakes still exist while the handles are closed.
        for (void* h : handles) fs->close(h);
    }
    // A failed open is reported without stopping the test and gives back null, which is not
    // recorded for closing. Tests that expect a failure call the file system itself instead.
    void* open(const char16_t* name, std::uint32_t createOptions = 0) {
        void* h = nullptr;
        winfsp::FileInfo info{};
        const std::uint32_t status = fs->open(name, createOptions, &h, &info);
        EXPECT_EQ(status, 0u);
        if (h != nullptr) handles.push_back(h);
        return h;
    }
    void* create(const char16_t* name, bool dir = false) {
        void* h = nullptr;
        winfsp::FileInfo info{};
        EXPECT_EQ(fs->create(name, dir ? kFileDirectoryFile : 0, &h, &info), 0u);
        if (h != nullptr) handles.push_back(h);
        return h;
    }
    // Counts from the construction of the fixture on, including the requests that opening handles
    // caused.
    std::size_t count(Op op) {
        std::size_t n = 0;
        for (Op seen : drive.ops()) n += seen == op ? 1 : 0;
        return n;
    }
    std::vector<std::uint64_t> readOffsets() {
        std::vector<std::uint64_t> offsets;
        for (const auto& seen : drive.seen())
            if (seen.op == Op::Read) offsets.push_back(seen.offset);
        return offsets;
    }
    // Lists from the start in a single call, with 8 MiB of room so that the largest folder a test
    // lists this way fits one answer. When asked, it reports only the List requests this call
    // caused, and 0 means that the cache answered.
    std::vector<ListedEntry> list(void* h, std::size_t* requests = nullptr) {
        std::vector<std::uint8_t> bytes(8 << 20);
        std::uint32_t got = 0;
        const std::size_t before = count(Op::List);
        EXPECT_EQ(fs->readDirectory(h, nullptr, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &got), 0u);
        if (requests != nullptr) *requests = count(Op::List) - before;
        bytes.resize(got);
        return testing::parseDirectoryBytes(bytes);
    }

    FakeDrive drive;
    FakeWinFsp winfsp;
    drive::testing::ManualClock clock;
    std::mutex lock;
    std::vector<std::string> refused;
    // Declared after the fakes, the clock and the list it refers to, so it is destroyed before
    // them.
    std::unique_ptr<ShareFs> fs;
    std::vector<void*> handles;
};

// Sets only the error code, leaving the entry, data and pages at their defaults.
Result failedWith(const char* code) {
    Result r;
    r.error = code;
    return r;
}

// One client error means different things to different callbacks: drive_not_found becomes a name
// not found for an open, an invalid file for a read through an existing handle, and a path not
// found for a create, where it is the parent that is absent.
TEST(DriveShareFs, ClientErrorsReachWindowsAsTheStatusOfTheCallback) {
    struct Case {
        const char* name;
        Op failingOp;
        const char* error;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"open of a missing file", Op::Stat, "drive_not_found", status::kObjectNameNotFound},
        {"read of an open file that vanished", Op::Read, "drive_not_found", status::kFileInvalid},
        {"read failing on the client", Op::Read, "drive_io_failed", status::kUnexpectedNetworkError},
        {"write refused as read-only", Op::Write, "drive_read_only", status::kMediaWriteProtected},
        {"create on a missing parent", Op::Create, "drive_not_found", status::kObjectPathNotFound},
        {"create of an existing folder", Op::Create, "drive_exists", status::kObjectNameCollision},
        {"flush failing", Op::Flush, "drive_no_space", status::kDiskFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Share share;
        share.drive.put("f.txt", std::string(100, 'x'));
        // The Stat case opens nothing beforehand, because that would leave a good stat in the
        // cache and, with the clock standing still, the failing answer would not be asked for. The
        // other cases need their handle before the failure is installed.
        void* h = c.failingOp == Op::Stat ? nullptr : share.open(u"\\f.txt");
        share.drive.answer(c.failingOp, [&](const Request&) { return failedWith(c.error); });
        std::uint32_t status = 0;
        std::uint32_t n = 0;
        std::vector<std::uint8_t> buffer(100);
        winfsp::FileInfo info{};
        void* other = nullptr;
        switch (c.failingOp) {
            case Op::Stat: status = share.fs->open(u"\\f.txt", 0, &other, &info); break;
            case Op::Read: status = share.fs->read(h, buffer.data(), 0, 100, &n); break;
            case Op::Write: status = share.fs->write(h, buffer.data(), 0, 100, false, false, &n, &info); break;
            case Op::Create: status = share.fs->create(u"\\new", 0, &other, &info); break;
            case Op::Flush: status = share.fs->flush(h, &info); break;
            default: FAIL();
        }
        EXPECT_EQ(status, c.status);
        // A failed open or create must leave the handle null, or the caller would go on to use and
        // close something that was not given out.
        EXPECT_EQ(other, nullptr);
    }
}

TEST(DriveShareFs, NamesThatNeedNoRequest) {
    Share share;
    void* root = share.open(u"\\");
    void* h = nullptr;
    winfsp::FileInfo info{};
    // The root cannot be created, a path with a parent step is refused rather than resolved, and a
    // name must start with a backslash.
    EXPECT_EQ(share.fs->create(u"\\", 0, &h, &info), status::kObjectNameInvalid);
    EXPECT_EQ(share.fs->create(u"\\a\\..\\b", 0, &h, &info), status::kObjectNameInvalid);
    EXPECT_EQ(share.fs->open(u"no-backslash", 0, &h, &info), status::kObjectNameInvalid);
    EXPECT_EQ(share.fs->canDelete(root), status::kAccessDenied);
    EXPECT_EQ(share.fs->rename(root, u"\\", u"\\x", false), status::kObjectNameInvalid);
    // The refusals above are decided from the name or the handle alone, so the client has seen one
    // request in all.
    EXPECT_EQ(share.drive.ops().size(), 1u);  // the root's stat
    EXPECT_EQ(share.fs->setSecurity(), 0u);
}

TEST(DriveShareFs, VolumeInfoGivesTheShareSpaceOrOneTebibyteAndAShortLabel) {
    MountOptions options = shareOptions();
    options.label = u"0123456789012345678901234567890123456789";
    Share share(options);
    winfsp::VolumeInfo info{};
    ASSERT_EQ(share.fs->getVolumeInfo(&info), 0u);
    EXPECT_EQ(info.TotalSize, kDefaultVolumeBytes);
    EXPECT_EQ(info.FreeSize, kDefaultVolumeBytes);
    // The length is in bytes, not characters: the 40-character label is cut to 31 UTF-16 units of
    // two bytes, which makes 62.
    EXPECT_EQ(info.VolumeLabelLength, 62u);
    EXPECT_EQ(std::u16string(info.VolumeLabel, 31), options.label.substr(0, 31));
    // The new figures show at once although the clock has not moved, so the space of a volume must
    // not be answered from a stat kept for a second.
    share.drive.answer(Op::Stat, [](const Request&) {
        Result r;
        r.entry.dir = true;
        r.entry.hasSpace = true;
        r.entry.total = 1000;
        r.entry.free = 400;
        return r;
    });
    ASSERT_EQ(share.fs->getVolumeInfo(&info), 0u);
    EXPECT_EQ(info.TotalSize, 1000u);
    EXPECT_EQ(info.FreeSize, 400u);
    // An unavailable client still gives a volume with the default size, so the call succeeds. A
    // denied one is passed on as a failure, so not every error may be swallowed here.
    share.drive.answer(Op::Stat, [](const Request&) { return failedWith("drive_unavailable"); });
    ASSERT_EQ(share.fs->getVolumeInfo(&info), 0u);
    EXPECT_EQ(info.TotalSize, kDefaultVolumeBytes);
    share.drive.answer(Op::Stat, [](const Request&) { return failedWith("drive_denied"); });
    EXPECT_EQ(share.fs->getVolumeInfo(&info), status::kAccessDenied);
}

TEST(DriveShareFs, RenamingRebasesOpenHandlesAndReplacedOnesAreGone) {
    Share share;
    share.drive.mkdir("a");
    share.drive.put("a/x.txt", "xx");
    share.drive.mkdir("b");
    share.drive.put("b/y.txt", "yy");
    void* dirA = share.open(u"\\a");
    void* x = share.open(u"\\a\\x.txt");
    void* y = share.open(u"\\b\\y.txt");
    // Replacing b with a has two effects on open handles: the path of x is rebased from a/x.txt to
    // b/x.txt, while y belonged to the replaced folder and answers that its file is deleted.
    ASSERT_EQ(share.fs->rename(dirA, u"\\a", u"\\b", true), 0u);
    std::vector<std::uint8_t> buffer(10);
    std::uint32_t n = 0;
    winfsp::FileInfo info{};
    EXPECT_EQ(share.fs->read(y, buffer.data(), 0, 2, &n), status::kFileDeleted);
    EXPECT_EQ(share.fs->getFileInfo(y, &info), status::kFileDeleted);
    // The rebased handle refreshes under its new path at its next use.
    share.drive.put("b/x.txt", "moved");
    // The handle was opened on 2 bytes and now reads 5, so both its path and its known size were
    // brought up to date. With the old size the answer would stop after "mo".
    ASSERT_EQ(share.fs->read(x, buffer.data(), 0, 10, &n), 0u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), "moved");
    EXPECT_EQ(share.drive.seen().back().path, "b/x.txt");

    // The same file and target are refused twice with different errors, to show that a rename maps
    // an existing target to a collision and an absent source to a name not found.
    share.drive.answer(Op::Rename, [](const Request&) { return failedWith("drive_exists"); });
    EXPECT_EQ(share.fs->rename(x, u"\\b\\x.txt", u"\\c.txt", false), status::kObjectNameCollision);
    share.drive.answer(Op::Rename, [](const Request&) { return failedWith("drive_not_found"); });
    EXPECT_EQ(share.fs->rename(x, u"\\b\\x.txt", u"\\c.txt", false), status::kObjectNameNotFound);
}

// Windows takes a case-only rename for one of the file's own name, so it may ask it with
// ReplaceIfExists. On a client that tells case apart and holds both names the rename is refused
// as a collision, both files stay and no open handle of either is lost; a lone file is renamed
// whatever Windows asked to replace, and its open handle follows it.
TEST(DriveShareFs, CaseOnlyRenameNeverReplacesAnotherFile) {
    struct Case {
        const char* name;
        bool both;
        bool replaceIfExists;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"both names, replacing", true, true, status::kObjectNameCollision},
        {"both names, not replacing", true, false, status::kObjectNameCollision},
        {"a lone file, replacing", false, true, 0},
        {"a lone file, not replacing", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Share share;
        share.drive.mkdir("d");
        share.drive.put("d/Case.txt", "upper");
        if (c.both) share.drive.put("d/case.txt", "lower");
        void* upper = share.open(u"\\d\\Case.txt");
        EXPECT_EQ(share.fs->rename(upper, u"\\d\\Case.txt", u"\\d\\case.txt", c.replaceIfExists), c.status);
        std::vector<std::uint8_t> buffer(10);
        std::uint32_t n = 0;
        // The placeholder tells an absent name from a file that exists but is empty.
        const auto bytes = [&](const std::string& path) {
            const auto node = share.drive.node(path);
            return node ? node->bytes : std::string("(none)");
        };
        if (c.both) {
            EXPECT_EQ(bytes("d/Case.txt"), "upper");
            EXPECT_EQ(bytes("d/case.txt"), "lower");
        } else {
            EXPECT_EQ(bytes("d/Case.txt"), "(none)");
            EXPECT_EQ(bytes("d/case.txt"), "upper");
        }
        // Reading the old contents through the handle opened before the rename covers both
        // outcomes: after a refusal it still names the upper-case file, and after a success it has
        // followed the file to the new name.
        ASSERT_EQ(share.fs->read(upper, buffer.data(), 0, 10, &n), 0u) << "the handle is not lost";
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), "upper");
    }
}

TEST(DriveShareFs, AReadOnlySwitchStopsChangesButNotReads) {
    Share share;
    share.drive.put("f.txt", "hello");
    share.drive.mkdir("d");
    void* f = share.open(u"\\f.txt");
    void* d = share.open(u"\\d");
    share.fs->setReadOnly(true);
    // Taken after the opens, so that the comparison below counts only what the refused changes
    // would send.
    const std::size_t before = share.drive.ops().size();
    std::vector<std::uint8_t> buffer(5, 'y');
    std::uint32_t n = 0;
    winfsp::FileInfo info{};
    void* h = nullptr;
    EXPECT_EQ(share.fs->write(f, buffer.data(), 0, 5, false, false, &n, &info), status::kMediaWriteProtected);
    EXPECT_EQ(share.fs->setFileSize(f, 0, false, &info), status::kMediaWriteProtected);
    EXPECT_EQ(share.fs->overwrite(f, &info), status::kMediaWriteProtected);
    EXPECT_EQ(share.fs->setBasicInfo(f, fileTimeFromMilliseconds(kWallMs), &info), status::kMediaWriteProtected);
    EXPECT_EQ(share.fs->create(u"\\g.txt", 0, &h, &info), status::kMediaWriteProtected);
    EXPECT_EQ(share.fs->setDelete(f, true), status::kMediaWriteProtected);
    EXPECT_EQ(share.fs->rename(f, u"\\f.txt", u"\\g.txt", false), status::kMediaWriteProtected);
    // A cleanup has no status to return, so the unchanged request count is the sole sign that the
    // delete was held back. That count is checked before the read below, which does go to the
    // client.
    share.fs->cleanup(f, kCleanupDelete);
    EXPECT_EQ(share.drive.ops().size(), before);
    ASSERT_EQ(share.fs->read(f, buffer.data(), 0, 5, &n), 0u);
    // The buffer was filled with 'y', so finding "hello" proves that the read wrote all five
    // bytes.
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "hello");
    std::uint32_t attributes = 0;
    EXPECT_EQ(share.fs->getSecurityByName(u"\\f.txt", &attributes, nullptr, nullptr), 0u);
    // The 0x20 of an ordinary file with Windows' read-only bit 0x1 added, so programs can see the
    // state before they try to write.
    EXPECT_EQ(attributes, 0x21u);
    EXPECT_EQ(share.list(d).size(), 2u);  // "." and ".."
    share.fs->setReadOnly(false);
    // The same handle writes again, so the switch is consulted at the time of the call and is not
    // fixed when a file is opened.
    EXPECT_EQ(share.fs->write(f, buffer.data(), 0, 5, false, false, &n, &info), 0u);
}

TEST(DriveShareFs, SequentialReadsFetchBlocksAheadAndShareThem) {
    Share share;
    std::string file(1048576, '\0');
    // The second term is what tells the 64 KiB pieces apart. 65536 * 7 is a multiple of 256, so
    // without it all 16 pieces would hold the same bytes and a read from the wrong offset could
    // pass; with it, piece 0 starts with 0, piece 1 with 1 and so on.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + i / 65536);
    share.drive.put("big.bin", file);
    void* h = share.open(u"\\big.bin");
    std::vector<std::uint8_t> piece(65536);
    std::uint32_t n = 0;
    // Offsets the client has been asked for after each of the first three reads. The file has four
    // blocks of 262144 bytes, so four blocks ahead of block 0 would include one at 1048576, which
    // is the end of the file and is not requested.
    const std::vector<std::vector<std::uint64_t>> expected = {
        {0},                        // the first read: its own block only
        {0, 262144, 524288},        // in sequence: two blocks ahead
        {0, 262144, 524288, 786432} // then up to four, cut at the end of the file
    };
    // All three reads (at 0, 65536 and 131072) lie inside block 0, so whatever is added after the
    // first one is read-ahead. It has to be requested by the time the read returns, as the offsets
    // are compared at once.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(share.fs->read(h, piece.data(), i * 65536, 65536, &n), 0u);
        ASSERT_EQ(n, 65536u);
        EXPECT_EQ(std::memcmp(piece.data(), file.data() + i * 65536, 65536), 0);
        EXPECT_EQ(share.readOffsets(), expected[i]);
    }
    // The rest of the file comes from the blocks already fetched.
    for (std::uint64_t at = 3 * 65536; at < file.size(); at += 65536) {
        ASSERT_EQ(share.fs->read(h, piece.data(), at, 65536, &n), 0u);
        ASSERT_EQ(std::memcmp(piece.data(), file.data() + at, 65536), 0);
    }
    // Sixteen pieces were read with four requests, so no block was fetched twice.
    EXPECT_EQ(share.readOffsets().size(), 4u);
    // The edges of the file: its last byte can be read, an offset equal to the size is the end of
    // the file and an error, and a read of no bytes succeeds with a count of 0.
    EXPECT_EQ(share.fs->read(h, piece.data(), file.size() - 1, 1, &n), 0u);
    EXPECT_EQ(share.fs->read(h, piece.data(), file.size(), 1, &n), status::kEndOfFile);
    EXPECT_EQ(share.fs->read(h, piece.data(), 0, 0, &n), 0u);
    EXPECT_EQ(n, 0u);
}

TEST(DriveShareFs, AShortBlockEndsTheFileAndAFailedBlockIsAskedForAgain) {
    Share share;
    share.drive.put("f.bin", std::string(10000, 'a'));
    void* h = share.open(u"\\f.bin");
    std::atomic<int> reads{0};
    // The first answer fails and later ones are short. The whole file lies in one block, so the
    // number of reads tells whether that block was kept or asked for again.
    share.drive.answer(Op::Read, [&](const Request&) {
        if (++reads == 1) return failedWith("drive_io_failed");
        Result r;
        r.data.assign(1000, 'b');  // the client's file is shorter than the host believes
        return r;
    });
    std::vector<std::uint8_t> buffer(5000);
    std::uint32_t n = 0;
    EXPECT_EQ(share.fs->read(h, buffer.data(), 0, 5000, &n), status::kUnexpectedNetworkError);
    // The failed block must not stay in the cache: this read sends a second request and gets 1000
    // of the 5000 bytes it wanted, which is a success with a smaller count.
    ASSERT_EQ(share.fs->read(h, buffer.data(), 0, 5000, &n), 0u);
    EXPECT_EQ(n, 1000u);
    EXPECT_EQ(buffer[999], 'b');
    // Offset 2000 is inside the 10000 bytes the host believes in but past the 1000 the client
    // sent. The kept short block decides it, without a third request.
    EXPECT_EQ(share.fs->read(h, buffer.data(), 2000, 100, &n), status::kEndOfFile);
    EXPECT_EQ(reads.load(), 2);
}

TEST(DriveShareFs, AWriteGoesOutInChunksAndASecondWriterTimesOutOnTheGate) {
    Share share;
    share.drive.put("f.bin", "");
    void* first = share.open(u"\\f.bin");
    void* second = share.open(u"\\f.bin");
    std::vector<std::uint8_t> data(1048576, 3);
    std::uint32_t n = 0;
    winfsp::FileInfo info{};
    ASSERT_EQ(share.fs->write(first, data.data(), 0, 1048576, false, false, &n, &info), 0u);
    EXPECT_EQ(n, 1048576u);
    EXPECT_EQ(info.FileSize, 1048576u);
    std::vector<std::uint64_t> offsets;
    for (const auto& seen : share.drive.seen())
        if (seen.op == Op::Write) {
            offsets.push_back(seen.offset);
            EXPECT_FALSE(seen.truncate);
        }
    // One call of 1 MiB becomes four requests of 262144 bytes, sent in ascending order.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 262144, 524288, 786432}));
    // The other handle of the file sees the new size at once.
    ASSERT_EQ(share.fs->getFileInfo(second, &info), 0u);
    EXPECT_EQ(info.FileSize, 1048576u);

    // The first writer's chunk is held at the client; the second writer waits for the gate.
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> writes{0};
    // Counts before it blocks, so the test can tell that the first chunk has arrived while its
    // writer is still stuck and holding the gate.
    share.drive.answer(Op::Write, [&](const Request&) {
        ++writes;
        std::unique_lock guard(lock);
        released.wait(guard, [&] { return release; });
        return Result{};
    });
    std::uint32_t firstStatus = 1;
    std::uint32_t secondStatus = 1;
    std::atomic<bool> secondDone{false};
    std::thread holder([&] {
        std::uint32_t got = 0;
        firstStatus = share.fs->write(first, data.data(), 0, 10, false, false, &got, nullptr);
    });
    // The second writer may start only once the first one's chunk is at the client, otherwise it
    // could win the gate itself and the roles would be swapped.
    ASSERT_TRUE(drive::testing::eventually([&] { return writes.load() == 1; }));
    std::thread waiter([&] {
        std::uint32_t got = 0;
        secondStatus = share.fs->write(second, data.data(), 0, 10, false, false, &got, nullptr);
        secondDone = true;
    });
    // The second writer's deadline runs from when it starts to wait, so time must not move before
    // it is waiting on the clock. Advancing earlier would put the deadline later than the test
    // counts on.
    ASSERT_TRUE(share.clock.waitForWaiters(1));
    share.clock.advance(69999);
    // After 69999 ms the writer must have gone back to waiting. The one further millisecond
    // reaches 70000 and ends the wait.
    ASSERT_TRUE(share.clock.waitForWaiters(1));
    EXPECT_FALSE(secondDone.load());
    share.clock.advance(1);
    // The join comes before the status is read, because that is a plain integer written by the
    // other thread.
    waiter.join();
    EXPECT_EQ(secondStatus, status::kIoTimeout);
    EXPECT_EQ(writes.load(), 1);  // the second writer sent nothing
    {
        std::lock_guard guard(lock);
        // Set under the lock the blocked answer waits with, so the change cannot fall between its
        // check and its wait and leave it asleep after the notification.
        release = true;
    }
    released.notify_all();
    holder.join();
    EXPECT_EQ(firstStatus, 0u);
}

TEST(DriveShareFs, AResultThatNeverComesIsATimeOutAfterSeventySeconds) {
    Share share;
    share.drive.put("f.bin", "abc");
    void* h = share.open(u"\\f.bin");
    share.drive.neverAnswer(Op::Read);
    // Taken before the reader starts, so the reader's own start can only be later and 70000 ms is
    // a true lower bound for the difference checked at the end.
    const std::int64_t start = share.clock.clock().nowMs();
    std::atomic<bool> done{false};
    std::int64_t answeredAt = 0;
    std::uint32_t status = 0;
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(3);
        std::uint32_t n = 0;
        status = share.fs->read(h, buffer.data(), 0, 3, &n);
        answeredAt = share.clock.clock().nowMs();
        done = true;
    });
    // Time moves by hand until the read gives up.
    ASSERT_TRUE(drive::testing::eventually([&] {
        // The test cannot know when the reader begins to wait, so it advances a second on each
        // poll until the read has returned. The overshoot this allows is why no upper bound is
        // checked.
        if (done) return true;
        share.clock.advance(1000);
        return false;
    }));
    reader.join();
    EXPECT_EQ(status, status::kIoTimeout);
    EXPECT_GE(answeredAt - start, 70000);
}

TEST(DriveShareFs, AWriteWhoseLaterChunkFailsAnswersTheFailureAndKeepsWhatLanded) {
    Share share;
    share.drive.put("f.bin", "");
    void* h = share.open(u"\\f.bin");
    // The third chunk, at offset 524288, is the one that fails. The 3 MiB written would take
    // twelve chunks, so a write that went on after the failure would report more than two.
    share.drive.answer(Op::Write, [](const Request& r) {
        return r.offset == 2 * kWriteChunk ? failedWith("drive_no_space") : Result{};
    });
    std::vector<std::uint8_t> data(3 * 1048576, 1);
    std::uint32_t n = 0;
    winfsp::FileInfo info{};
    EXPECT_EQ(share.fs->write(h, data.data(), 0, static_cast<std::uint32_t>(data.size()), false, false, &n, &info),
              status::kDiskFull);
    // The count and the file information are filled in although the status is an error: chunks 0
    // and 1 landed, which is 2 * 262144 = 524288 bytes, and the size known to the host must
    // include them.
    EXPECT_EQ(n, 524288u);
    EXPECT_EQ(info.FileSize, 524288u);
    // What landed is dirty, so the cleanup flushes it.
    share.fs->cleanup(h, 0);
    EXPECT_EQ(share.count(Op::Flush), 1u);
}

TEST(DriveShareFs, SizeChangesAndFlushing) {
    Share share;
    share.drive.put("f.bin", std::string(5000, 'z'));
    void* h = share.open(u"\\f.bin");
    winfsp::FileInfo info{};
    // A change of the allocation size is only an answer to Windows: 90000 is rounded up to 22
    // units of 4096, which is 90112, while the file keeps its 5000 bytes and the client is not
    // asked.
    ASSERT_EQ(share.fs->setFileSize(h, 90000, true, &info), 0u);
    EXPECT_EQ(info.AllocationSize, 90112u);
    EXPECT_EQ(info.FileSize, 5000u);
    EXPECT_EQ(share.count(Op::SetSize), 0u);
    // A null handle stands for the whole volume, where only files with unflushed changes cause a
    // request. A flush of one handle is sent even when it is clean.
    EXPECT_EQ(share.fs->flush(nullptr, &info), 0u);  // nothing dirty: nothing sent
    EXPECT_EQ(share.count(Op::Flush), 0u);
    EXPECT_EQ(share.fs->flush(h, &info), 0u);  // a clean handle still flushes
    EXPECT_EQ(share.count(Op::Flush), 1u);
    // The size change marks the file dirty, so the next flush of the volume sends one request and
    // clears the mark, and the one after that sends nothing.
    ASSERT_EQ(share.fs->setFileSize(h, 100, false, &info), 0u);
    EXPECT_EQ(info.FileSize, 100u);
    EXPECT_EQ(share.drive.node("f.bin")->bytes.size(), 100u);
    EXPECT_EQ(share.fs->flush(nullptr, &info), 0u);
    EXPECT_EQ(share.count(Op::Flush), 2u);
    EXPECT_EQ(share.fs->flush(nullptr, &info), 0u);  // clean again
    EXPECT_EQ(share.count(Op::Flush), 2u);
    ASSERT_EQ(share.fs->overwrite(h, &info), 0u);
    EXPECT_EQ(share.drive.node("f.bin")->bytes.size(), 0u);
    // The largest size allowed is 2^53 - 1, so 2^53 is the first one refused.
    EXPECT_EQ(share.fs->setFileSize(h, kMaxFileOffset + 1, false, &info), status::kInvalidParameter);
    // Starts at 7 so that the 0 expected below must have been written by the call.
    std::uint32_t n = 7;
    std::vector<std::uint8_t> data(10);
    // Constrained writes do not extend a file. The overwrite left it empty, so offset 0 is already
    // its end: the call succeeds, writes nothing and sends nothing.
    EXPECT_EQ(share.fs->write(h, data.data(), 0, 10, false, true, &n, &info), 0u);  // constrained at the end
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(share.count(Op::Write), 0u);
}

// Enumerates `h` as WinFsp's driver does: answers of `bytes` bytes, each call after the last name
// of the one before, until the closing record. Every name in order, dots included; `mostHeld` the
// most entries the open listing held after any call.
std::vector<std::u16string> enumerate(Share& share, void* h, std::size_t bytes, std::size_t* mostHeld = nullptr,
                                      const std::function<void(const std::vector<std::u16string>&)>& between = {}) {
    std::vector<std::u16string> names;
    std::optional<std::u16string> marker;
    // The bound turns a listing that never closes into a wrong result instead of a test that
    // hangs.
    for (int calls = 0; calls < 100000; ++calls) {
        std::vector<std::uint8_t> out(bytes);
        std::uint32_t got = 0;
        const std::uint32_t status = share.fs->readDirectory(h, marker ? marker->c_str() : nullptr, out.data(),
                                                             static_cast<std::uint32_t>(out.size()), &got);
        EXPECT_EQ(status, 0u);
        if (status != 0) break;
        if (mostHeld != nullptr) *mostHeld = std::max(*mostHeld, share.fs->listingHeld(h));
        out.resize(got);
        bool ended = false;
        std::vector<std::u16string> answer;
        for (const ListedEntry& e : testing::parseDirectoryBytes(out, &ended)) answer.push_back(e.name);
        names.insert(names.end(), answer.begin(), answer.end());
        // Runs between two answers, after the names are copied and before the next call, so a test
        // can change the folder at the point where a program deleting what it has just listed
        // would.
        if (between) between(answer);
        // An answer without names leaves no marker to go on from, so it ends the loop even without
        // a closing record.
        if (ended || answer.empty()) break;
        marker = answer.back();
    }
    return names;
}

// A client folder of `count` entries named "f" and six digits, answered in pages of `perPage`
// in the client's order (reversed when `descending`), each page built when asked for.
void serveNumbered(Share& share, std::uint32_t count, std::uint32_t perPage, bool descending = false,
                   bool emptyLastPage = false) {
    // The parameters are captured by value because the answer is used long after this function has
    // returned. A cursor is the index of the first entry of its page.
    share.drive.answer(Op::List, [=](const Request& r) {
        Result page;
        for (std::uint32_t i = r.cursor; i < std::min(r.cursor + perPage, count); ++i) {
            Entry e;
            // Adding 100000 keeps the numbers at six digits, so the byte order of the names is
            // their numeric order: entry 9 is f100009 and comes before f100010, where plain 9 and
            // 10 would sort the other way round.
            e.name = "f" + std::to_string(100000 + (descending ? count - 1 - i : i));
            e.size = i;
            page.entries.push_back(e);
        }
        // With 2000 entries in pages of 200, the page at 1800 normally has no next one. Asked for
        // an empty last page, it points to 2000, and the page there is empty and ends the folder
        // because 2000 is not below the count.
        if (r.cursor + perPage < count || (emptyLastPage && r.cursor < count)) page.next = r.cursor + perPage;
        return page;
    });
}

// A folder of any size lists whole, page by page as the markers ask, each client page fetched
// once, and the open listing holds one page whatever the folder holds.
TEST(DriveShareFs, AFolderOfAnySizeListsWholeByPagesHoldingOnePage) {
    struct Case {
        const char* name;
        std::uint32_t entries;
        std::uint32_t perPage;
        std::size_t answerBytes;
        bool descending = false;
        bool emptyLastPage = false;
    };
    const Case cases[] = {
        {"200 000 entries in pages of 256", 200000, 256, 65536},
        {"20 001 entries, answers smaller than a page", 20001, 256, 4096},
        {"201 pages of 10", 2010, 10, 65536},
        {"an empty last page", 2000, 200, 65536, false, true},
        {"in the client's own order", 3000, 100, 8192, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Share share;
        share.drive.mkdir("big");
        serveNumbered(share, c.entries, c.perPage, c.descending, c.emptyLastPage);
        void* h = share.open(u"\\big");
        std::size_t mostHeld = 0;
        const std::vector<std::u16string> names = enumerate(share, h, c.answerBytes, &mostHeld);
        // The two extra names are the dots, which a folder other than the root shows first.
        ASSERT_EQ(names.size(), c.entries + 2u);
        EXPECT_EQ(names[0], u".");
        EXPECT_EQ(names[1], u"..");
        for (std::uint32_t i = 0; i < c.entries; ++i) {
            // In the descending case entry 0 of 3000 is f102999 and the last is f100000, so a
            // listing that sorted the names itself would differ at once.
            const std::uint32_t number = 100000 + (c.descending ? c.entries - 1 - i : i);
            if (names[i + 2] != toWide("f" + std::to_string(number))) {
                ADD_FAILURE() << "entry " << i << " is " << toUtf8(names[i + 2]);
                break;
            }
        }
        // The open listing may hold one client page at most, however large the folder is.
        EXPECT_LE(mostHeld, c.perPage);
        // Rounded up: 20001 entries in pages of 256 take 79 requests, and the empty last page adds
        // one. The count must match exactly even where an answer of 4096 bytes is smaller than a
        // page and several calls use the same one.
        const std::size_t pages = (c.entries + c.perPage - 1) / c.perPage + (c.emptyLastPage ? 1 : 0);
        EXPECT_EQ(share.count(Op::List), pages);
    }
}

// A listing resumed from a marker goes on exactly after it in the client's order, code points
// as the client sorts them: capitals before small letters, a name past U+FFFF after one below it
// (UTF-16 would put it first), and a marker whose entry was deleted since keeps its place.
TEST(DriveShareFs, AListingResumedFromAMarkerGoesOnExactlyAfterIt) {
    // Sorted by the bytes of the UTF-8 names, which is the order the listing walks in. The cases
    // refer to positions in this list, so adding a name shifts their expected indexes.
    const std::vector<std::string> sorted = {"B.txt",       "Zeta",         "a.txt",        "b.txt",
                                             "\xC3\x84pfel",   "\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
                                             "\xEF\xBD\x9A", "\xF0\x9F\x98\x80.png"};
    struct Case {
        const char* name;
        std::string marker;
        bool freshHandle;      // a handle that listed nothing yet, else one that listed it all
        bool deleteMarker;     // the marker's entry is deleted on the client first
        std::size_t firstAfter;  // index in `sorted` of the first entry shown
    };
    // A deleted marker resumes where it would have stood: b.txt is at index 3, so the listing goes
    // on at 4 whether or not the file still exists.
    const Case cases[] = {
        {"a capital", "B.txt", true, false, 1},
        {"a small letter after the capitals", "a.txt", true, false, 3},
        {"a non-ASCII name", "\xC3\x84pfel", true, false, 5},
        {"a name below U+FFFF", "\xEF\xBD\x9A", true, false, 8},
        {"the last name", "\xF0\x9F\x98\x80.png", true, false, 9},
        {"a name deleted since", "b.txt", true, true, 4},
        {"a non-ASCII name deleted since", "\xE6\x97\xA5\xE6\x9C\xAC", true, true, 7},
        {"a name in an early page of a handle that went on", "Zeta", false, false, 2},
        {"a name deleted since, on a handle that went on", "a.txt", false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Share share;
        // Nine names in pages of two make five pages, so a marker is often in another page than
        // the names that follow it.
        share.drive.pageSize(2);
        share.drive.mkdir("d");
        for (const std::string& name : sorted) share.drive.put("d/" + name, name);
        void* h = share.open(u"\\d");
        // A handle that has listed everything stands in the last page, so the early markers of
        // these cases have to be looked for behind it.
        if (!c.freshHandle) {
            ASSERT_EQ(enumerate(share, h, 65536).size(), sorted.size() + 2);
        }
        if (c.deleteMarker) {
            // Deleted through the file system and not straight in the fake drive, so the open
            // listing also learns that the names of its folder have changed.
            void* gone = share.open(toWide("\\d\\" + c.marker).c_str());
            ASSERT_EQ(share.fs->setDelete(gone, true), 0u);
            share.fs->cleanup(gone, kCleanupDelete);
            ASSERT_FALSE(share.drive.node("d/" + c.marker));
        }
        std::vector<std::uint8_t> out(65536);
        std::uint32_t got = 0;
        const std::u16string marker = toWide(c.marker);
        ASSERT_EQ(share.fs->readDirectory(h, marker.c_str(), out.data(), static_cast<std::uint32_t>(out.size()), &got),
                  0u);
        out.resize(got);
        bool ended = false;
        std::vector<std::string> shown;
        for (const ListedEntry& e : testing::parseDirectoryBytes(out, &ended)) shown.push_back(toUtf8(e.name));
        EXPECT_TRUE(ended);
        // For the last name the index equals the size of the list, so the expected range is empty
        // and the answer holds nothing but its closing record.
        EXPECT_EQ(shown, std::vector<std::string>(sorted.begin() + static_cast<std::ptrdiff_t>(c.firstAfter), sorted.end()));
        EXPECT_LE(share.fs->listingHeld(h), 2u);
    }
}

// A client that sends its names in another order than code points: a marker the handle never
// held is still found by its name, in a walk from the first page on past where the order broke,
// and the listing goes on after it in the client's order.
TEST(DriveShareFs, AMarkerInAClientsOwnOrderIsFoundByItsName) {
    Share share;
    share.drive.mkdir("d");
    share.drive.answer(Op::List, [](const Request& r) {
        // The order breaks within the first page, where a1 follows a2. The walk has to go on to a3
        // by name, and b1 after zz shows that the rest keeps the client's order.
        const std::vector<std::string> pages[] = {{"a2", "a1"}, {"a3", "zz"}, {"b1"}};
        Result page;
        // Limits the index to the last of the three pages, whatever cursor is asked for.
        const std::size_t at = std::min<std::size_t>(r.cursor, 2);
        for (const std::string& name : pages[at]) {
            Entry e;
            e.name = name;
            page.entries.push_back(e);
        }
        if (at < 2) page.next = static_cast<std::uint32_t>(at + 1);
        return page;
    });
    void* h = share.open(u"\\d");
    std::vector<std::uint8_t> out(65536);
    std::uint32_t got = 0;
    // The handle has listed nothing yet, so there is neither a held page nor a recent one to
    // search and the walk starts from the first page.
    ASSERT_EQ(share.fs->readDirectory(h, u"a3", out.data(), static_cast<std::uint32_t>(out.size()), &got), 0u);
    out.resize(got);
    bool ended = false;
    std::vector<std::u16string> shown;
    for (const ListedEntry& e : testing::parseDirectoryBytes(out, &ended)) shown.push_back(e.name);
    EXPECT_TRUE(ended);
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"zz", u"b1"}));
}

// A marker from inside the caller's last answer, several pages back (WinFsp's driver handing on
// only part of an answer), goes on right after it from that page again, with no walk from the
// first page.
TEST(DriveShareFs, AMarkerFromInsideTheLastAnswerGoesOnFromItsPage) {
    Share share;
    share.drive.mkdir("d");
    serveNumbered(share, 2000, 100);
    void* h = share.open(u"\\d");
    std::vector<std::uint8_t> out(65536);
    std::uint32_t got = 0;
    ASSERT_EQ(share.fs->readDirectory(h, nullptr, out.data(), static_cast<std::uint32_t>(out.size()), &got), 0u);
    out.resize(got);
    const auto first = testing::parseDirectoryBytes(out);
    ASSERT_GT(first.size(), 400u);  // the answer took five pages
    share.clock.advance(1000);      // and the listing cache let them go
    // The number of requests so far, which is also the index of the first one the resumed listing
    // will send.
    const std::size_t seen = share.drive.seen().size();
    out.assign(65536, 0);
    got = 0;
    // The name stands in the page at cursor 100, which covers f100100 to f100199, while the handle
    // has moved on to a later page.
    ASSERT_EQ(share.fs->readDirectory(h, u"f100150", out.data(), static_cast<std::uint32_t>(out.size()), &got), 0u);
    out.resize(got);
    const auto rest = testing::parseDirectoryBytes(out);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front().name, u"f100151");
    const auto requests = share.drive.seen();
    ASSERT_GT(requests.size(), seen);
    // The page whose first and last names span the marker is fetched first. No later request has
    // cursor 0, so the search did not fall back to a walk from the beginning.
    EXPECT_EQ(requests[seen].cursor, 100u);
    for (std::size_t i = seen; i < requests.size(); ++i) EXPECT_NE(requests[i].cursor, 0u) << i;
}

// A client whose pages never end, or that answers nothing but empty pages, costs one call a
// bounded number of requests: the call answers what it holds, or fails.
TEST(DriveShareFs, PagesWithoutEndCostACallABoundedNumberOfRequests) {
    struct Case {
        const char* name;
        bool empty;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"empty pages", true, status::kUnexpectedNetworkError},
        {"one entry a page", false, status::kSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Share share;
        share.drive.answer(Op::List, [&c](const Request& r) {
            Result page;
            if (!c.empty) {
                Entry e;
                // The large base keeps the names equally long, so they ascend with the cursor and
                // the client looks well ordered.
                e.name = "e" + std::to_string(1000000000u + r.cursor);
                page.entries.push_back(e);
            }
            // A next page is always promised, so only the limit on pages within one call can end
            // it.
            page.next = r.cursor + 1;
            return page;
        });
        void* h = share.open(u"\\");  // the share root, which shows no dots
        // Room enough that the page limit ends the call and not the buffer: 2048 entries would
        // need 512 bytes each to fill 1 MiB.
        std::vector<std::uint8_t> out(1u << 20);
        std::uint32_t got = 0;
        EXPECT_EQ(share.fs->readDirectory(h, nullptr, out.data(), static_cast<std::uint32_t>(out.size()), &got), c.status);
        // With empty pages there is nothing to hand over when the limit is reached, so the call
        // fails. With one entry a page it succeeds with what it has gathered.
        EXPECT_LE(share.count(Op::List), kListingPageLimit);
        if (!c.empty) {
            EXPECT_GT(got, 0u);
        }
    }
}

// Files deleted through the volume while their folder is listed, as a "del *" does between its
// answers, move the client's later pages under their cursors; the listing still shows every
// file once.
TEST(DriveShareFs, DeletingWhileListingShowsEveryEntryOnce) {
    // With cursors that count entries, deleting the first ten files moves the eleventh to position
    // 0, and going on at cursor 10 would skip ten files. The listing has to find its place again
    // by name after such a change.
    Share share;
    share.drive.pageSize(10);
    share.drive.mkdir("d");
    std::vector<std::u16string> expected = {u".", u".."};
    for (int i = 0; i < 300; ++i) {
        share.drive.put("d/n" + std::to_string(1000 + i), "x");
        expected.push_back(toWide("n" + std::to_string(1000 + i)));
    }
    void* h = share.open(u"\\d");
    // Deletes what the last answer showed, including the file whose name is the next marker. The
    // dots are skipped because they are not files of the folder.
    const auto deleteEach = [&](const std::vector<std::u16string>& answer) {
        for (const std::u16string& name : answer) {
            if (name == u"." || name == u"..") continue;
            void* file = share.open((u"\\d\\" + name).c_str());
            ASSERT_EQ(share.fs->setDelete(file, true), 0u);
            share.fs->cleanup(file, kCleanupDelete);
        }
    };
    // Compared as a whole list, so a skipped name, a repeated one or a change of order fails.
    EXPECT_EQ(enumerate(share, h, 2048, nullptr, deleteEach), expected);
    // Only the root and the folder are left, which confirms that all 300 deletes reached the
    // client.
    EXPECT_EQ(share.drive.paths(), (std::vector<std::string>{"", "d"}));
}

TEST(DriveShareFs, ASmallListingAnswersLookupsForASecondAndContinuationsFromTheBuffer) {
    Share share;
    share.drive.mkdir("d");
    share.drive.put("d/a.txt", "a");
    share.drive.mkdir("d/sub");
    void* root = share.open(u"\\");
    void* d = share.open(u"\\d");
    std::size_t requests = 0;
    auto rootShown = share.list(root, &requests);
    ASSERT_EQ(rootShown.size(), 1u);  // no dots at the root
    EXPECT_EQ(rootShown[0].name, u"d");
    auto shown = share.list(d, &requests);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[3].name, u"sub");
    EXPECT_EQ(shown[3].info.FileAttributes, 0x10u);
    // The index number is the hash of the folder's bare name with a slash after it, without the
    // path of its parent.
    EXPECT_EQ(shown[3].info.IndexNumber, hashText64("sub/"));
    const std::size_t stats = share.count(Op::Stat);
    // The listing already carried this file's details, so opening it within the second needs no
    // Stat.
    share.open(u"\\d\\a.txt");
    EXPECT_EQ(share.count(Op::Stat), stats);  // primed by the listing
    // A continuation with a marker is served from the buffer.
    std::vector<std::uint8_t> bytes(4096);
    std::uint32_t got = 0;
    const std::size_t lists = share.count(Op::List);
    ASSERT_EQ(share.fs->readDirectory(d, u"a.txt", bytes.data(), 4096, &got), 0u);
    bytes.resize(got);
    const auto rest = testing::parseDirectoryBytes(bytes);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].name, u"sub");
    EXPECT_EQ(share.count(Op::List), lists);
    // A second is the whole life of a cached page: at exactly 1000 ms it is no longer used, and
    // the folder, which fits one page, costs one request.
    share.clock.advance(1000);
    share.list(d, &requests);
    EXPECT_EQ(requests, 1u);
}

// The listing cache is bounded by the entries it holds, an empty folder's listing counting as
// one: with the other listings they pass 20 000 only when the last empty one is stored, which
// clears the cache, so the large listing is asked for again.
TEST(DriveShareFs, EmptyListingsCountTowardsTheCacheBound) {
    struct Case {
        const char* name;
        std::uint32_t entries;  // in the large folder
        bool evicted;
    };
    // Worked out against the limit of 20000: 19998 entries and two empty folders make exactly
    // 20000, which is still kept, while 19999 and two make 20001, which clears the cache.
    const Case cases[] = {
        {"19 998 entries and two empty folders", 19998, false},
        {"19 999 entries and two empty folders", 19999, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Share share;
        share.drive.mkdir("big");
        share.drive.mkdir("e1");
        share.drive.mkdir("e2");
        share.drive.answer(Op::List, [&c](const Request& r) {
            Result page;
            // The other folders answer a page with no entries and no next one, which counts as one
            // held entry.
            if (r.path != "big") return page;
            for (std::uint32_t i = r.cursor; i < std::min<std::uint32_t>(r.cursor + 1000, c.entries); ++i) {
                Entry e;
                e.name = "f" + std::to_string(i);
                page.entries.push_back(e);
            }
            if (r.cursor + 1000 < c.entries) page.next = r.cursor + 1000;
            return page;
        });
        void* big = share.open(u"\\big");
        std::size_t requests = 0;
        ASSERT_EQ(share.list(big, &requests).size(), c.entries + 2u);
        for (const char16_t* empty : {u"\\e1", u"\\e2"}) {
            EXPECT_EQ(share.list(share.open(empty)).size(), 2u);  // "." and ".."
        }
        share.list(big, &requests);
        // A cleared cache means fetching all pages again, (19999 + 999) / 1000 = 20 of them, and a
        // kept one means none. The clock has not moved, so expiry plays no part.
        EXPECT_EQ(requests, c.evicted ? (c.entries + 999u) / 1000u : 0u);
    }
}

TEST(DriveShareFs, AMissingNameIsRememberedUntilACreate) {
    Share share;
    void* h = nullptr;
    winfsp::FileInfo info{};
    EXPECT_EQ(share.fs->open(u"\\n.txt", 0, &h, &info), status::kObjectNameNotFound);
    EXPECT_EQ(share.fs->getSecurityByName(u"\\n.txt", nullptr, nullptr, nullptr), status::kObjectNameNotFound);
    // The second lookup took its answer from the remembered failure, so the client was asked once
    // for two calls.
    EXPECT_EQ(share.count(Op::Stat), 1u);
    // A new file is reported empty and made now before the client confirms anything.
    ASSERT_EQ(share.fs->create(u"\\n.txt", 0, &h, &info), 0u);
    // The handle came from the file system itself and not from the fixture's helper, so it is
    // handed to the fixture for closing.
    share.handles.push_back(h);
    EXPECT_EQ(info.FileSize, 0u);
    EXPECT_EQ(info.FileAttributes, 0x20u);
    EXPECT_EQ(info.CreationTime, fileTimeFromMilliseconds(kWallMs));
    EXPECT_EQ(info.LastWriteTime, fileTimeFromMilliseconds(kWallMs));
    share.open(u"\\n.txt");
    // One more Stat than before the create: the remembered failure was dropped, and the details
    // reported for the new file did not take the place of the client's own answer.
    EXPECT_EQ(share.count(Op::Stat), 2u);
}

TEST(DriveShareFs, ARefusedDeleteAtCleanupIsRecordedAndTheFileShowsAgain) {
    Share share;
    share.drive.put("keep.txt", "k");
    void* root = share.open(u"\\");
    // Fills the caches with the file, so the later listing can show that they were dropped.
    ASSERT_EQ(share.list(root).size(), 1u);
    void* h = share.open(u"\\keep.txt");
    ASSERT_EQ(share.fs->setDelete(h, true), 0u);
    share.drive.answer(Op::Delete, [](const Request&) { return failedWith("drive_denied"); });
    // Cleanup returns nothing, so a refusal can be noticed only through the callback, which gets
    // the client path and the error code.
    share.fs->cleanup(h, kCleanupDelete);
    EXPECT_EQ(share.refused, (std::vector<std::string>{"keep.txt:drive_denied"}));
    // The caches were dropped within their second, so Windows asks the client again.
    std::size_t requests = 0;
    EXPECT_EQ(share.list(root, &requests).size(), 1u);
    EXPECT_EQ(requests, 1u);
    share.open(u"\\keep.txt");

    // A delete the client accepts leaves no record, so the list still holds only the earlier
    // refusal.
    share.drive.answer(Op::Delete, [](const Request&) { return Result{}; });
    void* other = share.open(u"\\keep.txt");
    share.fs->cleanup(other, kCleanupDelete);
    EXPECT_EQ(share.refused.size(), 1u);
}

TEST(DriveShareFs, MountFillsTheVolumeAndTearsDownAFailure) {
    {
        Share share;
        std::u16string letter;
        ASSERT_EQ(share.fs->mount(letter), 0u);
        EXPECT_EQ(letter, u"P");
        const auto v = share.winfsp.volume(0);
        EXPECT_EQ(v.params.Version, 504u);
        EXPECT_EQ(v.params.SectorSize, 4096u);
        EXPECT_EQ(v.params.Flags, 0x0001400Eu);
        // The low 32 bits of the hash of share and token joined, so the same pair gives the same
        // serial number at each mount.
        EXPECT_EQ(v.params.VolumeSerialNumber, static_cast<std::uint32_t>(hashText64("s1tok1")));
        EXPECT_EQ(std::u16string(v.params.Prefix), u"\\zorvane\\tok1");
        EXPECT_EQ(std::u16string(v.params.FileSystemName), u"Zorvane");
        // The driver's own timeouts are one second too, in step with the life of the stat and
        // listing caches.
        EXPECT_EQ(v.params.FileInfoTimeout, 1000u);
        EXPECT_EQ(v.params.DirInfoTimeout, 1000u);
        EXPECT_EQ(v.params.TimeoutFlags, 7u);
        EXPECT_EQ(v.threads, 8u);
        // The volume carries a pointer to the file system, which therefore must not move or be
        // destroyed while the volume exists.
        EXPECT_EQ(v.fs, share.fs.get());
        EXPECT_EQ(share.fs->volumeName(), u"\\Device\\Volume{P:}");
        // The fake's descriptor can be compared as SDDL text. The user is owner and group, and the
        // protected list gives full access to the user, the local system and the administrators
        // group, with nothing inherited.
        EXPECT_EQ(std::string(share.fs->securityDescriptor().begin(), share.fs->securityDescriptor().end()),
                  "O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-1001D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)(A;;FA;;;BA)");
        // A mounted file system refuses a second mount, and the list of calls below shows that
        // this reached nothing in WinFsp.
        EXPECT_EQ(share.fs->mount(letter), status::kInvalidParameter);
        share.fs->setClosing();
        EXPECT_EQ(share.fs->volumeName(), u"");
        share.fs->unmount();
        // Unmounting twice is allowed, and the second call tears nothing down again.
        share.fs->unmount();
        EXPECT_EQ(share.winfsp.calls(),
                  (std::vector<std::string>{"create", "start", "mount:*:", "remove", "stop", "delete"}));
    }
    struct Case {
        const char* name;
        std::uint32_t createStatus;
        std::uint32_t startStatus;
        std::uint32_t mountStatus;
        bool sddl;
        std::uint32_t status;
        std::vector<std::string> calls;
    };
    // A failed mount undoes only what it had reached: nothing after a failed create, no stop when
    // the dispatcher did not start, and the full teardown when no letter was given. Without a
    // security descriptor it gives up before creating a volume.
    const Case cases[] = {
        {"create fails", 0xC0000001u, 0, 0, true, 0xC0000001u, {"create"}},
        {"dispatcher fails", 0, 0xC0000002u, 0, true, 0xC0000002u, {"create", "start", "remove", "delete"}},
        {"no letter", 0, 0, 0xC000000Eu, true, 0xC000000Eu, {"create", "start", "mount:*:", "remove", "stop", "delete"}},
        {"no security descriptor", 0, 0, 0, false, status::kNotSupported, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWinFsp winfsp;
        winfsp.createStatus = c.createStatus;
        winfsp.startStatus = c.startStatus;
        winfsp.mountStatus = c.mountStatus;
        winfsp.sddlConverts = c.sddl;
        FakeDrive drive;
        // Built without services, so the default clocks and the default handling of refused
        // deletions are in use here.
        ShareFs fs(winfsp.api(), drive, shareOptions());
        std::u16string letter;
        EXPECT_EQ(fs.mount(letter), c.status);
        EXPECT_EQ(letter, u"");
        EXPECT_EQ(winfsp.calls(), c.calls);
    }
}

TEST(DriveShareFs, AClosingShareAnswersGone) {
    Share share;
    share.drive.put("f.txt", "x");
    void* h = share.open(u"\\f.txt");
    // From here on even a handle opened earlier is refused, as are calls without a handle such as
    // the volume information and the flush of the whole volume.
    share.fs->setClosing();
    std::vector<std::uint8_t> buffer(4);
    std::uint32_t n = 0;
    winfsp::FileInfo info{};
    winfsp::VolumeInfo volume{};
    EXPECT_EQ(share.fs->read(h, buffer.data(), 0, 1, &n), status::kNetworkNameDeleted);
    EXPECT_EQ(share.fs->getVolumeInfo(&volume), status::kNetworkNameDeleted);
    EXPECT_EQ(share.fs->flush(nullptr, &info), status::kNetworkNameDeleted);
}

}  // namespace
}  // namespace host::drive::fs

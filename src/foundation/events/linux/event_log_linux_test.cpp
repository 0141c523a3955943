// The operational event log against the real Linux binding, in a temporary machine root, with
// other processes holding the log's mutex or appending at the same time.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/events/event_log.h"
#include "foundation/events/event_reader.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kForeignUid = 54321;

void writeBytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    ::chmod(path.c_str(), 0644);
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Waits for a child at most `seconds`; a child still running then is killed.
int reap(pid_t child, int seconds = 60) {
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return status;
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "child " << child << " did not finish";
    return status;
}

class OperationalLogTest : public LinuxRootTest {
protected:
    void SetUp() override {
        ensureHostDataDirectories();
        operationalLogEnabled = true;
    }
    void TearDown() override { operationalLogEnabled = false; }

    fs::path current() const { return hostDataDirectory() / "events.jsonl"; }
    fs::path previous() const { return hostDataDirectory() / "events.previous.jsonl"; }

    static void action(std::uint64_t code, std::uint64_t stage = 0) {
        appendOperationalEvent("hostAction", {{"action", code}, {"stage", stage}});
    }

    // The action codes of the canonical records the reader returns, oldest first.
    static std::vector<double> readActions() {
        std::vector<double> codes;
        const Json records = parseControlJson(readOperationalEvents());
        for (const Json& record : std::get<JsonArray>(records)) {
            codes.push_back(jsonNumber(&jsonMember(&jsonMember(&record, "values"), "action"), -1));
        }
        return codes;
    }
};

TEST_F(OperationalLogTest, WrittenRecordsReadBackInCanonicalForm) {
    appendOperationalEvent("hostAction", {{"stage", 3}, {"action", 200}, {"ok", 1}});
    const std::string written = readBytes(current());
    EXPECT_EQ(written.substr(33), "\",\"event\":\"hostAction\",\"values\":{\"stage\":3,\"action\":200,\"ok\":true}}\n");
    const std::string read = readOperationalEvents();
    EXPECT_EQ(read, "[" + written.substr(0, 33) +
                        "\",\"event\":\"hostAction\",\"values\":{\"action\":200,\"ok\":true,\"stage\":3}}]");
    EXPECT_TRUE(isTrustedSystemPath(current()));
    EXPECT_FALSE(isPrivateSystemPath(current()));  // it takes its folder's protection

    for (int i = 1; i <= 249; ++i) action(static_cast<std::uint64_t>(1000 + i));
    const std::vector<double> codes = readActions();
    ASSERT_EQ(codes.size(), 192u);
    EXPECT_EQ(codes.front(), 1058);
    EXPECT_EQ(codes.back(), 1249);
}

TEST_F(OperationalLogTest, ReadingNeedsAnAdministrator) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping administrator rights needs to start as root";
    action(1);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        try {
            readOperationalEvents();
        } catch (const std::runtime_error& error) {
            ::_exit(std::string(error.what()) ==
                            "Administrator approval is required to change machine settings"
                        ? 0
                        : 3);
        }
        ::_exit(4);
    }
    const int status = reap(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(OperationalLogTest, SwitchedOffTouchesNothing) {
    operationalLogEnabled = false;
    action(1);
    EXPECT_FALSE(fs::exists(current()));
    EXPECT_FALSE(fs::exists(root.path() / "run"));
}

TEST_F(OperationalLogTest, RotationBoundaryAndTheLargestFileStillReads) {
    struct Case {
        std::size_t size;
        bool rotated;
    };
    for (const Case c : {Case{64000, false}, Case{64001, true}}) {
        SCOPED_TRACE(c.size);
        writeBytes(previous(), "older\n");
        writeBytes(current(), std::string(c.size, '\n'));
        action(7);
        EXPECT_EQ(fs::file_size(previous()), c.rotated ? c.size : 6u);
        EXPECT_EQ(readActions(), std::vector<double>{7});
    }

    // A maximal line on a file that a killed writer left at the rotation size, mid-line: the
    // largest file the writer leaves.
    writeBytes(current(), std::string(kEventsRotateAboveBytes - 1, '\n') + "{");
    std::string line = "{\"time\":\"" + operationalEventTime() +
                       "\",\"event\":\"hostAction\",\"values\":{\"action\":8}}";
    line += std::string(kMaxEventLineBytes - line.size(), ' ');
    {
        std::lock_guard<std::mutex> lock(operationalLogLock());
        EXPECT_TRUE(writeOperationalLogLine(line));
        EXPECT_FALSE(writeOperationalLogLine(line + " "));
    }
    EXPECT_EQ(fs::file_size(current()), kMaxEventsFileBytes);
    EXPECT_EQ(readActions(), std::vector<double>{8});
    // The next record rotates that file away whole.
    action(9);
    EXPECT_EQ(fs::file_size(previous()), kMaxEventsFileBytes);
    EXPECT_EQ(readActions(), (std::vector<double>{8, 9}));
}

TEST_F(OperationalLogTest, WriterAndReaderRefuseUntrustedFiles) {
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const fs::path& log)> setUp;
    };
    const std::vector<Case> cases = {
        {"link", false,
         [](const fs::path& log) {
             fs::remove(log);
             writeBytes(log.parent_path() / "target", "");
             fs::create_symlink(log.parent_path() / "target", log);
         }},
        {"extra hard link", false,
         [](const fs::path& log) { fs::create_hard_link(log, log.parent_path() / "second"); }},
        {"writable by others", false, [](const fs::path& log) { ::chmod(log.c_str(), 0666); }},
        {"foreign owner", true,
         [](const fs::path& log) { ASSERT_EQ(::chown(log.c_str(), kForeignUid, kForeignUid), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": changing a file's owner needs root\n";
            continue;
        }
        fs::remove(current());
        fs::remove(hostDataDirectory() / "target");
        fs::remove(hostDataDirectory() / "second");
        action(1);
        const std::string before = readBytes(current());
        c.setUp(current());
        EXPECT_EQ(readOperationalEvents(), "[]");
        action(2);
        EXPECT_EQ(readBytes(current()), c.name == std::string("link") ? "" : before);
        EXPECT_EQ(readBytes(hostDataDirectory() / "target"), "");
    }
}

TEST_F(OperationalLogTest, ReaderTable) {
    const auto line = [](int code) {
        return "{\"time\":\"2024-01-02T03:04:05.678Z\",\"event\":\"hostAction\",\"values\":{\"action\":" +
               std::to_string(code) + "}}";
    };
    // The largest file the writer leaves: at the rotation size, its last line cut by a killed
    // writer, then the line feed that closes it and one maximal line.
    const std::string largest = std::string(kEventsRotateAboveBytes - 1, '\n') + "{\n" + line(8) +
                                std::string(kMaxEventLineBytes - line(8).size(), ' ') + "\n";
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const fs::path& log)> setUp;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"plain", false, [&](const fs::path& log) { writeBytes(log, line(1) + "\n"); }, {1}},
        {"largest file the writer leaves", false,
         [&](const fs::path& log) { writeBytes(log, largest); }, {8}},
        {"one byte more", false, [&](const fs::path& log) { writeBytes(log, "\n" + largest); }, {}},
        {"link", false,
         [&](const fs::path& log) {
             writeBytes(log.parent_path() / "target", line(1) + "\n");
             fs::create_symlink(log.parent_path() / "target", log);
         },
         {}},
        {"extra hard link", false,
         [&](const fs::path& log) {
             writeBytes(log, line(1) + "\n");
             fs::create_hard_link(log, log.parent_path() / "second");
         },
         {}},
        {"writable by others", false,
         [&](const fs::path& log) {
             writeBytes(log, line(1) + "\n");
             ::chmod(log.c_str(), 0666);
         },
         {}},
        {"foreign owner", true,
         [&](const fs::path& log) {
             writeBytes(log, line(1) + "\n");
             ASSERT_EQ(::chown(log.c_str(), kForeignUid, kForeignUid), 0);
         },
         {}},
        {"stale .new beside it", false,
         [&](const fs::path& log) {
             writeBytes(log, line(1) + "\n");
             writeBytes(fs::path(log.string() + ".new"), line(9) + "\n");
         },
         {1}},
        {"cut last line of a killed writer", false,
         [&](const fs::path& log) { writeBytes(log, line(1) + "\n" + line(2).substr(0, 30)); }, {1}},
        {"untrusted previous file alone is skipped", false,
         [&](const fs::path& log) {
             writeBytes(log.parent_path() / "events.previous.jsonl", line(1) + "\n");
             ::chmod((log.parent_path() / "events.previous.jsonl").c_str(), 0666);
             writeBytes(log, line(2) + "\n");
         },
         {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": changing a file's owner needs root\n";
            continue;
        }
        for (const char* name : {"events.jsonl", "events.jsonl.new", "events.previous.jsonl",
                                 "target", "second"}) {
            fs::remove(hostDataDirectory() / name);
        }
        c.setUp(current());
        EXPECT_EQ(readActions(), c.expected);
    }
}

TEST_F(OperationalLogTest, UntrustedPreviousFileBlocksOnlyRotation) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    writeBytes(previous(), "");
    ASSERT_EQ(::chown(previous().c_str(), kForeignUid, kForeignUid), 0);
    action(1);
    EXPECT_EQ(readActions(), std::vector<double>{1});
    writeBytes(current(), std::string(64001, '\n'));
    action(2);
    EXPECT_EQ(fs::file_size(current()), 64001u);
    EXPECT_EQ(fs::file_size(previous()), 0u);
}

TEST_F(OperationalLogTest, StaleFilesBesideTheLogAreIgnored) {
    action(1);
    writeBytes(hostDataDirectory() / "events.jsonl.new",
               "{\"time\":\"2024-01-01T00:00:00.000Z\",\"event\":\"hostAction\",\"values\":{\"action\":99}}\n");
    action(2);
    EXPECT_EQ(readActions(), (std::vector<double>{1, 2}));
}

TEST_F(OperationalLogTest, KilledWriterLeavesEarlierRecords) {
    action(1);
    const pid_t child = ::fork();
    if (child == 0) {
        OperationalLogAccess access = platformOperationalLogAccess();
        const auto write = access.files.write;
        access.files.write = [write](const NativeFile& f, std::string_view bytes) {
            write(f, bytes.substr(0, bytes.size() / 2));
            ::raise(SIGKILL);
            return true;
        };
        const OperationalEventValue values[] = {{"action", 2}};
        appendOperationalEvent(access, "hostAction", values, values + 1, false);
        ::_exit(0);
    }
    const int status = reap(child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(readActions(), std::vector<double>{1});
    // The cut line is closed before the next record, which is therefore not lost with it.
    action(3);
    EXPECT_EQ(readActions(), (std::vector<double>{1, 3}));
}

TEST_F(OperationalLogTest, MutexHeldElsewhereDropsTheRecordWithoutWaiting) {
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const NamedMutexTake held = platformOperationalLogAccess().lockNamedMutex(std::chrono::milliseconds(1000));
        const char answer = held.outcome == NamedMutexOutcome::held ? '1' : '0';
        (void)!::write(ready[1], &answer, 1);
        // Hold the mutex until told to let go (or the parent is gone), at most 30 s.
        pollfd wait{release[0], POLLIN, 0};
        ::poll(&wait, 1, 30000);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, '1');

    action(1);
    // Still held: the call returned without waiting for the holder.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);
    EXPECT_FALSE(fs::exists(current()) && !readBytes(current()).empty());

    ::close(release[1]);
    EXPECT_TRUE(WIFEXITED(reap(child)));
    ::close(ready[0]);
    action(2);
    EXPECT_EQ(readActions(), std::vector<double>{2});
}

// A lock file that others could open may be held by one of them for good: it is refused, and the
// records go on without it (noted once), whoever owns the file.
TEST_F(OperationalLogTest, ALockFileOthersCouldOpenDoesNotSilenceTheLog) {
    const fs::path lock = root.path() / "run" / "ZorvaneHost.OperationalLog.lock";
    struct Case {
        const char* name;
        uid_t owner;  // 0: this account
    };
    for (const Case c : {Case{"ours, open to everyone", 0}, Case{"a stranger's", kForeignUid}}) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && ::geteuid() != 0) {
            std::printf("skipped: changing a file's owner needs root\n");
            continue;
        }
        fs::remove(current());
        fs::remove(lock);
        fs::create_directories(lock.parent_path());
        writeBytes(lock, "");
        ::chmod(lock.c_str(), 0666);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(lock.c_str(), c.owner, c.owner), 0);
        }
        // The other user opened the file while it was open to everyone and holds it.
        const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        action(1);
        action(2);
        ::close(held);
        const std::vector<std::string> lines = linesOf(readBytes(current()));
        ASSERT_EQ(lines.size(), 3u) << readBytes(current());
        EXPECT_NE(lines[0].find(R"("values":{"action":290,"stage":1,"ok":false})"), std::string::npos) << lines[0];
        EXPECT_EQ(readActions(), (std::vector<double>{290, 1, 2}));
        struct stat info {};
        ASSERT_EQ(::stat(lock.c_str(), &info), 0);
        if (c.owner == 0) {
            EXPECT_EQ(info.st_mode & 077, 0u) << "our own file is replaced by one for us alone";
        }
        fs::remove(lock);
        action(3);  // a lock file of our own again
    }
}

// A folder in the lock file's place is someone else's object under the log's name: refused as a
// planted file is, and the records go on without it (noted once).
TEST_F(OperationalLogTest, AFolderInTheLockFilesPlaceDoesNotSilenceTheLog) {
    const fs::path lock = root.path() / "run" / "ZorvaneHost.OperationalLog.lock";
    fs::create_directories(lock);
    action(1);
    action(2);
    EXPECT_EQ(readActions(), (std::vector<double>{290, 1, 2}));
}

// Holding the lock file is holding the log: another account must not be able to open it,
// whether the writer made it or an earlier run left it readable.
TEST_F(OperationalLogTest, AnotherUserCannotOpenTheLogMutex) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs to start as root";
    // Only the file's own mode may stand in the other account's way.
    ::chmod(root.path().c_str(), 0755);
    const fs::path lock = root.path() / "run" / "ZorvaneHost.OperationalLog.lock";
    struct Case {
        const char* name;
        bool leftReadable;
    };
    for (const Case c : {Case{"made by the writer", false}, Case{"left readable by an earlier run", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(lock);
        if (c.leftReadable) {
            fs::create_directories(lock.parent_path());
            ::chmod(lock.parent_path().c_str(), 0755);
            writeBytes(lock, "");
        }
        action(1);
        ASSERT_TRUE(fs::exists(lock));
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd < 0 && errno == EACCES ? 0 : 3);
        }
        const int status = reap(child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the other account could open the lock file";
    }
}

TEST_F(OperationalLogTest, ConcurrentProcessesNeverInterleaveALine) {
    constexpr int kWriters = 3;
    constexpr int kRecords = 250;  // enough to rotate once while they race
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int i = 0; i < kRecords; ++i) {
                appendOperationalEvent("hostAction",
                                       {{"action", static_cast<std::uint64_t>(w * 10000 + i)},
                                        {"admitMs", 4000000000u},
                                        {"workerMs", 4000000000u},
                                        {"ok", 1}});
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) EXPECT_TRUE(WIFEXITED(reap(child)));

    std::set<double> seen;
    std::vector<int> perWriter(kWriters, 0);
    for (const fs::path& file : {previous(), current()}) {
        if (!fs::exists(file)) continue;
        for (const std::string& line : linesOf(readBytes(file))) {
            SCOPED_TRACE(line);
            Json record;
            ASSERT_NO_THROW(record = parseControlJson(line));
            ASSERT_FALSE(canonicalEventLine(record).empty());
            const double code = jsonNumber(&jsonMember(&jsonMember(&record, "values"), "action"), -1);
            EXPECT_TRUE(seen.insert(code).second);
            ++perWriter.at(static_cast<std::size_t>(code) / 10000);
        }
    }
    EXPECT_TRUE(fs::exists(previous()));
    for (int w = 0; w < kWriters; ++w) EXPECT_GT(perWriter[static_cast<std::size_t>(w)], 0);
    const std::string text = readBytes(current());
    EXPECT_TRUE(text.empty() || text.back() == '\n');
}

}  // namespace
}  // namespace host

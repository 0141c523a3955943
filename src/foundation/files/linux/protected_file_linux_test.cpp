// The protected files against the real Linux binding, in a temporary machine root.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/files/protected_file.h"
#include "foundation/files/protected_file_testing.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Neither root nor the effective user of a test run as root, so factsOf sets foreignOwner for a
// file with this owner.
constexpr uid_t kForeignUid = 54321;

// Writes through a plain stream, which follows links and creates missing parents, so a set-up can
// plant states that the protected writers would refuse to make.
void writeBytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, because a buffered write may only fail when it is flushed out.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Reads without the protected reader's checks, so it shows what is really on the disk. A file that
// cannot be opened reads as an empty string.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `body` in a child process and answers how it ended (its wait status).
int inChild(const std::function<void()>& body) {
    // The child ends with _exit, which runs no destructors or exit handlers, so it does not repeat
    // the clean-up that belongs to the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    // The raw wait status goes back to the caller, who must decode it with WIFSIGNALED, WIFEXITED
    // or WEXITSTATUS.
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// Both paths hang below the "users" folder of the temporary root, so removing that one folder
// resets a case. Nothing here creates the folders; a set-up or the writer under test does.
class ProtectedSmallFileTest : public LinuxRootTest {
protected:
    fs::path folder() const { return root.path() / "users" / "alice" / "LocalAppData" / "Zorvane" / "Host"; }
    fs::path file() const { return folder() / "display-scale.state"; }
};

// The reader has three answers: the content, an empty string when the file or its folder is
// missing, and no value when something is there but refused. Each case pins one of them.
TEST_F(ProtectedSmallFileTest, ReaderRefusesWhatItCannotTrust) {
    // The largest content the reader accepts: 8192 bytes come back whole, and the next case adds
    // one byte and gets no value.
    const std::string full(8192, 'a');
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const fs::path& file)> setUp;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"missing folder", false, [](const fs::path&) {}, std::string()},
        {"missing file", false, [](const fs::path& f) { fs::create_directories(f.parent_path()); },
         std::string()},
        {"8192 bytes", false, [&](const fs::path& f) { writeBytes(f, full); }, full},
        {"8193 bytes", false, [&](const fs::path& f) { writeBytes(f, full + "b"); }, std::nullopt},
        {"file is a link", false,
         [](const fs::path& f) {
             // The target is a readable plain file, so only the link can cause the refusal. With
             // O_NOFOLLOW the open fails with ELOOP and not ENOENT, which opened turns into
             // Refused instead of Missing.
             writeBytes(f.parent_path() / "elsewhere", "secret");
             fs::create_symlink(f.parent_path() / "elsewhere", f);
         },
         std::nullopt},
        {"folder is a link", false,
         [](const fs::path& f) {
             // The real folder holds a good file under the right name, so a reader that followed
             // the folder link would return "secret".
             const fs::path real = f.parent_path().parent_path() / "Real";
             writeBytes(real / f.filename(), "secret");
             fs::create_directory_symlink(real, f.parent_path());
         },
         std::nullopt},
        {"extra hard link", false,
         [](const fs::path& f) {
             writeBytes(f, "1\tDISPLAY1\n");
             // The second name raises the link count in FileFacts to 2, while content and owner
             // stay acceptable.
             fs::create_hard_link(f, f.parent_path() / "second-name");
         },
         std::nullopt},
        {"foreign owner", true,
         [](const fs::path& f) {
             writeBytes(f, "1\tDISPLAY1\n");
             // A failed ASSERT leaves only this lambda, not the test, so the expectation in the
             // loop below still runs.
             ASSERT_EQ(::chown(f.c_str(), kForeignUid, kForeignUid), 0);
         },
         std::nullopt},
        {"stale .new beside it", false,
         [](const fs::path& f) {
             writeBytes(f, "kept");
             // Stands for a writer that stopped halfway: the reader must keep to the real name and
             // ignore this one.
             writeBytes(fs::path(f.string() + ".new"), "half-writ");
         },
         std::string("kept")},
        {"a FIFO does not hang the reader", false,
         [](const fs::path& f) {
             fs::create_directories(f.parent_path());
             // The FIFO has no writer, so a blocking read-only open would wait for ever.
             // O_NONBLOCK lets it return at once, and the facts then show that it is not a plain
             // file.
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         std::nullopt},
        {"a folder in its place", false, [](const fs::path& f) { fs::create_directories(f); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over this case alone; GTEST_SKIP would end the whole test and lose the cases
        // after it.
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": changing a file's owner needs root\n";
            continue;
        }
        // remove_all removes a link itself and does not follow it, so the case with a linked
        // folder is cleared as well.
        fs::remove_all(root.path() / "users");
        c.setUp(file());
        EXPECT_EQ(readProtectedSmallFile(file()), c.expected);
    }
}

TEST_F(ProtectedSmallFileTest, ChainRefusesPathsThatAreNotPlain) {
    // In turn: a relative path, one that ends in a slash and so has no file name, one with "..",
    // and a file directly under the root. Reader and writer must both refuse what the chain
    // refuses.
    for (const fs::path& path : {fs::path("relative/file"), fs::path("/tmp/folder/"),
                                fs::path("/tmp/../tmp/file"), fs::path("/file")}) {
        SCOPED_TRACE(path.string());
        DirectoryChain chain;
        EXPECT_EQ(openDirectoryChain(path, chain, false), -1);
        EXPECT_FALSE(readProtectedSmallFile(path).has_value());
        EXPECT_FALSE(writeProtectedSmallFile(path, "x"));
    }
    DirectoryChain chain;
    // A well-formed path gives 0 and not -1, although this test has created no folder for it and
    // create is false. A missing folder is thus kept apart from a refused path.
    EXPECT_EQ(openDirectoryChain(file(), chain, false), 0);
}

// The file reaches the disk before its move and the move after it, for each writer that
// promises the old file or the new one.
TEST_F(ProtectedSmallFileTest, EveryWriterFlushesTheFileBeforeItsMoveAndTheMoveAfter) {
    // The machine settings go into the data directory, which has to exist first; the small-file
    // writer creates its own folders.
    ensureHostDataDirectories();
    struct Case {
        const char* name;
        std::function<void(const ProtectedFileAccess&)> write;
        std::vector<std::string> calls;
    };
    // The last two sequences end at "move" because the folder's flush belongs to moveReplace,
    // inside linuxDurableRename, and does not pass through access.flush.
    const std::vector<Case> cases = {
        {"small protected file", [&](const ProtectedFileAccess& a) { EXPECT_TRUE(writeProtectedSmallFile(a, file(), "1\tA\n")); },
         {"write", "flush", "rename", "flush"}},
        {"machine settings",
         [](const ProtectedFileAccess& a) { saveMachineSettingsFile(a, hostDataDirectory() / "settings.json", "{}"); },
         {"write", "flush", "move"}},
        {"update record", [&](const ProtectedFileAccess& a) { EXPECT_TRUE(saveUpdateRecordFile(a, root.path() / "update.json", "{}")); },
         {"write", "flush", "move"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each case, so that one writer's calls cannot complete another's sequence.
        const auto calls = std::make_shared<std::vector<std::string>>();
        c.write(recordedProtectedFiles(platformProtectedFileAccess(), calls));
        EXPECT_EQ(*calls, c.calls);
    }
}

TEST_F(ProtectedSmallFileTest, WriterReplacesAtomically) {
    // Lies outside "users", where a planted link can point at it. Its content is checked after
    // each case, so a write through the link would show.
    const fs::path victim = root.path() / "victim";
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> setUp;
        std::string content;
        // The writer's return value: true also when empty content finds no file to delete, false
        // when the old state had to stay.
        bool answer;
        std::optional<std::string> after;  // content read back; no value: the file is absent
    };
    const std::vector<Case> cases = {
        {"creates folders and file", [](const fs::path&) {}, "1\tA\n", true, "1\tA\n"},
        {"8192 bytes", [](const fs::path&) {}, std::string(8192, 'x'), true, std::string(8192, 'x')},
        {"8193 bytes keeps the old file", [](const fs::path& f) { writeBytes(f, "old"); },
         std::string(8193, 'x'), false, "old"},
        {"empty content deletes", [](const fs::path& f) { writeBytes(f, "old"); }, "", true,
         std::nullopt},
        {"empty content for a missing file", [](const fs::path&) {}, "", true, std::nullopt},
        {"stale .new is removed first",
         [](const fs::path& f) {
             writeBytes(f, "old");
             // The writer creates its temporary with O_EXCL, so this leftover would block it if it
             // were not removed first.
             writeBytes(fs::path(f.string() + ".new"), "half");
         },
         "new", true, "new"},
        {"stale .new that is a link goes, its target stays",
         [&](const fs::path& f) {
             writeBytes(victim, "victim");
             fs::create_directories(f.parent_path());
             // A StaleTemp is opened with O_PATH and O_NOFOLLOW, which yields the link itself;
             // nameIsFile compares that same link, and unlinkat removes it without touching the
             // target.
             fs::create_symlink(victim, fs::path(f.string() + ".new"));
         },
         "new", true, "new"},
        {"folder is a link",
         [&](const fs::path& f) {
             fs::create_directories(root.path() / "Real");
             fs::create_directories(f.parent_path().parent_path());
             // Points at an empty folder, so a file created through the link would be found there
             // by the last check of the loop.
             fs::create_directory_symlink(root.path() / "Real", f.parent_path());
         },
         "new", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path() / "users");
        // Removed separately, because removing "users" deletes only the link to it.
        fs::remove_all(root.path() / "Real");
        writeBytes(victim, "victim");
        c.setUp(file());
        EXPECT_EQ(writeProtectedSmallFile(file(), c.content), c.answer);
        if (c.after) {
            EXPECT_EQ(readProtectedSmallFile(file()), c.after);
        } else {
            // Checks the name itself: the protected reader answers an empty string for a missing
            // file, and symlink_status would also notice a dangling link.
            EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
        }
        // Holds for refused writes as well as successful ones: neither may leave a temporary
        // behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(file().string() + ".new"))));
        EXPECT_EQ(readBytes(victim), "victim");
        EXPECT_TRUE(!fs::exists(root.path() / "Real") || fs::is_empty(root.path() / "Real"));
    }
}

// The old file must survive a writer that dies before its rename, when no clean-up code can run.
TEST_F(ProtectedSmallFileTest, KilledWriterLeavesTheOldFile) {
    ASSERT_TRUE(writeProtectedSmallFile(file(), "old content"));
    const int status = inChild([&] {
        ProtectedFileAccess access = platformProtectedFileAccess();
        const auto write = access.write;
        access.write = [write](const NativeFile& f, std::string_view bytes) {
            // Half of the 28 bytes, "new content th", reaches the temporary before SIGKILL ends
            // the process, so there is a partial file that must not appear under the real name.
            write(f, bytes.substr(0, bytes.size() / 2));
            ::raise(SIGKILL);
            return true;
        };
        writeProtectedSmallFile(access, file(), "new content that never lands");
    });
    // Proves that the child died inside the replaced write. Had the hook not been reached, the
    // child would have left through _exit(0) and the checks below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(readProtectedSmallFile(file()), "old content");
    // The leftover shows that the kill came between creation and rename, which is the state the
    // next writer has to cope with.
    EXPECT_TRUE(fs::exists(fs::path(file().string() + ".new")));
    // The next writer clears what the killed one left.
    EXPECT_TRUE(writeProtectedSmallFile(file(), "next"));
    EXPECT_EQ(readProtectedSmallFile(file()), "next");
    EXPECT_FALSE(fs::exists(fs::path(file().string() + ".new")));
}

TEST_F(ProtectedSmallFileTest, ConcurrentWriterLosesCleanly) {
    // Another writer holds the temporary file: this attempt fails and touches nothing.
    writeBytes(file(), "old");
    ProtectedFileAccess access = platformProtectedFileAccess();
    const auto openFile = access.openFile;
    access.openFile = [&](const NativeFile* directory, const fs::path& path, FileOpenKind kind) {
        // The other writer's file appears just before the exclusive create, after any removal of a
        // stale one. O_EXCL then fails with EEXIST and opened answers Refused. The path is the
        // full one even when a folder handle is given, so the hook can write by path.
        if (kind == FileOpenKind::CreateNew) writeBytes(path, "other writer");
        return openFile(directory, path, kind);
    };
    EXPECT_FALSE(writeProtectedSmallFile(access, file(), "mine"));
    EXPECT_EQ(readBytes(file()), "old");
    // The loser must not delete a temporary that it did not create, or it would pull the file from
    // under the other writer.
    EXPECT_EQ(readBytes(fs::path(file().string() + ".new")), "other writer");
}

// Each test starts with the host data directories in place and an old settings file, so a failed
// save can be recognised by the old content.
class MachineSettingsTest : public LinuxRootTest {
protected:
    void SetUp() override {
        ensureHostDataDirectories();
        target = hostDataDirectory() / "settings.json";
        writeBytes(target, "{\"old\":true}");
    }

    // Looks for the suffix and not for one fixed name, so the tests do not depend on how the
    // settings writer names its temporary. The length check leaves out a file called just ".new".
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(target.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.ends_with(".new")) names.push_back(name);
        }
        return names;
    }

    fs::path target;
};

TEST_F(MachineSettingsTest, FlushesBeforeTheMove) {
    ProtectedFileAccess access = platformProtectedFileAccess();
    std::vector<std::string> calls;
    // The real functions are copied out before they are replaced; a wrapper that called
    // access.flush or access.moveReplace would end up calling itself.
    const auto flush = access.flush;
    const auto move = access.moveReplace;
    access.flush = [&](const NativeFile& f) {
        calls.push_back("flush");
        return flush(f);
    };
    access.moveReplace = [&](const fs::path& from, const fs::path& to) {
        calls.push_back("move");
        return move(from, to);
    };
    saveMachineSettingsFile(access, target, "{\"new\":true}");
    // The order matters: a rename that reached the disk before the data could leave an empty or
    // partial file under the final name after a power loss.
    EXPECT_EQ(calls, (std::vector<std::string>{"flush", "move"}));
    EXPECT_EQ(readBytes(target), "{\"new\":true}");
    EXPECT_TRUE(leftovers().empty());
    // The move puts a different file under the name, with its own owner and mode, so trust has to
    // be checked again and does not carry over from the old file.
    EXPECT_TRUE(isTrustedSystemPath(target));
}

// Each case breaks one function of an otherwise real binding. The save must throw that step's
// message, keep the old settings and remove its temporary.
TEST_F(MachineSettingsTest, FailuresLeaveTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        std::function<void(ProtectedFileAccess&)> breakIt;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"write fails",
         [](ProtectedFileAccess& a) { a.write = [](const NativeFile&, std::string_view) { return false; }; },
         "Cannot write machine settings"},
        {"flush fails", [](ProtectedFileAccess& a) { a.flush = [](const NativeFile&) { return false; }; },
         "Cannot write machine settings"},
        {"move fails",
         [](ProtectedFileAccess& a) {
             // moveReplace answers 0 for success and otherwise an error number. The 5 must come
             // through unchanged in the message, as "(Windows 5)".
             a.moveReplace = [](const fs::path&, const fs::path&) -> std::uint32_t { return 5; };
         },
         "Save machine settings (Windows 5)"},
        {"temporary name is a link",
         [](ProtectedFileAccess& a) {
             // No link is planted on the disk: these facts alone, given for every path asked
             // about, must stop the save.
             a.pathFacts = [](const fs::path&) -> std::optional<FileFacts> {
                 FileFacts facts;
                 facts.reparsePoint = true;
                 return facts;
             };
         },
         "Unsafe host settings file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtectedFileAccess access = platformProtectedFileAccess();
        c.breakIt(access);
        try {
            saveMachineSettingsFile(access, target, "{\"new\":true}");
            // Reached only when the save did not throw, which would otherwise go unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            // c.message is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(readBytes(target), "{\"old\":true}");
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(MachineSettingsTest, KilledWriterLeavesTheOldSettings) {
    const int status = inChild([&] {
        ProtectedFileAccess access = platformProtectedFileAccess();
        const auto write = access.write;
        access.write = [write](const NativeFile& f, std::string_view bytes) {
            // Only the first three bytes of the new JSON are written before the kill. They belong
            // to the temporary, so the target must still hold the complete old JSON.
            write(f, bytes.substr(0, 3));
            ::raise(SIGKILL);
            return true;
        };
        saveMachineSettingsFile(access, target, "{\"new\":true}");
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    // Leftovers are not checked here, since a killed process cannot remove its temporary.
    EXPECT_EQ(readBytes(target), "{\"old\":true}");
}

TEST_F(MachineSettingsTest, SavesThroughThePublicEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "saving machine settings needs an administrator (root)";
    // This overload takes neither a binding nor a path, so the check below also shows that it
    // picks the same settings.json as the fixture.
    saveMachineSettingsFile("{\"displayManager\":\"v2\"}");
    EXPECT_EQ(readBytes(target), "{\"displayManager\":\"v2\"}");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(MachineSettingsTest, NonAdministratorIsRefusedBeforeTheDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping administrator rights needs to start as root";
    // Rights are dropped in a child because setuid as root cannot be undone, and the parent still
    // needs its own for the checks and the remaining tests. The exit codes tell the outcomes
    // apart: 0 the expected refusal, 2 rights not dropped, 3 another message, 4 no exception.
    const int status = inChild([&] {
        // The group goes first: once setuid has given up root, setgid would no longer be
        // permitted.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        try {
            saveMachineSettingsFile("{\"new\":true}");
        } catch (const std::runtime_error& error) {
            ::_exit(std::string(error.what()) ==
                            "Administrator approval is required to change machine settings"
                        ? 0
                        : 3);
        }
        ::_exit(4);
    });
    // A child ended by a signal has no meaningful exit code, so this comes before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readBytes(target), "{\"old\":true}");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(MachineSettingsTest, UpdateRecordReplacesOrLeavesNothingBehind) {
    const fs::path record = hostDataDirectory() / "private" / "host-update.json";
    EXPECT_TRUE(saveUpdateRecordFile(record, "{\"schema\":1}"));
    EXPECT_EQ(readBytes(record), "{\"schema\":1}");
    // The record must be private, which is stricter than trusted: the data directory itself is
    // trusted but not private, because users may read it.
    EXPECT_TRUE(isPrivateSystemPath(record));

    ProtectedFileAccess access = platformProtectedFileAccess();
    access.flush = [](const NativeFile&) { return false; };
    // A failed update record is reported by the return value, unlike the machine settings, which
    // throw.
    EXPECT_FALSE(saveUpdateRecordFile(access, record, "{\"schema\":2}"));
    EXPECT_EQ(readBytes(record), "{\"schema\":1}");
    // The temporary is the record's own name with ".new" added, and a failed flush must remove it.
    EXPECT_FALSE(fs::exists(fs::path(record.string() + ".new")));
}

// Unlike the settings fixture it creates no data directories, so each test decides what is there
// before ensureHostDataDirectories runs.
class HostDataDirectoryTest : public LinuxRootTest {};

TEST_F(HostDataDirectoryTest, CreatesProtectedFoldersAndJudgesThem) {
    EXPECT_EQ(hostDataDirectory(), root.path() / "ProgramData" / "Zorvane" / "Host");
    EXPECT_FALSE(isTrustedSystemPath(hostDataDirectory()));  // not there yet
    ensureHostDataDirectories();
    const fs::path host = hostDataDirectory();
    EXPECT_TRUE(isTrustedSystemPath(host));
    EXPECT_FALSE(isPrivateSystemPath(host));  // users may read
    EXPECT_TRUE(isPrivateSystemPath(host / "private"));

    // Someone loosened the protection: the next ensure puts it back.
    fs::permissions(host, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(isTrustedSystemPath(host));
    ensureHostDataDirectories();
    EXPECT_TRUE(isTrustedSystemPath(host));
}

TEST_F(HostDataDirectoryTest, RefusesAFileOrALinkInPlaceOfAFolder) {
    const fs::path zorvane = programDataDirectory() / "Zorvane";
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "file" : "link");
        // Clears the file of the first round before the link is made; create_directory_symlink
        // fails when the name is taken.
        fs::remove_all(zorvane);
        if (kind == 0) {
            writeBytes(zorvane, "");
        } else {
            // The link leads to a real, usable folder, so the refusal must come from the link and
            // not from a missing target.
            fs::create_directories(root.path() / "elsewhere");
            fs::create_directory_symlink(root.path() / "elsewhere", zorvane);
        }
        try {
            ensureHostDataDirectories();
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Refusing an unsafe host data directory");
        }
        // In the link round this would find a "Host" folder created through the link, so it shows
        // that the work stopped at the unsafe parent.
        EXPECT_FALSE(fs::exists(hostDataDirectory()));
    }
}

TEST_F(HostDataDirectoryTest, ForeignOwnerIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    ensureHostDataDirectories();
    const fs::path file = hostDataDirectory() / "settings.json";
    // The mode of a new file depends on the umask, so it is set to 0644 afterwards. The path is
    // then trusted, and the change of owner is all that can alter the answer.
    writeBytes(file, "{}");
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(isTrustedSystemPath(file));
    ASSERT_EQ(::chown(file.c_str(), kForeignUid, kForeignUid), 0);
    EXPECT_FALSE(isTrustedSystemPath(file));
    // The folder is judged by its own owner too, not only the file in it.
    ASSERT_EQ(::chown(hostDataDirectory().c_str(), kForeignUid, kForeignUid), 0);
    EXPECT_FALSE(isTrustedSystemPath(hostDataDirectory()));
    // Run as root, the ensure step repairs the owner as well as the mode bits seen in the earlier
    // test.
    ensureHostDataDirectories();  // takes the folder back
    EXPECT_TRUE(isTrustedSystemPath(hostDataDirectory()));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// Mode bits stand in for the staging folders' access list: only the owner (Administrators in a
// test run) with every right, nothing for the group or others, and no symbolic link.
TEST(ProtectedDirectoryLinux, ModeBitsDecide) {
    ScopedLinuxRoot root;
    struct Case {
        const char* name;
        mode_t mode;
        bool isProtected;
    };
    // Only the exact owner rights pass: one extra bit for the group or others is too much, as in
    // 0750 and 0701, and a missing owner right, as in 0500, is too little.
    const Case cases[] = {
        {"0700", 0700, true},
        {"0750: the group may read", 0750, false},
        {"0701: others may traverse", 0701, false},
        {"0500: the owner may not write", 0500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the folder name, and the link made after the loop relies on the
        // folder called "0700".
        const std::filesystem::path folder = root.path() / c.name;
        // create_directory is subject to the umask, so the exact mode is set by the chmod that
        // follows.
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), c.mode);
        EXPECT_EQ(isProtectedDirectoryPath(folder), c.isProtected);
        ::chmod(folder.c_str(), 0700);
    }
    // The target has passed the check above, so a refusal here can only be due to the link.
    std::filesystem::create_directory_symlink(root.path() / "0700", root.path() / "link");
    EXPECT_FALSE(isProtectedDirectoryPath(root.path() / "link"));
    // The temporary stream closes the file at the end of this statement. With mode 0700 it differs
    // from an accepted folder only in being a file.
    std::ofstream(root.path() / "file").put('x');
    ::chmod((root.path() / "file").c_str(), 0700);
    EXPECT_FALSE(isProtectedDirectoryPath(root.path() / "file"));
}

}  // namespace
}  // namespace host

// The recovery files on the Linux binding with the real trust predicate: the recovery section of
// the diagnostics from the host data directory, and stored retirement records named by the
// outside sha256sum of their text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "display/journals/journal_file_access.h"
#include "display/recovery/recovery_files.h"
#include "display/recovery/recovery_inventory.h"
#include "display/recovery/recovery_testing.h"
#include "display/recovery/recovery_trace.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"
#include "display/virtual/native/native_display_service.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class RecoveryFilesLinuxTest : public LinuxRootTest {
public:
    RecoveryFilesLinuxTest() {
        ensureHostDataDirectories();
        folder = hostDataDirectory() / "private";
    }
    void put(const char* name, const std::string& text, mode_t mode = 0600) const {
        std::ofstream(folder / name, std::ios::binary) << text;
        ::chmod((folder / name).c_str(), mode);
    }
    fs::path folder;
};

TEST_F(RecoveryFilesLinuxTest, TheDiagnosticsSectionReadsTheHostDataDirectory) {
    put("native-stream-retirement.json", nativeStreamRetirementJson(testing::retiredRecord()));
    put("native-stream-reclaim.json", "loose", 0666);
    nativeRecoveryTrace().clear();
    nativeRecoveryTrace().beginAttempt("retirement", 1, machineTickMilliseconds());
    const std::string section = nativeRecoveryFragment({}, std::nullopt);
    nativeRecoveryTrace().clear();
    ASSERT_EQ(section.rfind(",\"recovery\":{\"path\":\"retirement\",", 0), 0u) << section;
    for (const char* member : {"\"retirement\":\"present\"", "\"reclaim\":\"invalid\"", "\"profile\":\"absent\"",
                               "\"retirementPhase\":\"retired\"", "\"launchService\":\"none\"", "\"attempts\":1"}) {
        EXPECT_NE(section.find(member), std::string::npos) << member << " in " << section;
    }
}

TEST_F(RecoveryFilesLinuxTest, StoredRecordsAreNamedByTheirOwnDigest) {
    const NativeStreamRetirementIo io = nativeStreamRetirementFileAccess(folder.u16string(), trustedSystemPathPredicate());
    const NativeStreamRetirementRecord record = testing::retiredRecord();
    const std::string text = nativeStreamRetirementJson(record);
    ASSERT_TRUE(io.writeHistory(record.operation, 0, "profile"));
    ASSERT_TRUE(io.writeRecord(record.operation, sha256Hex(text), text));
    const fs::path stored = folder / "native-stream-history" / "records" / (sha256Hex(text) + ".record.json");
    EXPECT_EQ(sha256sumOf(stored), sha256Hex(text));
    EXPECT_EQ(io.readRecord(record.operation, sha256sumOf(stored)), text);
    // The history folder is a plain private folder, and a link in its place is refused.
    struct stat st {};
    ASSERT_EQ(::lstat((folder / "native-stream-history").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    fs::create_directory_symlink(folder / "native-stream-history" / record.operation,
                                 folder / "native-stream-history" / std::string(64, '7'));
    EXPECT_FALSE(io.writeHistory(std::string(64, '7'), 1, "launch"));
}

// Every name in the private folder.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(RecoveryFilesLinuxTest, ADeleteIfUnchangedRemovesOnlyTheTextItWasGiven) {
    const RecoveryFileSystem files = linuxRecoveryFileSystem();
    const std::u16string live = (folder / "native-stream-launch.json").u16string();
    struct Case {
        const char* name;
        std::function<void(const RecoveryFilesLinuxTest&)> make;
        std::string expected;
        bool removed;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"the same text", [](const auto& t) { t.put("native-stream-launch.json", "launch"); }, "launch", true},
             {"another text of that length", [](const auto& t) { t.put("native-stream-launch.json", "lunch!"); }, "launch",
              false},
             {"a longer text", [](const auto& t) { t.put("native-stream-launch.json", "launch2"); }, "launch", false},
             {"no file", [](const auto&) {}, "launch", false},
             {"a link to the same text",
              [](const auto& t) {
                  t.put("elsewhere.json", "launch");
                  fs::create_symlink(t.folder / "elsewhere.json", t.folder / "native-stream-launch.json");
              },
              "launch", false},
             {"a folder", [](const auto& t) { fs::create_directory(t.folder / "native-stream-launch.json"); }, "", false},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make(*this);
        const std::vector<std::string> before = namesIn(folder);
        EXPECT_EQ(files.deleteIfUnchanged(live, c.expected), c.removed);
        std::vector<std::string> after = before;
        if (c.removed) after.erase(std::find(after.begin(), after.end(), "native-stream-launch.json"));
        EXPECT_EQ(namesIn(folder), after) << "nothing else appears or goes";
    }
}

TEST_F(RecoveryFilesLinuxTest, ADeleteThatDoesNotMatchNeverTakesTheLiveNameAway) {
    // A text large enough that comparing it takes a while, and one that differs in its last byte.
    std::string text(4 << 20, 'j');
    put("native-stream-profile.json", text);
    std::string other = text;
    other.back() = 'k';
    const std::u16string live = (folder / "native-stream-profile.json").u16string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const RecoveryFileSystem files = linuxRecoveryFileSystem();
        for (int i = 0; i < 100; ++i) {
            if (files.deleteIfUnchanged(live, other)) ::_exit(2);
        }
        ::_exit(0);
    }
    // A reader looks for the name while the deleter compares; the deleter dies where the reader
    // first misses it, as a crash there would stop it.
    bool missed = false;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        struct stat st {};
        if (::lstat((folder / "native-stream-profile.json").c_str(), &st) != 0) {
            missed = true;
            ::kill(child, SIGKILL);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            break;
        }
    }
    EXPECT_FALSE(missed) << "the live name was gone while a delete that did not match ran";
    if (!missed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"native-stream-profile.json"});
    std::ifstream in(folder / "native-stream-profile.json", std::ios::binary);
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(left == text) << "the text is as it was";
}

TEST_F(RecoveryFilesLinuxTest, TheServiceRemovesTheJournalsLeftoversWhenItOpensThePrivateFolder) {
    const std::string stranded = "native-stream-profile.json.{0123ABCD-4567-89EF-0123-456789ABCDEF}.new";
    const std::string foreign = "rdp-credentials.dpapi.{0123ABCD-4567-89EF-0123-456789ABCDEF}.new";
    put("native-stream-profile.json", "profile");
    put(stranded.c_str(), "half a profile");
    put(foreign.c_str(), "not a journal's");
    const NativeDisplayServiceAccess access = platformNativeDisplayServiceAccess();
    ASSERT_TRUE(access.ensureDirectories);
    access.ensureDirectories();
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"native-stream-profile.json", foreign}));
}

}  // namespace
}  // namespace host

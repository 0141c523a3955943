// The recovery files on the Linux binding with the real trust predicate: the recovery section of
// the diagnostics from the host data directory, and stored retirement records named by the
// outside sha256sum of their text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "display/recovery/recovery_inventory.h"
#include "display/recovery/recovery_testing.h"
#include "display/recovery/recovery_trace.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"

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

}  // namespace
}  // namespace host

// The journal files on the Linux binding with the real trust predicate, and the golden texts
// (the fuzz target's seeds) checked against the outside sha256sum.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "display/journals/journal_file_access.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/topology_baseline_record.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::fileText;

namespace fs = std::filesystem;

// Built from the source folder the build passes in, so the tests do not depend on the working
// directory.
const fs::path kGolden = fs::path(ZORVANE_SOURCE_DIR) / "src/display/journals/journal_records_fuzz_corpus";

// Parsing and writing back must give the same bytes, which pins member order, spacing and number
// forms. The digests from the outside tool check sha256Hex independently of the project's own
// code.
TEST(JournalGoldenTest, EveryFixtureIsItsOwnCanonicalText) {
    const std::string launch = fileText(kGolden / "native-stream-launch.json");
    EXPECT_EQ(nativeStreamLaunchJson(parseNativeStreamLaunch(launch)), launch);
    EXPECT_EQ(sha256sumOf(kGolden / "native-stream-launch.json"), sha256Hex(nativeStreamLaunchJson(parseNativeStreamLaunch(launch))));
    const std::string runtime = fileText(kGolden / "native-display-runtime.json");
    EXPECT_EQ(nativeDisplayRuntimeJson(parseNativeDisplayRuntime(runtime)), runtime);
    EXPECT_EQ(sha256sumOf(kGolden / "native-display-runtime.json"), sha256Hex(runtime));
    // The old schema reads and is written as schema 2.
    const std::string old = fileText(kGolden / "native-display-runtime-schema1.json");
    const std::string upgraded = nativeDisplayRuntimeJson(parseNativeDisplayRuntime(old));
    // rfind with position 0 can match only at the start, so this tests the prefix without
    // searching the rest.
    EXPECT_EQ(upgraded.rfind("{\"schema\":2,", 0), 0u);
    // Comparing the parsed records shows that the upgrade keeps every value the comparison covers,
    // though the two texts differ.
    EXPECT_EQ(parseNativeDisplayRuntime(upgraded), parseNativeDisplayRuntime(old));

    // The profile names the launch fixture by the outside tool's digest of its file.
    const std::string profile = fileText(kGolden / "native-stream-profile.json");
    const NativeStreamProfileRecord record = parseNativeStreamProfile(profile);
    EXPECT_EQ(nativeStreamProfileJson(record), profile);
    // The fixtures are chained: changing one byte of the launch file changes its digest, so the
    // profile must be written anew, and with it the profile's own digest.
    EXPECT_EQ(record.launchSha256, sha256sumOf(kGolden / "native-stream-launch.json"));
    EXPECT_TRUE(launchMatchesProfile(parseNativeStreamLaunch(launch), record));
    // The key's digest covers the whole canonical text, so it equals the digest of the file.
    EXPECT_EQ(nativeStreamProfileKey(record).sha256, sha256sumOf(kGolden / "native-stream-profile.json"));

    // The baseline of the same displays, with the profile's scope.
    const std::string baseline = fileText(kGolden / "native-display-baseline.json");
    const NativeBaselineRecord parsed = parseNativeTopologyBaseline(baseline);
    EXPECT_EQ(nativeTopologyBaselineJson(parsed), baseline);
    EXPECT_EQ(parsed.scope, record.scope);
}

// Starts each test with a private folder holding one private journal. The modes are set with chmod
// because those given at creation depend on the umask.
class JournalTrustLinuxTest : public LinuxRootTest {
protected:
    JournalTrustLinuxTest() {
        folder = root.path() / "private";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        // The unnamed stream closes at the end of the statement, so the text is in the file before
        // a test reads it.
        std::ofstream(folder / "real.json") << "text";
        ::chmod((folder / "real.json").c_str(), 0600);
    }
    // Each call builds a new access, so a check after a chmod does not rest on an object made
    // before it.
    NativeRuntimeJournalAccess access(const char* name) const {
        return nativeJournalFileAccess((folder / name).u16string(), 4096, [](const std::string&) {},
                                       trustedSystemPathPredicate());
    }
    fs::path folder;
};

TEST_F(JournalTrustLinuxTest, LinksAndLooseFilesAreUntrusted) {
    EXPECT_EQ(access("real.json").read(), "text");
    // The link leads to a journal that has just been read successfully, so a refusal can only come
    // from the link.
    fs::create_symlink(folder / "real.json", folder / "link.json");
    std::ofstream(folder / "loose.json") << "text";
    ::chmod((folder / "loose.json").c_str(), 0666);
    std::vector<const char*> names = {"link.json", "loose.json"};
    // Giving a file to another owner needs root; under an ordinary user the loop covers the link
    // and the loose file only.
    if (::geteuid() == 0) {
        std::ofstream(folder / "foreign.json") << "text";
        ::chmod((folder / "foreign.json").c_str(), 0600);
        ASSERT_EQ(::chown((folder / "foreign.json").c_str(), 65534, 65534), 0);
        names.push_back("foreign.json");
    }
    for (const char* name : names) {
        SCOPED_TRACE(name);
        try {
            access(name).read();
            // Reached only when read returns. ADD_FAILURE does not throw, so the loop still goes
            // on to the replacement and the other names.
            ADD_FAILURE() << "read an untrusted journal";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "native_display_journal_untrusted");
        }
        // All these files hold "text", the content the call expects, so the refusal cannot come
        // from a mismatch.
        EXPECT_FALSE(access(name).replace(std::string("text"), "new"));
    }
    EXPECT_EQ(fileText(folder / "real.json"), "text") << "the link's target was written";
    ::chmod(folder.c_str(), 0777);
    // Only the folder's mode has changed; the journal itself is still private. The same call
    // succeeds once the mode is restored, which ties the refusal to the folder and shows that the
    // refused calls left the content alone.
    EXPECT_FALSE(access("real.json").replace(std::string("text"), "new")) << "a folder others may write";
    ::chmod(folder.c_str(), 0700);
    EXPECT_TRUE(access("real.json").replace(std::string("text"), "new"));
    struct stat st {};
    ASSERT_EQ(::stat((folder / "real.json").c_str(), &st), 0);
    // The mask keeps the group and other bits: 0600 gives 0, while 0644 would give 044.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the new journal is private";
}

TEST_F(JournalTrustLinuxTest, ALeftoverTemporaryChangesNothing) {
    // What a crash after the temporary was written leaves: the journal still reads as before and
    // the next replacement uses a new temporary name.
    std::ofstream(folder / "real.json.{00000000-0000-0000-0000-000000000000}.new") << "half";
    EXPECT_EQ(access("real.json").read(), "text");
    // Expecting "text" shows that the half-written leftover is not taken for the current content,
    // and success shows that it does not block the new temporary.
    EXPECT_TRUE(access("real.json").replace(std::string("text"), "next"));
    EXPECT_EQ(fileText(folder / "real.json"), "next");
}

}  // namespace
}  // namespace host

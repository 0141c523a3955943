// The durable rename reports what happened: a rename that took place is a move, even when its
// folder then fails its flush; and the protected writers that move through it keep such a move.
#include "foundation/files/linux/durable_move.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "foundation/files/data_dir.h"
#include "foundation/files/linux/durable_move_testing.h"
#include "foundation/files/linux/protected_file_linux.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// when this returns.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Tells a file that is absent (nullopt) from one that is empty (""). The status is taken without
// following links, so a dangling link counts as present and reads as "".
std::optional<std::string> readText(const fs::path& path) {
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DurableMoveTest : public LinuxRootTest {};

// The errors are expected in pairs. When the rename fails, the folder is never opened, so
// flushError stays 0 even with calls whose flush would fail: the target that may not be replaced
// gives EEXIST and 0, not EEXIST and EIO.
TEST_F(DurableMoveTest, AMoveThatTookPlaceIsReportedAsOneWhateverItsFolderFlushSays) {
    struct Case {
        const char* name;
        LinuxMoveCalls calls;
        unsigned int flags;
        bool targetExists;
        bool sourceExists;
        int renameError;
        int flushError;
    };
    // Passing true as the second argument makes the opening of the folder fail instead of its
    // flush. In both cases the rename itself takes place.
    const Case cases[] = {
        {"a move whose folder is flushed", linuxMoveCalls(), 0, true, true, 0, 0},
        {"a folder that fails its flush after the rename", folderFlushFailingMoveCalls(EIO), 0, true, true, 0, EIO},
        {"a folder that cannot be opened after the rename", folderFlushFailingMoveCalls(EMFILE, true),
         RENAME_NOREPLACE, false, true, 0, EMFILE},
        {"a target that may not be replaced", folderFlushFailingMoveCalls(EIO), RENAME_NOREPLACE, true, true, EEXIST,
         0},
        {"a source that is not there", folderFlushFailingMoveCalls(EIO), 0, true, false, ENOENT, 0},
    };
    const fs::path folder = root.path() / "moves";
    const fs::path source = folder / "next.new";
    const fs::path target = folder / "state.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty folder; a target left by the case before would make the
        // RENAME_NOREPLACE move fail with EEXIST.
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (c.targetExists) writeText(target, "old");
        if (c.sourceExists) writeText(source, "new");
        const LinuxMoveOutcome outcome = linuxDurableRename(source, target, c.flags, c.calls);
        EXPECT_EQ(outcome.renameError, c.renameError);
        EXPECT_EQ(outcome.flushError, c.flushError);
        EXPECT_EQ(outcome.moved(), c.renameError == 0);
        // The file system agrees with the report.
        if (outcome.moved()) {
            EXPECT_EQ(readText(target), "new");
            EXPECT_FALSE(readText(source));
        } else {
            // A failed rename must leave both names as they were, so what is expected depends only
            // on which files the case had set up.
            EXPECT_EQ(readText(target), c.targetExists ? std::optional<std::string>("old") : std::nullopt);
            EXPECT_EQ(readText(source), c.sourceExists ? std::optional<std::string>("new") : std::nullopt);
        }
    }
}

// A writer told that its move failed when it had taken place cleans up after it: the small
// protected file's writer removed the file now under the target's name, the old copy and the
// new one with it, and the settings writer answered a failure for a file it had replaced.
TEST_F(DurableMoveTest, ProtectedWritersKeepAMoveWhoseFolderFailsItsFlush) {
    // The settings and the update record live below the host data directory, so it has to exist
    // before their writers run.
    ensureHostDataDirectories();
    const fs::path small = root.path() / "users" / "alice" / "LocalAppData" / "Zorvane" / "Host" / "display-scale.state";
    const fs::path settings = hostDataDirectory() / "settings.json";
    const fs::path record = hostDataDirectory() / "private" / "host-update.json";
    struct Case {
        const char* name;
        fs::path file;
        // Gives the three writers one shape, so that the same steps can be run on each.
        std::function<bool(const ProtectedFileAccess&, const fs::path&, const std::string&)> write;
    };
    const Case cases[] = {
        {"small protected file", small,
         [](const ProtectedFileAccess& a, const fs::path& f, const std::string& t) {
             return writeProtectedSmallFile(a, f, t);
         }},
        {"machine settings", settings,
         [](const ProtectedFileAccess& a, const fs::path& f, const std::string& t) {
             saveMachineSettingsFile(a, f, t);
             // Returns true whenever the call comes back, so for this writer a reported failure
             // shows only as an exception, which the check for no throw catches.
             return true;
         }},
        {"update record", record,
         [](const ProtectedFileAccess& a, const fs::path& f, const std::string& t) {
             return saveUpdateRecordFile(a, f, t);
         }},
    };
    // Runs every writer twice, once with the folder opened but its flush failing and once with the
    // folder not opened at all, which makes six runs.
    for (const bool atOpen : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (atOpen ? ", its folder not opened" : ", its folder flush failed"));
            // Writes with the real calls first, so that the failing write has an old file to
            // replace; in the second round this also puts the old text back. Without it the later
            // checks would prove nothing, hence ASSERT.
            ASSERT_TRUE(c.write(linuxProtectedFileAccess(), c.file, "{\"old\":1}"));
            const ProtectedFileAccess failing = linuxProtectedFileAccess(folderFlushFailingMoveCalls(EIO, atOpen));
            // Starts as false so that a writer that throws fails the next check too, as the
            // assignment is then never reached.
            bool written = false;
            EXPECT_NO_THROW(written = c.write(failing, c.file, "{\"new\":2}"));
            EXPECT_TRUE(written);
            EXPECT_EQ(readText(c.file), "{\"new\":2}");
            // The new text is prepared under a name ending in ".new"; one left beside the target
            // would mean that the writer had not finished its move or its cleanup.
            for (const auto& entry : fs::directory_iterator(c.file.parent_path())) {
                EXPECT_FALSE(entry.path().filename().string().ends_with(".new")) << entry.path();
            }
        }
    }
}

}  // namespace
}  // namespace host

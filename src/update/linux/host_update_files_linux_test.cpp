// The Linux state file of the host update: flushed before its move, and the move flushed after
// it with its folder, as the Windows binding's write-through move is.
#include "update/linux/host_update_files_linux.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/linux/durable_move_testing.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

class HostUpdateFilesLinux : public LinuxRootTest {};

TEST_F(HostUpdateFilesLinux, TheStateFileIsFlushedBeforeItsMoveAndTheMoveAfter) {
    const auto calls = std::make_shared<std::vector<std::string>>();
    const HostUpdateFiles files = linuxHostUpdateFiles(recordedMoveCalls(calls));
    const std::filesystem::path state = root.path() / "update-state.json";
    for (const char* text : {"{\"first\":1}", "{\"second\":2}"}) {
        SCOPED_TRACE(text);
        calls->clear();
        ASSERT_TRUE(files.saveState(state, text));
        EXPECT_EQ(*calls, (std::vector<std::string>{"fsync file", "rename", "open folder", "fsync folder", "close folder"}));
        std::ifstream in(state, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
}

// A folder that fails its flush after the rename still holds the new state: the save took place
// and is reported as done.
TEST_F(HostUpdateFilesLinux, AStateWhoseFolderFailsItsFlushAfterTheMoveIsSaved) {
    const std::filesystem::path state = root.path() / "update-state.json";
    ASSERT_TRUE(linuxHostUpdateFiles(linuxMoveCalls()).saveState(state, "{\"first\":1}"));
    for (const bool atOpen : {false, true}) {
        SCOPED_TRACE(atOpen ? "the folder not opened" : "the folder's flush failed");
        const HostUpdateFiles files = linuxHostUpdateFiles(folderFlushFailingMoveCalls(EIO, atOpen));
        const std::string text = atOpen ? "{\"third\":3}" : "{\"second\":2}";
        EXPECT_TRUE(files.saveState(state, text));
        std::ifstream in(state, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(state.string() + ".new")));
    }
}

}  // namespace
}  // namespace host

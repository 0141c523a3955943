// The Linux state file of the host update: flushed before its move, and the move flushed after
// it with its folder, as the Windows binding's write-through move is.
#include "update/linux/host_update_files_linux.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace host

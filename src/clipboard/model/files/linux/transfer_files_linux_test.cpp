// The Linux moves of the clipboard's transfer files (a receipt's draft to its name) reach the
// disk with their folder, as the Windows binding's write-through move does.
#include "clipboard/model/files/linux/transfer_files_linux.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/linux/durable_move_testing.h"
#include "foundation/platform/linux_root_testing.h"

namespace host::clipboard {
namespace {

class TransferFilesLinux : public host::LinuxRootTest {};

TEST_F(TransferFilesLinux, AMoveIsFlushedAfterItAndNeverReplaces) {
    const auto calls = std::make_shared<std::vector<std::string>>();
    const TransferFileAccess files = linuxTransferFileAccess(recordedMoveCalls(calls));
    const std::filesystem::path draft = root.path() / "completed-0123.new";
    const std::filesystem::path receipt = root.path() / "completed-0123.bin";
    std::ofstream(draft) << "receipt";
    ASSERT_TRUE(files.moveNew(draft.u16string(), receipt.u16string()));
    EXPECT_EQ(*calls, (std::vector<std::string>{"rename", "open folder", "fsync folder", "close folder"}));
    EXPECT_TRUE(std::filesystem::exists(receipt));

    calls->clear();
    std::ofstream(draft) << "another";
    EXPECT_FALSE(files.moveNew(draft.u16string(), receipt.u16string()));
    EXPECT_EQ(*calls, std::vector<std::string>{"rename"});
}

// A folder that fails its flush after the rename still holds the receipt under its name: the move
// took place and is reported as one, so the receipt's writer keeps it.
TEST_F(TransferFilesLinux, AMoveWhoseFolderFailsItsFlushHasTakenPlace) {
    for (const bool atOpen : {false, true}) {
        SCOPED_TRACE(atOpen ? "the folder not opened" : "the folder's flush failed");
        const TransferFileAccess files = linuxTransferFileAccess(folderFlushFailingMoveCalls(EIO, atOpen));
        const std::filesystem::path draft = root.path() / "completed-0123.new";
        const std::filesystem::path receipt = root.path() / "completed-0123.bin";
        std::filesystem::remove(receipt);
        std::ofstream(draft) << "receipt";
        EXPECT_TRUE(files.moveNew(draft.u16string(), receipt.u16string()));
        EXPECT_TRUE(std::filesystem::exists(receipt));
        EXPECT_FALSE(std::filesystem::exists(draft));
    }
}

}  // namespace
}  // namespace host::clipboard

// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "drive/fs/share/winfsp_api.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(DriveLinuxTables, WinFspApi) {
    const auto table = host::drive::fs::simulatedWinFspApi();
    expectTableFilled("simulatedWinFspApi",
                      {
                          ZORVANE_MEMBER(table, create),
                          ZORVANE_MEMBER(table, startDispatcher),
                          ZORVANE_MEMBER(table, setMountPoint),
                          ZORVANE_MEMBER(table, mountPoint),
                          ZORVANE_MEMBER(table, volumeName),
                          ZORVANE_MEMBER(table, removeMountPoint),
                          ZORVANE_MEMBER(table, stopDispatcher),
                          ZORVANE_MEMBER(table, deleteFileSystem),
                          ZORVANE_MEMBER(table, addDirInfo),
                          ZORVANE_MEMBER(table, securityDescriptorFromSddl),
                      },
                      {},
                      sizeof(table));
}

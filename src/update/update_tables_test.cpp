// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "update/host_update.h"
#include "update/staging.h"

using host::testing::expectTableFilled;

TEST(UpdateTables, HostUpdateFiles) {
    const auto table = host::platformHostUpdateFiles();
    expectTableFilled("platformHostUpdateFiles",
                      {
                          ZORVANE_MEMBER(table, createNew),
                          ZORVANE_MEMBER(table, openReadOnly),
                          ZORVANE_MEMBER(table, saveState),
                          ZORVANE_MEMBER(table, deleteFile),
                      },
                      {},
                      sizeof(table));
}

TEST(UpdateTables, StagingAccess) {
    const auto table = host::platformStagingAccess();
    expectTableFilled("platformStagingAccess",
                      {
                          ZORVANE_MEMBER(table, createDirectory),
                          ZORVANE_MEMBER(table, isProtectedDirectory),
                          ZORVANE_MEMBER(table, removeDirectory),
                          ZORVANE_MEMBER(table, deleteFile),
                          ZORVANE_MEMBER(table, moveFile),
                          ZORVANE_MEMBER(table, newBracedGuid),
                          ZORVANE_MEMBER(table, kindOf),
                          ZORVANE_MEMBER(table, listFolder),
                          ZORVANE_MEMBER(table, isTrustedDirectory),
                          ZORVANE_MEMBER(table, environmentStrings),
                          ZORVANE_MEMBER(table, createProcess),
                      },
                      {},
                      sizeof(table));
}

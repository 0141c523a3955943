// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "display/recovery/recovery_files.h"
#include "display/recovery/retirement/stream_retirement.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(DisplayRecoveryTables, RecoveryFileSystem) {
    const auto table = host::platformRecoveryFileSystem();
    expectTableFilled("platformRecoveryFileSystem",
                      {
                          ZORVANE_MEMBER(table, createDirectory),
                          ZORVANE_MEMBER(table, deleteIfUnchanged),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayRecoveryTables, StreamRecoveryAccess) {
    const auto table = host::platformStreamRecoveryAccess();
    expectTableFilled("platformStreamRecoveryAccess",
                      {
                          ZORVANE_FIELD(table, privateFolder),
                          ZORVANE_MEMBER(table, trusted),
                          ZORVANE_MEMBER(table, self),
                          ZORVANE_MEMBER(table, probe),
                          ZORVANE_MEMBER(table, freshLease),
                          ZORVANE_MEMBER(table, io),
                      },
                      {
                          {"io", "empty: the retirement files over privateFolder (nativeStreamRetirementFileAccess)"},
                      },
                      sizeof(table));
}

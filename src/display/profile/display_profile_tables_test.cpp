// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "display/profile/native_reset_server.h"
#include "foundation/platform/filled_table_testing.h"
#include "pipe/local_pipe_server.h"
#include "pipe/pipe_tables_testing.h"

using host::testing::expectTableFilled;

TEST(DisplayProfileTables, LocalPipeAccess) {
    const auto table = host::platformNativeResetPipeAccess();
    expectTableFilled("platformNativeResetPipeAccess",
                      {
                          ZORVANE_PIPE_IO_PARTS(table, io),
                          ZORVANE_MEMBER(table, createServer),
                          ZORVANE_MEMBER(table, connect),
                          ZORVANE_MEMBER(table, signalStop),
                          ZORVANE_MEMBER(table, disconnect),
                          ZORVANE_MEMBER(table, clientProcessId),
                          ZORVANE_MEMBER(table, serverProcessId),
                          ZORVANE_MEMBER(table, openClient),
                          ZORVANE_MEMBER(table, currentProcessId),
                      },
                      {},
                      sizeof(table));
}

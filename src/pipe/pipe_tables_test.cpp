// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "pipe/pipe_frame.h"

using host::testing::expectTableFilled;

TEST(PipeTables, PipeIoAccess) {
    const auto table = host::platformPipeIoAccess();
    expectTableFilled("platformPipeIoAccess",
                      {
                          ZORVANE_MEMBER(table, open),
                          ZORVANE_MEMBER(table, steadyMs),
                          ZORVANE_MEMBER(table, cancelAndClose),
                      },
                      {},
                      sizeof(table));
}

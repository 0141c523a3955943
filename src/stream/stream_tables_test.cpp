// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "stream/holds/streaming_holds.h"
#include "stream/rate/stream_pacing.h"

using host::testing::expectTableFilled;

TEST(StreamTables, PacingWaitAccess) {
    const auto table = host::platformPacingWait();
    expectTableFilled("platformPacingWait",
                      {
                          ZORVANE_MEMBER(table, nowUs),
                          ZORVANE_MEMBER(table, sleepUntil),
                          ZORVANE_MEMBER(table, waitAny),
                          ZORVANE_MEMBER(table, poll),
                      },
                      {},
                      sizeof(table));
}

TEST(StreamTables, ProcessPriorityAccess) {
    const auto table = host::platformProcessPriorityAccess();
    expectTableFilled("platformProcessPriorityAccess",
                      {
                          ZORVANE_MEMBER(table, getClass),
                          ZORVANE_MEMBER(table, setClass),
                          ZORVANE_MEMBER(table, setThrottling),
                      },
                      {},
                      sizeof(table));
}

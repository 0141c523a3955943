// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "stream/holds/streaming_holds.h"
#include "stream/rate/stream_pacing.h"
#include "stream/tracks/track_source_pipeline.h"

using host::testing::expectTableFilled;

// The table comes from platformPacingWait() itself, so the operations checked are the ones this
// build fills in. The second list is empty and grants no exception: all four have to be set.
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

// Here too the exception list is empty, so a build that leaves getClass, setClass or setThrottling
// unset fails.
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

// encoderBackends is a table inside the table, so it is listed once as a field and its own members
// again as parts under dotted paths. An operation added at either level needs an entry here, and a
// reason in the second list if it may stay empty. That list uses the same dotted path as its key,
// which is why "encoderBackends.cpuTestConfiguration" is written out in full.
TEST(StreamTables, TrackPipelineAccess) {
    const auto table = host::trackPipelineDefaults();
    expectTableFilled("trackPipelineDefaults",
                      {
                          ZORVANE_MEMBER(table, nowNs),
                          ZORVANE_MEMBER(table, sleepNs),
                          ZORVANE_MEMBER(table, helperScope),
                          ZORVANE_FIELD(table, encoderBackends),
                          ZORVANE_PART(table, encoderBackends.createGpu),
                          ZORVANE_PART(table, encoderBackends.loadX264Settings),
                          ZORVANE_PART(table, encoderBackends.makeX264),
                          ZORVANE_PART(table, encoderBackends.makeMft),
                          ZORVANE_PART(table, encoderBackends.readGpuSelection),
                          ZORVANE_PART(table, encoderBackends.softwareBackendChoice),
                          ZORVANE_PART(table, encoderBackends.cpuTestConfiguration),
                          ZORVANE_MEMBER(table, requireMemory),
                      },
                      {
                          {"encoderBackends.cpuTestConfiguration", "a test's choice of the CPU encoder configuration; empty: the product's own choice"},
                      },
                      sizeof(table));
}

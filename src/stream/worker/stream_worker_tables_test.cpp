// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "stream/worker/stream_warm_up.h"
#include "stream/worker/worker_stream.h"

using host::testing::expectTableFilled;

TEST(StreamWorkerTables, StreamDeviceAccess) {
    const auto table = host::platformStreamDeviceAccess();
    expectTableFilled("platformStreamDeviceAccess",
                      {
                          ZORVANE_MEMBER(table, createDevice),
                          ZORVANE_MEMBER(table, warmCapture),
                          ZORVANE_MEMBER(table, warmAudio),
                          ZORVANE_MEMBER(table, deviceLost),
                          ZORVANE_MEMBER(table, deviceLuid),
                          ZORVANE_MEMBER(table, expectedLuid),
                          ZORVANE_FIELD(table, deviceWaitMs),
                      },
                      {},
                      sizeof(table));
}

TEST(StreamWorkerTables, WorkerStreamAccess) {
    const auto table = host::platformWorkerStreamAccess();
    expectTableFilled("platformWorkerStreamAccess",
                      {
                          ZORVANE_MEMBER(table, desktop),
                          ZORVANE_FIELD(table, monitors),
                          ZORVANE_PART(table, monitors.enumMonitors),
                          ZORVANE_PART(table, monitors.displayDevice),
                          ZORVANE_PART(table, monitors.displayModeRect),
                          ZORVANE_MEMBER(table, encoderBackends),
                          ZORVANE_MEMBER(table, requireFrameMemory),
                          ZORVANE_MEMBER(table, pacing),
                          ZORVANE_MEMBER(table, executionState),
                          ZORVANE_FIELD(table, processPriority),
                          ZORVANE_PART(table, processPriority.getClass),
                          ZORVANE_PART(table, processPriority.setClass),
                          ZORVANE_PART(table, processPriority.setThrottling),
                          ZORVANE_MEMBER(table, gpuPriority),
                          ZORVANE_MEMBER(table, inputDesktopCurrent),
                          ZORVANE_MEMBER(table, videoPixelBudget),
                          ZORVANE_MEMBER(table, nowUs),
                          ZORVANE_MEMBER(table, sleepMs),
                          ZORVANE_FIELD(table, recoveryDeadlineMs),
                          ZORVANE_MEMBER(table, devices),
                          ZORVANE_MEMBER(table, loopbackAudio),
                          ZORVANE_FIELD(table, audioWait),
                          ZORVANE_MEMBER(table, monotonicUs),
                          ZORVANE_MEMBER(table, displayState),
                          ZORVANE_MEMBER(table, trackCaptures),
                          ZORVANE_MEMBER(table, trackPipeline),
                      },
                      {
                          {"trackCaptures", "empty: the tracks start takes windowsTrackCaptureFactory over the desktop"},
                          {"trackPipeline", "empty: the tracks start takes trackPipelineDefaults()"},
                      },
                      sizeof(table));
}

// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "media/capture/audio/loopback_audio.h"
#include "media/capture/thumbnail/thumbnail.h"

using host::testing::expectTableFilled;

TEST(MediaCaptureTables, LoopbackAudioAccess) {
    const auto table = host::platformLoopbackAudioAccess();
    expectTableFilled("platformLoopbackAudioAccess",
                      {
                          ZORVANE_MEMBER(table, defaultRenderEndpoint),
                          ZORVANE_MEMBER(table, performanceTime100ns),
                          ZORVANE_MEMBER(table, steadyNs),
                          ZORVANE_MEMBER(table, sleepMs),
                          ZORVANE_MEMBER(table, threadStartup),
                          ZORVANE_MEMBER(table, threadCleanup),
                      },
                      {
#ifndef _WIN32
                          {"threadStartup", "no COM on Linux: the simulated endpoint needs no thread set-up"},
#endif
#ifndef _WIN32
                          {"threadCleanup", "no COM on Linux: nothing to undo"},
#endif
                      },
                      sizeof(table));
}

TEST(MediaCaptureTables, ThumbnailHelperAccess) {
    const auto table = host::platformThumbnailHelperAccess();
    expectTableFilled("platformThumbnailHelperAccess",
                      {
                          ZORVANE_MEMBER(table, hasStandardOutput),
                          ZORVANE_MEMBER(table, lowerPriority),
                          ZORVANE_MEMBER(table, comStart),
                          ZORVANE_MEMBER(table, comEnd),
                          ZORVANE_MEMBER(table, writeStandardOutput),
                          ZORVANE_FIELD(table, capture),
                          ZORVANE_PART(table, capture.isDefaultInputDesktop),
                          ZORVANE_PART(table, capture.desktop),
                          ZORVANE_PART(table, capture.encode),
                      },
                      {
#ifndef _WIN32
                          {"comStart", "no COM on Linux: the JPEG encoder is libturbojpeg"},
#endif
#ifndef _WIN32
                          {"comEnd", "no COM on Linux: nothing to undo"},
#endif
                      },
                      sizeof(table));
}

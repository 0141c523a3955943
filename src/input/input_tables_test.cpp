// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "input/caret_tracker.h"
#include "input/input_records.h"

using host::testing::expectTableFilled;

TEST(InputTables, InputAccess) {
    const auto table = host::platformInputAccess();
    expectTableFilled("platformInputAccess",
                      {
                          ZORVANE_MEMBER(table, sendInput),
                          ZORVANE_MEMBER(table, mapVirtualKey),
                          ZORVANE_MEMBER(table, virtualScreen),
                          ZORVANE_FIELD(table, touch),
                          ZORVANE_PART(table, touch.initialise),
                          ZORVANE_PART(table, touch.inject),
                      },
                      {},
                      sizeof(table));
}

TEST(InputTables, CaretTrackerPlatform) {
    const auto table = host::platformCaretWatch();
    expectTableFilled("platformCaretWatch",
                      {
                          ZORVANE_MEMBER(table, nowNs),
                          ZORVANE_MEMBER(table, begin),
                          ZORVANE_MEMBER(table, end),
                          ZORVANE_MEMBER(table, accessibleCaret),
                          ZORVANE_MEMBER(table, guiThreadCaret),
                          ZORVANE_MEMBER(table, waitAndDispatch),
                          ZORVANE_MEMBER(table, postQuit),
                          ZORVANE_MEMBER(table, currentThreadId),
                      },
                      {
#ifndef _WIN32
                          {"begin", "the simulated desktop has no message queue, hooks or COM to set up"},
#endif
#ifndef _WIN32
                          {"end", "the simulated desktop has no message queue, hooks or COM to undo"},
#endif
#ifndef _WIN32
                          {"accessibleCaret", "the simulated desktop keeps one caret (caret.json), read by guiThreadCaret"},
#endif
#ifndef _WIN32
                          {"postQuit", "no message queue: the simulated wait ends on the stop flag"},
#endif
#ifndef _WIN32
                          {"currentThreadId", "no message queue to post a quit to"},
#endif
                      },
                      sizeof(table));
}

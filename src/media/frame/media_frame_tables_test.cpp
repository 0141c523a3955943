// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "media/frame/frame_memory.h"

using host::testing::expectTableFilled;

TEST(MediaFrameTables, FrameMemoryAccess) {
    const auto table = host::platformFrameMemoryAccess();
    expectTableFilled("platformFrameMemoryAccess",
                      {
                          ZORVANE_MEMBER(table, memoryStatus),
                      },
                      {},
                      sizeof(table));
}

// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "display/scale/display_scale.h"
#include "display/scale/display_scale_access.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(DisplayScaleTables, DisplayScaleAccess) {
    const auto table = host::nativeDisplayScaleAccess();
    expectTableFilled("nativeDisplayScaleAccess",
                      {
                          ZORVANE_MEMBER(table, findTarget),
                          ZORVANE_MEMBER(table, readRange),
                          ZORVANE_MEMBER(table, writeScale),
                          ZORVANE_MEMBER(table, readState),
                          ZORVANE_MEMBER(table, writeState),
                      },
                      {},
                      sizeof(table));
}

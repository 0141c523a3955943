// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "media/selection/monitor_list.h"

using host::testing::expectTableFilled;

TEST(MediaSelectionTables, MonitorEnumerationAccess) {
    const auto table = host::platformMonitorEnumerationAccess();
    expectTableFilled("platformMonitorEnumerationAccess",
                      {
                          ZORVANE_MEMBER(table, enumMonitors),
                          ZORVANE_MEMBER(table, displayDevice),
                          ZORVANE_MEMBER(table, displayModeRect),
                      },
                      {},
                      sizeof(table));
}

// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/foreign_binding.h"
#include "display/topology/topology_access.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(DisplayTopologyTables, DisplayDeviceNameAccess) {
    const auto table = host::platformDisplayDeviceNameAccess();
    expectTableFilled("platformDisplayDeviceNameAccess",
                      {
                          ZORVANE_MEMBER(table, adapterName),
                          ZORVANE_MEMBER(table, targetName),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayTopologyTables, NativeCcdQueryAccess) {
    const auto table = host::platformNativeCcdQueryAccess();
    expectTableFilled("platformNativeCcdQueryAccess",
                      {
                          ZORVANE_MEMBER(table, bufferSizes),
                          ZORVANE_MEMBER(table, query),
                      },
                      {},
                      sizeof(table));
}

// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "display/virtual/linux/display_helper_process_linux.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(DisplayVirtualLinuxTables, LinuxHelperProcessAccess) {
    const auto table = host::linuxHelperProcessAccess();
    expectTableFilled("linuxHelperProcessAccess",
                      {
                          ZORVANE_MEMBER(table, openPidfd),
                          ZORVANE_FIELD(table, readerGraceMs),
                      },
                      {},
                      sizeof(table));
}

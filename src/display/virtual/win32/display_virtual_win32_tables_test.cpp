// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "display/virtual/win32/display_helper_process_win32.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(DisplayVirtualWin32Tables, WindowsHelperProcessAccess) {
    const auto table = host::windowsHelperProcessAccess();
    expectTableFilled("windowsHelperProcessAccess",
                      {
                          ZORVANE_MEMBER(table, assignProcessToJobObject),
                      },
                      {},
                      sizeof(table));
}

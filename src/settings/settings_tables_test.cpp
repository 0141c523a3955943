// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "settings/installed_tool_path.h"

using host::testing::expectTableFilled;

TEST(SettingsTables, InstalledToolAccess) {
    const auto table = host::platformInstalledToolAccess();
    expectTableFilled("platformInstalledToolAccess",
                      {
                          ZORVANE_MEMBER(table, executablePath),
                          ZORVANE_MEMBER(table, programFilesDirectory),
                          ZORVANE_MEMBER(table, isTrusted),
                          ZORVANE_MEMBER(table, readFile),
                      },
                      {},
                      sizeof(table));
}

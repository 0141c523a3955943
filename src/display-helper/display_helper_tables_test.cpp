// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "display-helper/helper_commands.h"
#include "display-helper/helper_operations.h"
#include "display-helper/helper_package.h"
#include "display-helper/helper_system.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(DisplayHelperTables, HelperOperations) {
    const auto table = display_helper::helperOperations(display_helper::platformHelperSystem(), display_helper::platformPackageSystem());
    expectTableFilled("helperOperations",
                      {
                          ZORVANE_MEMBER(table, status),
                          ZORVANE_MEMBER(table, verify),
                          ZORVANE_MEMBER(table, install),
                          ZORVANE_MEMBER(table, name),
                          ZORVANE_MEMBER(table, configure),
                          ZORVANE_MEMBER(table, remove),
                          ZORVANE_MEMBER(table, planTest),
                          ZORVANE_MEMBER(table, topologyTest),
                          ZORVANE_MEMBER(table, warpTest),
                          ZORVANE_MEMBER(table, viewportTest),
                          ZORVANE_MEMBER(table, viewportStatus),
                          ZORVANE_MEMBER(table, topology),
                          ZORVANE_MEMBER(table, resize),
                          ZORVANE_MEMBER(table, viewport),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayHelperTables, HelperSystem) {
    const auto table = display_helper::platformHelperSystem();
    expectTableFilled("platformHelperSystem",
                      {
                          ZORVANE_MEMBER(table, makePerMonitorDpiAware),
                          ZORVANE_MEMBER(table, readMachineValue),
                          ZORVANE_MEMBER(table, displayClassDevices),
                          ZORVANE_MEMBER(table, displayDevice),
                          ZORVANE_MEMBER(table, displayMode),
                          ZORVANE_MEMBER(table, queryAllPaths),
                          ZORVANE_MEMBER(table, processSessionId),
                          ZORVANE_MEMBER(table, activeConsoleSessionId),
                          ZORVANE_MEMBER(table, remoteSession),
                          ZORVANE_MEMBER(table, fileExists),
                          ZORVANE_MEMBER(table, isAdministrator),
                          ZORVANE_MEMBER(table, defaultInputDesktop),
                          ZORVANE_MEMBER(table, savedMode),
                          ZORVANE_MEMBER(table, changeDisplaySettings),
                          ZORVANE_MEMBER(table, writeMachineString),
                          ZORVANE_MEMBER(table, deleteMachineValue),
                          ZORVANE_MEMBER(table, deleteMachineTree),
                          ZORVANE_MEMBER(table, removeDevice),
                          ZORVANE_MEMBER(table, openDisplayDevice),
                          ZORVANE_MEMBER(table, presentMonitors),
                          ZORVANE_MEMBER(table, parentNode),
                          ZORVANE_MEMBER(table, setFriendlyName),
                          ZORVANE_MEMBER(table, installDriver),
                          ZORVANE_MEMBER(table, newDisplayDevice),
                          ZORVANE_MEMBER(table, sleep),
                          ZORVANE_MEMBER(table, warpFeatureLevel),
                          ZORVANE_MEMBER(table, queryConfig),
                          ZORVANE_MEMBER(table, sourceName),
                          ZORVANE_MEMBER(table, setDisplayConfig),
                          ZORVANE_MEMBER(table, installedInf),
                          ZORVANE_MEMBER(table, driverStoreFolder),
                          ZORVANE_MEMBER(table, takeViewportMutex),
                          ZORVANE_MEMBER(table, restartDevice),
                          ZORVANE_MEMBER(table, applyRegisteredSettings),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayHelperTables, PackageSystem) {
    const auto table = display_helper::platformPackageSystem();
    expectTableFilled("platformPackageSystem",
                      {
                          ZORVANE_MEMBER(table, moduleDirectory),
                          ZORVANE_MEMBER(table, attributes),
                          ZORVANE_MEMBER(table, openShareRead),
                          ZORVANE_MEMBER(table, readFile),
                          ZORVANE_MEMBER(table, authenticodeTrusted),
                          ZORVANE_MEMBER(table, catalogCoversFile),
                          ZORVANE_MEMBER(table, security),
                          ZORVANE_MEMBER(table, pinFolder),
                          ZORVANE_MEMBER(table, readWholeFile),
                          ZORVANE_MEMBER(table, writePrivateFile),
                          ZORVANE_MEMBER(table, presence),
                          ZORVANE_MEMBER(table, moveFile),
                          ZORVANE_MEMBER(table, replaceFile),
                          ZORVANE_MEMBER(table, deleteFile),
                          ZORVANE_MEMBER(table, folderNames),
                          ZORVANE_MEMBER(table, processId),
                      },
                      {},
                      sizeof(table));
}

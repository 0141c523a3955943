// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "display/journals/stream_profile/stream_profile_hold.h"
#include "display/virtual/driver/adapter_cleanup.h"
#include "display/virtual/driver/control_transport.h"
#include "display/virtual/driver/device_inventory.h"
#include "display/virtual/maintenance/display_setup.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/stream_profile/profile_active_check.h"
#include "display/virtual/worker/worker_catalog.h"
#include "display/virtual/worker/worker_console_check.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(DisplayVirtualTables, AdapterCleanupAccess) {
    const auto table = host::nativeAdapterCleanupAccess();
    expectTableFilled("nativeAdapterCleanupAccess",
                      {
                          ZORVANE_MEMBER(table, inventory),
                          ZORVANE_MEMBER(table, remove),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayVirtualTables, ControlInterfaceAccess) {
    const auto table = virtual_display::driver::platformControlInterfaceAccess({});
    expectTableFilled("platformControlInterfaceAccess",
                      {
                          ZORVANE_MEMBER(table, probe),
                          ZORVANE_MEMBER(table, open),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayVirtualTables, DisplayDeviceAccess) {
    const auto table = host::platformDisplayDeviceAccess();
    expectTableFilled("platformDisplayDeviceAccess",
                      {
                          ZORVANE_MEMBER(table, inventory),
                          ZORVANE_MEMBER(table, readRecorded),
                          ZORVANE_MEMBER(table, record),
                          ZORVANE_MEMBER(table, forget),
                          ZORVANE_MEMBER(table, helperDeviceInstance),
                          ZORVANE_MEMBER(table, openNode),
                          ZORVANE_MEMBER(table, removeNode),
                          ZORVANE_MEMBER(table, clearLegacyPackageKeys),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayVirtualTables, DisplaySetupAccess) {
    const auto table = host::platformDisplaySetupAccess();
    expectTableFilled("platformDisplaySetupAccess",
                      {
                          ZORVANE_MEMBER(table, isAdministrator),
                          ZORVANE_MEMBER(table, helperPath),
                          ZORVANE_MEMBER(table, helperExists),
                          ZORVANE_MEMBER(table, runHelper),
                          ZORVANE_MEMBER(table, displayStatus),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayVirtualTables, NativeStreamProfileHoldAccess) {
    const auto table = host::platformStreamProfileHoldAccess();
    expectTableFilled("platformStreamProfileHoldAccess",
                      {
                          ZORVANE_FIELD(table, profile),
                          ZORVANE_FIELD(table, launch),
                          ZORVANE_MEMBER(table, retirementPhase),
                          ZORVANE_MEMBER(table, selfIdentity),
                          ZORVANE_MEMBER(table, probe),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayVirtualTables, StreamProfileActiveAccess) {
    const auto table = host::platformStreamProfileActiveAccess();
    expectTableFilled("platformStreamProfileActiveAccess",
                      {
                          ZORVANE_FIELD(table, profile),
                          ZORVANE_FIELD(table, launch),
                          ZORVANE_MEMBER(table, readNativeDisplayState),
                          ZORVANE_FIELD(table, servicePid),
                          ZORVANE_MEMBER(table, processIdentity),
                          ZORVANE_MEMBER(table, processRunning),
                          ZORVANE_FIELD(table, receipt),
                          ZORVANE_FIELD(table, runtime),
                          ZORVANE_FIELD(table, baseline),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayVirtualTables, WorkerCatalogAccess) {
    const auto table = host::nativeWorkerCatalogAccess([] { return true; });
    expectTableFilled("nativeWorkerCatalogAccess",
                      {
                          ZORVANE_MEMBER(table, runHelper),
                          ZORVANE_MEMBER(table, consoleReady),
                          ZORVANE_MEMBER(table, privileged),
                      },
                      {},
                      sizeof(table));
}

TEST(DisplayVirtualTables, WorkerConsoleAccess) {
    const auto table = host::platformWorkerConsoleAccess([] { return true; });
    expectTableFilled("platformWorkerConsoleAccess",
                      {
                          ZORVANE_FIELD(table, sessionId),
                          ZORVANE_MEMBER(table, activeConsoleSessionId),
                          ZORVANE_MEMBER(table, activeUserSessionId),
                          ZORVANE_MEMBER(table, sessionUnlocked),
                          ZORVANE_MEMBER(table, inputDesktopCurrent),
                          ZORVANE_MEMBER(table, administrator),
                      },
                      {},
                      sizeof(table));
}

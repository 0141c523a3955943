// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "pipe/pipe_tables_testing.h"
#include "servicecontrol/service_control_tables_testing.h"
#include "ui/elevated_start.h"
#include "ui/native_reset_client.h"
#include "ui/settings_rpc.h"
#include "ui/settings_status.h"

using host::testing::expectTableFilled;

TEST(UiTables, ElevatedStartAccess) {
    const auto table = host::platformElevatedStartAccess();
    expectTableFilled("platformElevatedStartAccess",
                      {
                          ZORVANE_MEMBER(table, executablePath),
                          ZORVANE_MEMBER(table, trusted),
                          ZORVANE_MEMBER(table, start),
                      },
                      {},
                      sizeof(table));
}

TEST(UiTables, NativeResetClientAccess) {
    const auto table = host::platformNativeResetClientAccess();
    expectTableFilled("platformNativeResetClientAccess",
                      {
                          ZORVANE_SERVICE_CONTROL_PARTS(table, services),
                          ZORVANE_MEMBER(table, verifiedPath),
                          ZORVANE_MEMBER(table, processImagePath),
                          ZORVANE_LOCAL_PIPE_PARTS(table, pipes),
                      },
                      {},
                      sizeof(table));
}

TEST(UiTables, NativeResetSessionAccess) {
    const auto table = host::platformNativeResetSessionAccess();
    expectTableFilled("platformNativeResetSessionAccess",
                      {
                          ZORVANE_MEMBER(table, processSessionId),
                          ZORVANE_MEMBER(table, activeConsoleSessionId),
                          ZORVANE_MEMBER(table, activeUserSessionId),
                          ZORVANE_MEMBER(table, sessionUnlocked),
                          ZORVANE_MEMBER(table, remoteSession),
                          ZORVANE_MEMBER(table, administrator),
                      },
                      {},
                      sizeof(table));
}

TEST(UiTables, SettingsRpcAccess) {
    const auto table = host::platformSettingsRpcAccess();
    expectTableFilled("platformSettingsRpcAccess",
                      {
                          ZORVANE_MEMBER(table, isAdministrator),
                          ZORVANE_MEMBER(table, logs),
                          ZORVANE_MEMBER(table, status),
                          ZORVANE_MEMBER(table, autologonStatus),
                          ZORVANE_MEMBER(table, autologonAction),
                          ZORVANE_MEMBER(table, encoderSettings),
                          ZORVANE_MEMBER(table, applyEncoderSettings),
                          ZORVANE_MEMBER(table, testBroker),
                          ZORVANE_MEMBER(table, elevate),
                          ZORVANE_MEMBER(table, requestConnection),
                          ZORVANE_MEMBER(table, cancelConnection),
                          ZORVANE_MEMBER(table, requestServiceReload),
                          ZORVANE_MEMBER(table, requestCapabilitiesRefresh),
                          ZORVANE_MEMBER(table, saveRdpCredentials),
                          ZORVANE_MEMBER(table, clearRdpCredentials),
                          ZORVANE_MEMBER(table, accountPasswordState),
                          ZORVANE_MEMBER(table, setAccountPassword),
                          ZORVANE_MEMBER(table, consoleTransfer),
                          ZORVANE_MEMBER(table, resetNativeRecovery),
                          ZORVANE_MEMBER(table, installWinfsp),
                          ZORVANE_MEMBER(table, cleanDisplayAdapters),
                          ZORVANE_MEMBER(table, replaceUsbController),
                          ZORVANE_MEMBER(table, startPrintSpooler),
                          ZORVANE_MEMBER(table, runDisplayHelper),
                          ZORVANE_MEMBER(table, displayRepairPlan),
                          ZORVANE_MEMBER(table, repairDisplay),
                          ZORVANE_MEMBER(table, startOrStopService),
                          ZORVANE_MEMBER(table, prepareVirtualDisplay),
                      },
                      {},
                      sizeof(table));
}

TEST(UiTables, SettingsStatusSources) {
    const auto table = host::platformSettingsStatusSources();
    expectTableFilled("platformSettingsStatusSources",
                      {
                          ZORVANE_MEMBER(table, isAdministrator),
                          ZORVANE_MEMBER(table, machineSettings),
                          ZORVANE_MEMBER(table, hostService),
                          ZORVANE_MEMBER(table, broker),
                          ZORVANE_MEMBER(table, interactiveSession),
                          ZORVANE_MEMBER(table, autologon),
                          ZORVANE_MEMBER(table, display),
                          ZORVANE_MEMBER(table, nativeDisplayProvider),
                          ZORVANE_MEMBER(table, consoleTransfer),
                          ZORVANE_MEMBER(table, connectionRequest),
                          ZORVANE_MEMBER(table, windowsAccount),
                          ZORVANE_MEMBER(table, devices),
                          ZORVANE_MEMBER(table, displayAdapters),
                      },
                      {},
                      sizeof(table));
}

// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "broker/requests/power_requests.h"
#include "broker/status/status_tables_testing.h"
#include "display/virtual/worker/native_activation.h"
#include "display/virtual/worker/worker_display_configuration.h"
#include "foundation/platform/filled_table_testing.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/session/launch_identity.h"
#include "host/bridge/session/launch_identity_tables_testing.h"
#include "host/bridge/session/session_worker.h"
#include "host/entry/entry.h"
#include "host/service/crash_marker.h"
#include "host/service/native_reset_host.h"
#include "host/service/service_components.h"
#include "host/service/service_main_loop.h"
#include "host/service/tasks.h"
#include "host/worker/display/worker_display_requests.h"
#include "host/worker/worker_bind.h"
#include "host/worker/worker_bind_tables_testing.h"
#include "host/worker/worker_launch.h"
#include "host/worker/worker_main_loop.h"
#include "pipe/pipe_tables_testing.h"
#include "servicecontrol/service_control_tables_testing.h"

using host::testing::expectTableFilled;

TEST(HostTables, BridgePlatform) {
    const auto table = host::platformBridgePlatform();
    expectTableFilled("platformBridgePlatform",
                      {
                          ZORVANE_FIELD(table, timings),
                          ZORVANE_MEMBER(table, activeUserSessionId),
                          ZORVANE_MEMBER(table, isSessionUnlocked),
                          ZORVANE_MEMBER(table, isActiveConsoleUserSession),
                          ZORVANE_MEMBER(table, steadyNs),
                          ZORVANE_PIPE_IO_PARTS(table, pipeIo),
                          ZORVANE_MEMBER(table, launchWorker),
                          ZORVANE_MEMBER(table, processEnded),
                          ZORVANE_MEMBER(table, closeProcess),
                          ZORVANE_MEMBER(table, signalServiceWake),
                          ZORVANE_MEMBER(table, markLogonMilestone),
                          ZORVANE_MEMBER(table, sessionWakeHandle),
                          ZORVANE_MEMBER(table, signalSessionWake),
                          ZORVANE_MEMBER(table, takeSessionWake),
                          ZORVANE_MEMBER(table, hostAction),
                          ZORVANE_LAUNCH_IDENTITY_PARTS(table, launchIdentity),
                          ZORVANE_MEMBER(table, readOperationalEvents),
                          ZORVANE_MEMBER(table, changeCounters),
                          ZORVANE_MEMBER(table, runThumbnailHelper),
                          ZORVANE_MEMBER(table, thumbnailStateObserver),
                          ZORVANE_MEMBER(table, launchConsoleWorker),
                          ZORVANE_MEMBER(table, launchQemuWorker),
                          ZORVANE_MEMBER(table, readSmbiosUuid),
                      },
                      {
                          {"signalServiceWake", "the service binds its own wake event (createBridge)"},
                          {"readOperationalEvents", "empty: the diagnostics read the real operational log"},
                          {"changeCounters", "empty: the service's own change counters"},
                          {"thumbnailStateObserver", "an observer for tests; the thumbnail service runs without one"},
                          {"launchConsoleWorker", "empty: a console worker started by launchWorker over pipeIo"},
                          {"launchQemuWorker", "empty: a QEMU console worker started by launchWorker over pipeIo"},
                          {"readSmbiosUuid", "empty: the machine's own SMBIOS UUID (readSmbiosUuid)"},
                      },
                      sizeof(table));
}

TEST(HostTables, EntryAccess) {
    const auto table = host::platformEntryAccess();
    expectTableFilled("platformEntryAccess",
                      {
                          ZORVANE_MEMBER(table, writeOut),
                          ZORVANE_MEMBER(table, writeErr),
                          ZORVANE_MEMBER(table, readIn),
                          ZORVANE_MEMBER(table, showError),
                          ZORVANE_MEMBER(table, showUsage),
                          ZORVANE_MEMBER(table, usePerMonitorDpiAwareness),
                          ZORVANE_MEMBER(table, openMediaFoundation),
                          ZORVANE_MEMBER(table, executablePath),
                          ZORVANE_MEMBER(table, fileExists),
                          ZORVANE_MEMBER(table, launchElevated),
                      },
                      {},
                      sizeof(table));
}

TEST(HostTables, HostModes) {
    const auto table = host::hostModes();
    expectTableFilled("hostModes",
                      {
                          ZORVANE_MEMBER(table, settingsRpc),
                          ZORVANE_MEMBER(table, autologonStartupRecovery),
                          ZORVANE_MEMBER(table, autologonUpdateJournalCheck),
                          ZORVANE_MEMBER(table, autologonUninstallCleanup),
                          ZORVANE_MEMBER(table, driveMount),
                          ZORVANE_MEMBER(table, driveFs),
                          ZORVANE_MEMBER(table, printDefault),
                          ZORVANE_MEMBER(table, service),
                          ZORVANE_MEMBER(table, thumbnailCapture),
                          ZORVANE_MEMBER(table, worker),
                          ZORVANE_MEMBER(table, encodeSelfTest),
                          ZORVANE_MEMBER(table, tray),
                          ZORVANE_MEMBER(table, settingsSelfTest),
                          ZORVANE_MEMBER(table, isAdministrator),
                          ZORVANE_MEMBER(table, enroll),
                          ZORVANE_MEMBER(table, migrateCredential),
                          ZORVANE_MEMBER(table, finalizeCredential),
                          ZORVANE_MEMBER(table, diagnostics),
                          ZORVANE_MEMBER(table, testServer),
                      },
                      {},
                      sizeof(table));
}

TEST(HostTables, HostPowerEnvironment) {
    const auto table = host::servicePowerAccess();
    expectTableFilled("servicePowerAccess",
                      {
                          ZORVANE_MEMBER(table, shutdown),
                          ZORVANE_MEMBER(table, wakeAdapters),
                          ZORVANE_MEMBER(table, steadyMs),
                      },
                      {
                          {"steadyMs", "empty: the controller reads the steady clock itself"},
                      },
                      sizeof(table));
}

TEST(HostTables, LaunchIdentityAccess) {
    const auto table = host::platformLaunchIdentityAccess();
    expectTableFilled("platformLaunchIdentityAccess",
                      {
                          ZORVANE_SERVICE_CONTROL_PARTS(table, serviceControl),
                          ZORVANE_SERVICE_EXECUTABLE_PARTS(table, serviceExecutable),
                          ZORVANE_MEMBER(table, currentProcessId),
                          ZORVANE_MEMBER(table, runsAsLocalSystem),
                          ZORVANE_MEMBER(table, selfImageMatches),
                          ZORVANE_MEMBER(table, processImageMatches),
                          ZORVANE_MEMBER(table, selfIdentity),
                          ZORVANE_MEMBER(table, processIdentity),
                          ZORVANE_MEMBER(table, recoveryScopeForSession),
                          ZORVANE_MEMBER(table, processScope),
                          ZORVANE_MEMBER(table, processRunning),
                      },
                      {},
                      sizeof(table));
}

TEST(HostTables, MarkerFileAccess) {
    const auto table = host::platformMarkerFileAccess();
    expectTableFilled("platformMarkerFileAccess",
                      {
                          ZORVANE_MEMBER(table, open),
                          ZORVANE_MEMBER(table, facts),
                          ZORVANE_MEMBER(table, readAt),
                          ZORVANE_MEMBER(table, writeAt),
                          ZORVANE_MEMBER(table, close),
                      },
                      {},
                      sizeof(table));
}

TEST(HostTables, NativeBootstrapAccess) {
    const auto table = host::nativeWorkerBootstrapAccess(0);
    expectTableFilled("nativeWorkerBootstrapAccess",
                      {
                          ZORVANE_MEMBER(table, nativeModeEnabled),
                          ZORVANE_MEMBER(table, consoleReady),
                          ZORVANE_MEMBER(table, displayState),
                          ZORVANE_MEMBER(table, nativeState),
                          ZORVANE_MEMBER(table, applyTopology),
                      },
                      {},
                      sizeof(table));
}

TEST(HostTables, NativeResetClientFacts) {
    const auto table = host::platformNativeResetClientFacts();
    expectTableFilled("platformNativeResetClientFacts",
                      {
                          ZORVANE_MEMBER(table, openClientProcess),
                          ZORVANE_MEMBER(table, processSessionId),
                          ZORVANE_MEMBER(table, activeConsoleSessionId),
                          ZORVANE_MEMBER(table, processImagePath),
                          ZORVANE_MEMBER(table, toolPath),
                      },
                      {},
                      sizeof(table));
}

TEST(HostTables, ServiceBindAccess) {
    const auto table = host::platformServiceBindAccess();
    expectTableFilled("platformServiceBindAccess",
                      {
                          ZORVANE_MEMBER(table, selfIdentity),
                          ZORVANE_MEMBER(table, processId),
                          ZORVANE_MEMBER(table, stillRunning),
                          ZORVANE_MEMBER(table, delegateSelf),
                          ZORVANE_MEMBER(table, makeNonce),
                          ZORVANE_MEMBER(table, ownProcessId),
                          ZORVANE_MEMBER(table, handleInheritable),
                          ZORVANE_MEMBER(table, handleIdentity),
                          ZORVANE_MEMBER(table, duplicateLocal),
                          ZORVANE_MEMBER(table, closeHandle),
                      },
                      {},
                      sizeof(table));
}

TEST(HostTables, ServiceMainAccess) {
    const auto table = host::platformServiceMainAccess();
    expectTableFilled("platformServiceMainAccess",
                      {
                          ZORVANE_FIELD(table, host),
                          ZORVANE_PART(table, host.runDispatcher),
                          ZORVANE_PART(table, host.registerHandler),
                          ZORVANE_PART(table, host.setStatus),
                          ZORVANE_FIELD(table, events),
                          ZORVANE_PART(table, events.create),
                          ZORVANE_PART(table, events.waitAny),
                          ZORVANE_PART(table, events.wait),
                          ZORVANE_PART(table, events.duplicateForWait),
                          ZORVANE_PART(table, events.startSockets),
                          ZORVANE_PART(table, events.cleanupSockets),
                          ZORVANE_PART(table, events.tickMs),
                          ZORVANE_PART(table, events.processId),
                          ZORVANE_PART(table, events.watchTermination),
                          ZORVANE_MEMBER(table, components),
                          ZORVANE_MEMBER(table, openMarker),
                          ZORVANE_MEMBER(table, enableEventLog),
                          ZORVANE_MEMBER(table, appendEvent),
                          ZORVANE_MEMBER(table, timeline),
                          ZORVANE_FIELD(table, maintenanceKeeperIntervalMs),
                      },
                      {
#ifdef _WIN32
                          {"events.watchTermination", "only the service control manager stops the service on Windows"},
#endif
                      },
                      sizeof(table));
}

TEST(HostTables, TaskClock) {
    const auto table = host::steadyTaskClock();
    expectTableFilled("steadyTaskClock",
                      {
                          ZORVANE_MEMBER(table, nowNs),
                          ZORVANE_MEMBER(table, waitUntil),
                      },
                      {},
                      sizeof(table));
}

TEST(HostTables, WorkerConnectAccess) {
    const auto table = host::platformWorkerConnectAccess();
    expectTableFilled("platformWorkerConnectAccess",
                      {
                          ZORVANE_MEMBER(table, awaitStartGate),
                          ZORVANE_MEMBER(table, waitPipe),
                          ZORVANE_MEMBER(table, openPipe),
                          ZORVANE_MEMBER(table, serverProcessId),
                          ZORVANE_MEMBER(table, serviceOfProcess),
                          ZORVANE_MEMBER(table, executablePath),
                          ZORVANE_SERVICE_BIND_PARTS(table, bind),
                          ZORVANE_PIPE_IO_PARTS(table, io),
                      },
                      {},
                      sizeof(table));
}

TEST(HostTables, WorkerDisplayAccess) {
    const auto table = host::nativeWorkerDisplayAccess(0);
    expectTableFilled("nativeWorkerDisplayAccess",
                      {
                          ZORVANE_MEMBER(table, displayState),
                          ZORVANE_MEMBER(table, consoleReady),
                          ZORVANE_MEMBER(table, administrator),
                          ZORVANE_MEMBER(table, runTopology),
                          ZORVANE_MEMBER(table, nativeModeEnabled),
                      },
                      {},
                      sizeof(table));
}

TEST(HostTables, WorkerLaunchAccess) {
    const auto table = host::platformWorkerLaunchAccess();
    expectTableFilled("platformWorkerLaunchAccess",
                      {
                          ZORVANE_MEMBER(table, workerToken),
                          ZORVANE_MEMBER(table, userSidText),
                          ZORVANE_MEMBER(table, randomToken),
                          ZORVANE_MEMBER(table, currentProcessId),
                          ZORVANE_MEMBER(table, executablePath),
                          ZORVANE_MEMBER(table, createPipe),
                          ZORVANE_MEMBER(table, beginConnect),
                          ZORVANE_MEMBER(table, waitConnect),
                          ZORVANE_MEMBER(table, finishConnect),
                          ZORVANE_MEMBER(table, cancelConnect),
                          ZORVANE_MEMBER(table, clientProcessId),
                          ZORVANE_MEMBER(table, createJob),
                          ZORVANE_MEMBER(table, launchSuspended),
                          ZORVANE_MEMBER(table, assignToJob),
                          ZORVANE_MEMBER(table, terminate),
                          ZORVANE_MEMBER(table, resume),
                          ZORVANE_MEMBER(table, waitProcess),
                          ZORVANE_MEMBER(table, closeJob),
                          ZORVANE_MEMBER(table, jobTerminator),
                          ZORVANE_MEMBER(table, closeThread),
                          ZORVANE_MEMBER(table, closeProcess),
                          ZORVANE_MEMBER(table, duplicateQuery),
                          ZORVANE_MEMBER(table, exitCode),
                          ZORVANE_MEMBER(table, pollProcess),
                          ZORVANE_MEMBER(table, queryExitCode),
                          ZORVANE_MEMBER(table, runTimeMs),
                          ZORVANE_MEMBER(table, logWorkerCrash),
                          ZORVANE_SERVICE_BIND_PARTS(table, bind),
                          ZORVANE_PIPE_IO_PARTS(table, io),
                      },
                      {},
                      sizeof(table));
}

// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "broker/status/broker_status.h"
#include "display/profile/console_reenable.h"
#include "display/recovery/expired/expired_restore_request.h"
#include "display/recovery/retirement/retirement_observe.h"
#include "display/topology/topology_access.h"
#include "display/virtual/exchange/activation_probe.h"
#include "display/virtual/exchange/display_operation.h"
#include "display/virtual/exchange/host_display_exchange.h"
#include "display/virtual/maintenance/catalog_maintenance.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/worker/stream_resize.h"
#include "display/virtual/worker/worker_console_check.h"
#include "foundation/platform/filled_table_testing.h"
#include "host/bridge/bridge_recovery.h"
#include "host/bridge/bridge_worker_link.h"
#include "host/bridge/reports/capabilities_report.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/session/console_transfer_protocol.h"
#include "host/bridge/session/session_worker.h"
#include "host/service/native_reset_host.h"
#include "host/worker/display/worker_native_access.h"
#include "host/worker/display/worker_profile.h"
#include "host/worker/display/worker_recovery.h"
#include "ui/native_reset_client.h"
#include "update/host_update.h"

using host::testing::expectTableFilled;

TEST(HostWiringTables, ActivationProbeAccess) {
    host::NativeDisplayService service;
    const host::BridgePlatform bridge = host::platformBridgePlatform();
    const host::DisplayWorkerLauncher launch = host::pipeDisplayWorkerLauncher(bridge.pipeIo, bridge.launchWorker);
    const auto table = host::serviceActivationProbeAccess(service, launch);
    expectTableFilled("serviceActivationProbeAccess",
                      {
                          ZORVANE_MEMBER(table, launch),
                          ZORVANE_MEMBER(table, steadyMs),
                          ZORVANE_MEMBER(table, nativeModeEnabled),
                          ZORVANE_MEMBER(table, readNativeState),
                          ZORVANE_MEMBER(table, stateSignature),
                          ZORVANE_MEMBER(table, recordActivation),
                          ZORVANE_MEMBER(table, requestRecovery),
                          ZORVANE_MEMBER(table, markStable),
                          ZORVANE_MEMBER(table, activeConsoleUserSession),
                          ZORVANE_MEMBER(table, activeUnlockedSession),
                          ZORVANE_MEMBER(table, logActivationCheck),
                          ZORVANE_MEMBER(table, desktopReached),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, AgentBrokerLinks) {
    host::BrokerStatusTracker tracker;
    const auto table = host::serviceBrokerLinks(tracker);
    expectTableFilled("serviceBrokerLinks",
                      {
                          ZORVANE_MEMBER(table, beginAttempt),
                          ZORVANE_MEMBER(table, markOpen),
                          ZORVANE_MEMBER(table, recordFailure),
                          ZORVANE_MEMBER(table, recordAcknowledgement),
                          ZORVANE_MEMBER(table, stale),
                          ZORVANE_MEMBER(table, markStopped),
                          ZORVANE_MEMBER(table, endpoint),
                          ZORVANE_MEMBER(table, routeToApply),
                          ZORVANE_MEMBER(table, markRouteFailed),
                          ZORVANE_MEMBER(table, updateRoute),
                          ZORVANE_MEMBER(table, unixTimeMs),
                          ZORVANE_MEMBER(table, authorizationRefused),
                      },
                      {
                          {"authorizationRefused", "the service binds its registration check (requestRegistrationCheck) after taking the links"},
                      },
                      sizeof(table));
}

TEST(HostWiringTables, CapabilitySources) {
    const auto table = host::withCapabilityDefaults({});
    expectTableFilled("withCapabilityDefaults",
                      {
                          ZORVANE_MEMBER(table, sessionChangeGeneration),
                          ZORVANE_MEMBER(table, activeConsoleSessionId),
                          ZORVANE_MEMBER(table, processId),
                          ZORVANE_MEMBER(table, readMachineSettings),
                          ZORVANE_MEMBER(table, appendEvent),
                          ZORVANE_MEMBER(table, printField),
                          ZORVANE_MEMBER(table, usbField),
                          ZORVANE_MEMBER(table, driveAvailable),
                          ZORVANE_MEMBER(table, driveFileSystem),
                          ZORVANE_MEMBER(table, streamProfileCapable),
                          ZORVANE_MEMBER(table, streamProfileTracksEligible),
                          ZORVANE_MEMBER(table, consoleDisplayStatus),
                          ZORVANE_MEMBER(table, sessionReadiness),
                          ZORVANE_MEMBER(table, consoleIdentity),
                          ZORVANE_MEMBER(table, consoleIdentityExtraKey),
                          ZORVANE_MEMBER(table, startProfileRecoveryIfDue),
                          ZORVANE_MEMBER(table, thumbnailToken),
                      },
                      {
                          {"startProfileRecoveryIfDue", "an added offer for tests; the report always offers the bridge's own deferred recovery (startWorkerProfileRecoveryIfDue)"},
                      },
                      sizeof(table));
}

TEST(HostWiringTables, ExpiredRestoreRequestAccess) {
    host::InteractiveWorkerState state;
    const auto table = host::workerExpiredRestoreAccess(state);
    expectTableFilled("workerExpiredRestoreAccess",
                      {
                          ZORVANE_FIELD(table, profileJournal),
                          ZORVANE_PART(table, profileJournal.read),
                          ZORVANE_PART(table, profileJournal.replace),
                          ZORVANE_MEMBER(table, configuredDeviceId),
                          ZORVANE_MEMBER(table, machineUuid),
                          ZORVANE_MEMBER(table, workerSession),
                          ZORVANE_MEMBER(table, mayOperate),
                          ZORVANE_MEMBER(table, historyFolderReady),
                          ZORVANE_MEMBER(table, retainExecutor),
                          ZORVANE_MEMBER(table, transaction),
                          ZORVANE_MEMBER(table, steadyNow),
                          ZORVANE_MEMBER(table, send),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, HostDisplayExchangeAccess) {
    host::NativeDisplayService service;
    const host::BridgePlatform bridge = host::platformBridgePlatform();
    const host::DisplayWorkerLauncher launch = host::pipeDisplayWorkerLauncher(bridge.pipeIo, bridge.launchWorker);
    const auto table = host::serviceDisplayExchangeAccess(service, host::PendingDisplayOperation{}, launch);
    expectTableFilled("serviceDisplayExchangeAccess",
                      {
                          ZORVANE_MEMBER(table, launch),
                          ZORVANE_MEMBER(table, steadyMs),
                          ZORVANE_MEMBER(table, sessionQualifies),
                          ZORVANE_FIELD(table, native),
                          ZORVANE_FIELD(table, v2),
                          ZORVANE_MEMBER(table, displayV2Request),
                          ZORVANE_MEMBER(table, nativeCountRequest),
                          ZORVANE_MEMBER(table, finishCountChange),
                          ZORVANE_MEMBER(table, rollbackPendingCount),
                          ZORVANE_MEMBER(table, nativeStateJson),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, HostUpdateEnvironment) {
    const auto table = host::serviceHostUpdateEnvironment(u"https://broker.example", [] { return false; });
    expectTableFilled("serviceHostUpdateEnvironment",
                      {
                          ZORVANE_FIELD(table, version),
                          ZORVANE_FIELD(table, brokerOrigin),
                          ZORVANE_MEMBER(table, isSessionActive),
                          ZORVANE_MEMBER(table, createDownload),
                          ZORVANE_FIELD(table, stagingRoot),
                          ZORVANE_MEMBER(table, prepareStagingDirectory),
                          ZORVANE_MEMBER(table, launchInstaller),
                          ZORVANE_FIELD(table, statePath),
                          ZORVANE_MEMBER(table, isTrustedPath),
                          ZORVANE_MEMBER(table, nowMs),
                          ZORVANE_MEMBER(table, steadyMs),
                          ZORVANE_MEMBER(table, tickMs),
                          ZORVANE_MEMBER(table, bootIdentity),
                          ZORVANE_FIELD(table, resultTimeoutMs),
                          ZORVANE_FIELD(table, statusPollMs),
                          ZORVANE_FIELD(table, releasePublicKey),
                          ZORVANE_FIELD(table, files),
                          ZORVANE_PART(table, files.createNew),
                          ZORVANE_PART(table, files.openReadOnly),
                          ZORVANE_PART(table, files.saveState),
                          ZORVANE_PART(table, files.deleteFile),
                          ZORVANE_FIELD(table, staging),
                          ZORVANE_PART(table, staging.createDirectory),
                          ZORVANE_PART(table, staging.isProtectedDirectory),
                          ZORVANE_PART(table, staging.removeDirectory),
                          ZORVANE_PART(table, staging.deleteFile),
                          ZORVANE_PART(table, staging.moveFile),
                          ZORVANE_PART(table, staging.newBracedGuid),
                          ZORVANE_PART(table, staging.kindOf),
                          ZORVANE_PART(table, staging.listFolder),
                          ZORVANE_PART(table, staging.isTrustedDirectory),
                          ZORVANE_PART(table, staging.environmentStrings),
                          ZORVANE_PART(table, staging.createProcess),
                          ZORVANE_MEMBER(table, logEvent),
                          ZORVANE_MEMBER(table, verify),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, NativeConsoleReenableAccess) {
    const auto table = host::nativeConsoleReenableAccess(1, host::platformNativeResetSessionAccess());
    expectTableFilled("nativeConsoleReenableAccess",
                      {
                          ZORVANE_MEMBER(table, eligible),
                          ZORVANE_MEMBER(table, queryDisplayConfig),
                          ZORVANE_MEMBER(table, configureDisplay),
                          ZORVANE_MEMBER(table, adapterIdentity),
                          ZORVANE_MEMBER(table, readProfileText),
                          ZORVANE_FIELD(table, deviceInstanceId),
                          ZORVANE_FIELD(table, machineUuid),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, NativeResetHostAccess) {
    host::NativeDisplayService service;
    const auto table = host::platformNativeResetHostAccess(service);
    expectTableFilled("platformNativeResetHostAccess",
                      {
                          ZORVANE_MEMBER(table, nativeDisplayModeEnabled),
                          ZORVANE_MEMBER(table, rdpSessionActive),
                          ZORVANE_MEMBER(table, preflight),
                          ZORVANE_MEMBER(table, commit),
                          ZORVANE_MEMBER(table, logReset),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, NativeTopologyAccess) {
    const auto table = host::platformNativeTopologyAccess([] { return true; });
    expectTableFilled("platformNativeTopologyAccess",
                      {
                          ZORVANE_MEMBER(table, query),
                          ZORVANE_MEMBER(table, configure),
                          ZORVANE_MEMBER(table, interactive),
                          ZORVANE_MEMBER(table, now),
                          ZORVANE_MEMBER(table, sleep),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, ProfileRecoveryAccess) {
    host::NativeDisplayService service;
    const auto table = host::platformProfileRecoveryAccess(service);
    expectTableFilled("platformProfileRecoveryAccess",
                      {
                          ZORVANE_FIELD(table, files),
                          ZORVANE_FIELD(table, files.privateFolder),
                          ZORVANE_PART(table, files.trusted),
                          ZORVANE_PART(table, files.self),
                          ZORVANE_PART(table, files.probe),
                          ZORVANE_PART(table, files.freshLease),
                          ZORVANE_PART(table, files.io),
                          ZORVANE_MEMBER(table, displayV2),
                          ZORVANE_MEMBER(table, quiescent),
                          ZORVANE_MEMBER(table, retire),
                          ZORVANE_MEMBER(table, complete),
                          ZORVANE_MEMBER(table, finishRetired),
                          ZORVANE_MEMBER(table, reserveExpired),
                          ZORVANE_MEMBER(table, expiredAuthority),
                          ZORVANE_MEMBER(table, abandonExpired),
                          ZORVANE_MEMBER(table, tick),
                          ZORVANE_MEMBER(table, observe),
                          ZORVANE_MEMBER(table, closeHandle),
                      },
                      {
                          {"files.io", "empty: the retirement files over files.privateFolder (nativeStreamRetirementFileAccess)"},
                      },
                      sizeof(table));
}

TEST(HostWiringTables, RetirementObserveAccess) {
    host::InteractiveWorkerState state;
    const auto table = host::workerRetirementObserveAccess(state);
    expectTableFilled("workerRetirementObserveAccess",
                      {
                          ZORVANE_FIELD(table, workerSession),
                          ZORVANE_MEMBER(table, sessionReady),
                          ZORVANE_MEMBER(table, boundProfile),
                          ZORVANE_MEMBER(table, retirementCheck),
                          ZORVANE_MEMBER(table, retiredProfile),
                          ZORVANE_MEMBER(table, expiredConsoleProof),
                          ZORVANE_MEMBER(table, scopeFromBaseline),
                          ZORVANE_MEMBER(table, readMachineUuid),
                          ZORVANE_MEMBER(table, adapterIdentity),
                          ZORVANE_MEMBER(table, configuredDeviceId),
                          ZORVANE_MEMBER(table, queryTopology),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, ServiceCatalogAccess) {
    const host::BridgePlatform bridge = host::platformBridgePlatform();
    const host::DisplayWorkerLauncher launch = host::pipeDisplayWorkerLauncher(bridge.pipeIo, bridge.launchWorker);
    const auto table = host::serviceCatalogAccess(launch);
    expectTableFilled("serviceCatalogAccess",
                      {
                          ZORVANE_MEMBER(table, launch),
                          ZORVANE_MEMBER(table, steadyMs),
                          ZORVANE_MEMBER(table, consoleUserSession),
                          ZORVANE_MEMBER(table, sessionUnlocked),
                          ZORVANE_MEMBER(table, maintenanceLock),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, StreamConsoleWorkerAccess) {
    const auto table = host::platformStreamConsoleWorkerAccess([](const std::string&) { return false; }, [](std::int64_t) { return std::optional<host::Json>(); }, [] { return true; });
    expectTableFilled("platformStreamConsoleWorkerAccess",
                      {
                          ZORVANE_MEMBER(table, send),
                          ZORVANE_MEMBER(table, receive),
                          ZORVANE_MEMBER(table, currentBinding),
                          ZORVANE_MEMBER(table, observe),
                          ZORVANE_MEMBER(table, connect),
                          ZORVANE_MEMBER(table, now),
                          ZORVANE_MEMBER(table, wait),
                          ZORVANE_MEMBER(table, stopping),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, StreamResizeAccess) {
    host::InteractiveWorkerState state;
    const auto table = host::helperStreamResizeAccess(state, host::platformWorkerConsoleAccess([] { return true; }));
    expectTableFilled("helperStreamResizeAccess",
                      {
                          ZORVANE_MEMBER(table, displayState),
                          ZORVANE_MEMBER(table, monitors),
                          ZORVANE_MEMBER(table, consoleReady),
                          ZORVANE_MEMBER(table, administrator),
                          ZORVANE_MEMBER(table, applyViewport),
                      },
                      {},
                      sizeof(table));
}

TEST(HostWiringTables, WorkerProfilePlatform) {
    host::InteractiveWorkerState state;
    const auto table = host::workerProfilePlatform(state);
    expectTableFilled("workerProfilePlatform",
                      {
                          ZORVANE_FIELD(table, console),
                          ZORVANE_FIELD(table, console.sessionId),
                          ZORVANE_PART(table, console.activeConsoleSessionId),
                          ZORVANE_PART(table, console.activeUserSessionId),
                          ZORVANE_PART(table, console.sessionUnlocked),
                          ZORVANE_PART(table, console.inputDesktopCurrent),
                          ZORVANE_PART(table, console.administrator),
                          ZORVANE_MEMBER(table, sessionReady),
                          ZORVANE_MEMBER(table, scopeFromBaseline),
                          ZORVANE_MEMBER(table, readMachineUuid),
                          ZORVANE_MEMBER(table, adapterIdentity),
                      },
                      {},
                      sizeof(table));
}

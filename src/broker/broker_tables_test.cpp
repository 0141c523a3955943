// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "broker/channel/agent.h"
#include "broker/enrollment/enrollment.h"
#include "broker/requests/connection_request.h"
#include "broker/status/broker_status_pipe.h"
#include "broker/status/local_service_status.h"
#include "broker/status/service_executable.h"
#include "broker/status/status_tables_testing.h"
#include "broker/udp/udp_crypto.h"
#include "broker/udp/udp_probe_leg.h"
#include "broker/udp/udp_socket.h"
#include "broker/udp/udp_tables_testing.h"
#include "foundation/platform/filled_table_testing.h"
#include "pipe/pipe_tables_testing.h"
#include "servicecontrol/service_control_tables_testing.h"
#include "transport/channel_table_testing.h"

using host::testing::expectTableFilled;

TEST(BrokerTables, AgentPlatform) {
    const auto table = host::defaultAgentPlatform();
    expectTableFilled("defaultAgentPlatform",
                      {
                          ZORVANE_MEMBER(table, tickMs),
                          ZORVANE_MEMBER(table, steadyNs),
                          ZORVANE_MEMBER(table, sleepMs),
                          ZORVANE_MEMBER(table, random),
                          ZORVANE_MEMBER(table, sampleResources),
                          ZORVANE_MEMBER(table, hostAction),
                          ZORVANE_CHANNEL_PARTS(table, channel),
                          ZORVANE_MEMBER(table, observationsPending),
                          ZORVANE_MEMBER(table, drainObservations),
                          ZORVANE_MEMBER(table, startupTimeline),
                          ZORVANE_MEMBER(table, startupTickMs),
                          ZORVANE_UDP_LEG_PARTS(table, udp),
                          ZORVANE_FIELD(table, caret),
                          ZORVANE_PART(table, caret.nowNs),
                          ZORVANE_PART(table, caret.begin),
                          ZORVANE_PART(table, caret.end),
                          ZORVANE_PART(table, caret.accessibleCaret),
                          ZORVANE_PART(table, caret.guiThreadCaret),
                          ZORVANE_PART(table, caret.waitAndDispatch),
                          ZORVANE_PART(table, caret.postQuit),
                          ZORVANE_PART(table, caret.currentThreadId),
                      },
                      {
                          {"caret.nowNs", "empty caret: the agent takes platformCaretWatch()"},
                          {"caret.begin", "empty caret: the agent takes platformCaretWatch()"},
                          {"caret.end", "empty caret: the agent takes platformCaretWatch()"},
                          {"caret.accessibleCaret", "empty caret: the agent takes platformCaretWatch()"},
                          {"caret.guiThreadCaret", "empty caret: the agent takes platformCaretWatch()"},
                          {"caret.waitAndDispatch", "empty caret: the agent takes platformCaretWatch()"},
                          {"caret.postQuit", "empty caret: the agent takes platformCaretWatch()"},
                          {"caret.currentThreadId", "empty caret: the agent takes platformCaretWatch()"},
#ifdef _WIN32
                          {"channel.sendFragments", host::testing::kChannelSendFragmentsEmpty},
#endif
                      },
                      sizeof(table));
}

TEST(BrokerTables, BrokerStatusPipeAccess) {
    const auto table = host::platformBrokerStatusPipeAccess();
    expectTableFilled("platformBrokerStatusPipeAccess",
                      {
                          ZORVANE_LOCAL_PIPE_PARTS(table, pipe),
                          ZORVANE_MEMBER(table, openProcess),
                          ZORVANE_MEMBER(table, processCreationTime),
                          ZORVANE_MEMBER(table, processIsRunning),
                          ZORVANE_MEMBER(table, processImagePath),
                          ZORVANE_MEMBER(table, processRunsAsLocalSystem),
                          ZORVANE_MEMBER(table, tickMs),
                      },
                      {},
                      sizeof(table));
}

TEST(BrokerTables, ConnectionAccess) {
    const auto table = host::nativeConnectionAccess();
    expectTableFilled("nativeConnectionAccess",
                      {
                          ZORVANE_MEMBER(table, acquireStateLock),
                          ZORVANE_MEMBER(table, acquireNetworkLock),
                          ZORVANE_MEMBER(table, loadRequest),
                          ZORVANE_MEMBER(table, saveRequest),
                          ZORVANE_MEMBER(table, postRequest),
                          ZORVANE_MEMBER(table, saveApproval),
                          ZORVANE_MEMBER(table, currentHostId),
                          ZORVANE_MEMBER(table, machineUuid),
                          ZORVANE_MEMBER(table, nowMs),
                          ZORVANE_MEMBER(table, tickMs),
                          ZORVANE_MEMBER(table, reckoning),
                      },
                      {},
                      sizeof(table));
}

TEST(BrokerTables, ConnectionRequestStore) {
    const auto table = host::platformConnectionRequestStore();
    expectTableFilled("platformConnectionRequestStore",
                      {
                          ZORVANE_FIELD(table, files),
                          ZORVANE_PART(table, files.machineFolder),
                          ZORVANE_PART(table, files.userFolder),
                          ZORVANE_PART(table, files.ensureHostDataDirectories),
                          ZORVANE_PART(table, files.isTrusted),
                          ZORVANE_PART(table, files.writeNew),
                          ZORVANE_PART(table, files.remove),
                          ZORVANE_PART(table, files.moveReplace),
                          ZORVANE_PART(table, files.tempSuffix),
                          ZORVANE_FIELD(table, dpapi),
                          ZORVANE_PART(table, dpapi.protect),
                          ZORVANE_PART(table, dpapi.unprotect),
                          ZORVANE_MEMBER(table, path),
                          ZORVANE_MEMBER(table, isPrivate),
                      },
                      {},
                      sizeof(table));
}

TEST(BrokerTables, LocalServiceStatusAccess) {
    const auto table = host::nativeLocalServiceStatusAccess();
    expectTableFilled("nativeLocalServiceStatusAccess",
                      {
                          ZORVANE_SERVICE_CONTROL_PARTS(table, services),
                          ZORVANE_BROKER_STATUS_PIPE_PARTS(table, pipes),
                          ZORVANE_MEMBER(table, verifiedPath),
                          ZORVANE_MEMBER(table, readStatus),
                      },
                      {},
                      sizeof(table));
}

TEST(BrokerTables, MachineIdentityAccess) {
    const auto table = host::platformMachineIdentityAccess();
    expectTableFilled("platformMachineIdentityAccess",
                      {
                          ZORVANE_MEMBER(table, computerName),
                          ZORVANE_MEMBER(table, rawSmbiosTable),
                      },
                      {},
                      sizeof(table));
}

TEST(BrokerTables, ServiceExecutableAccess) {
    const auto table = host::platformServiceExecutableAccess();
    expectTableFilled("platformServiceExecutableAccess",
                      {
                          ZORVANE_MEMBER(table, queryConfig),
                          ZORVANE_MEMBER(table, programFilesDirectory),
                          ZORVANE_MEMBER(table, isTrustedSystemPath),
                      },
                      {},
                      sizeof(table));
}

TEST(BrokerTables, UdpCryptoAccess) {
    const auto table = host::platformUdpCryptoAccess();
    expectTableFilled("platformUdpCryptoAccess",
                      {
                          ZORVANE_MEMBER(table, hmacSha256),
                          ZORVANE_MEMBER(table, generateGcmKey),
                          ZORVANE_MEMBER(table, gcmEncrypt),
                          ZORVANE_MEMBER(table, gcmDecrypt),
                          ZORVANE_MEMBER(table, destroyKey),
                          ZORVANE_MEMBER(table, openX25519Provider),
                          ZORVANE_MEMBER(table, generateKeyPair),
                          ZORVANE_MEMBER(table, exportPublicBlob),
                          ZORVANE_MEMBER(table, importPublicBlob),
                          ZORVANE_MEMBER(table, agreeTruncated),
                          ZORVANE_MEMBER(table, closeProvider),
                      },
                      {},
                      sizeof(table));
}

TEST(BrokerTables, UdpLegPlatform) {
    const auto table = host::defaultUdpLegPlatform();
    expectTableFilled("defaultUdpLegPlatform",
                      {
                          ZORVANE_UDP_SOCKET_PARTS(table, sockets),
                          ZORVANE_MEMBER(table, crypto),
                          ZORVANE_MEMBER(table, nowUs),
                          ZORVANE_MEMBER(table, randomToken),
                      },
                      {},
                      sizeof(table));
}

TEST(BrokerTables, UdpSocketAccess) {
    const auto table = host::platformUdpSocketAccess();
    expectTableFilled("platformUdpSocketAccess",
                      {
                          ZORVANE_MEMBER(table, startup),
                          ZORVANE_MEMBER(table, cleanup),
                          ZORVANE_MEMBER(table, openSocket),
                          ZORVANE_MEMBER(table, closeSocket),
                          ZORVANE_MEMBER(table, socketEvent),
                          ZORVANE_MEMBER(table, receiveFrom),
                          ZORVANE_MEMBER(table, sendTo),
                          ZORVANE_MEMBER(table, resolve),
                          ZORVANE_MEMBER(table, createEvent),
                          ZORVANE_MEMBER(table, setEvent),
                          ZORVANE_MEMBER(table, resetEvent),
                          ZORVANE_MEMBER(table, isSet),
                          ZORVANE_MEMBER(table, createTimer),
                          ZORVANE_MEMBER(table, setTimer),
                          ZORVANE_MEMBER(table, waitAny),
                      },
                      {},
                      sizeof(table));
}

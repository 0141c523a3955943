// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "transport/channel_table_testing.h"
#include "transport/broker_http.h"
#include "transport/broker_origin.h"
#include "transport/credential_store.h"
#include "transport/host_channel_socket.h"

using host::testing::expectTableFilled;

TEST(TransportTables, BrokerHttpAccess) {
    const auto table = host::platformBrokerHttpAccess();
    expectTableFilled("platformBrokerHttpAccess",
                      {
                          ZORVANE_MEMBER(table, openSession),
                          ZORVANE_MEMBER(table, connect),
                          ZORVANE_MEMBER(table, openRequest),
                          ZORVANE_MEMBER(table, disableRedirects),
                          ZORVANE_MEMBER(table, send),
                          ZORVANE_MEMBER(table, receiveResponse),
                          ZORVANE_MEMBER(table, queryStatus),
                          ZORVANE_MEMBER(table, queryContentLength),
                          ZORVANE_MEMBER(table, queryDataAvailable),
                          ZORVANE_MEMBER(table, readData),
                      },
                      {},
                      sizeof(table));
}

TEST(TransportTables, CredentialFileAccess) {
    const auto table = host::platformCredentialFileAccess();
    expectTableFilled("platformCredentialFileAccess",
                      {
                          ZORVANE_MEMBER(table, machineFolder),
                          ZORVANE_MEMBER(table, userFolder),
                          ZORVANE_MEMBER(table, ensureHostDataDirectories),
                          ZORVANE_MEMBER(table, isTrusted),
                          ZORVANE_MEMBER(table, writeNew),
                          ZORVANE_MEMBER(table, remove),
                          ZORVANE_MEMBER(table, moveReplace),
                          ZORVANE_MEMBER(table, tempSuffix),
                      },
                      {},
                      sizeof(table));
}

TEST(TransportTables, HostChannelAccess) {
    const auto table = host::platformHostChannelAccess();
    expectTableFilled("platformHostChannelAccess",
                      {
                          ZORVANE_MEMBER(table, openSession),
                          ZORVANE_MEMBER(table, connect),
                          ZORVANE_MEMBER(table, openRequest),
                          ZORVANE_MEMBER(table, disableRedirects),
                          ZORVANE_MEMBER(table, requestWebSocket),
                          ZORVANE_MEMBER(table, setResolution),
                          ZORVANE_MEMBER(table, sendRequest),
                          ZORVANE_MEMBER(table, receiveResponse),
                          ZORVANE_MEMBER(table, queryStatus),
                          ZORVANE_MEMBER(table, completeUpgrade),
                          ZORVANE_MEMBER(table, send),
                          ZORVANE_MEMBER(table, receive),
                          ZORVANE_MEMBER(table, sendFragments),
                          ZORVANE_MEMBER(table, queryCloseStatus),
                          ZORVANE_MEMBER(table, queryCloseReason),
                          ZORVANE_MEMBER(table, closeHandle),
                          ZORVANE_MEMBER(table, drainAndClose),
                          ZORVANE_FIELD(table, closeEndsPendingCalls),
                      },
                      {
#ifdef _WIN32
                          {"sendFragments", host::testing::kChannelSendFragmentsEmpty},
#endif
                      },
                      sizeof(table));
}

TEST(TransportTables, UrlAsciiAccess) {
    const auto table = host::platformUrlAsciiAccess();
    expectTableFilled("platformUrlAsciiAccess",
                      {
                          ZORVANE_MEMBER(table, crackHost),
                          ZORVANE_MEMBER(table, idnToAscii),
                      },
                      {},
                      sizeof(table));
}

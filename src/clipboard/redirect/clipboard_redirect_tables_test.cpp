// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/redirect/change_watch.h"
#include "clipboard/redirect/clipboard_relay.h"
#include "clipboard/redirect/clipboard_worker.h"
#include "clipboard/redirect/clipboard_worker_tables_testing.h"
#include "foundation/platform/filled_table_testing.h"
#include "transport/channel_table_testing.h"

using host::testing::expectTableFilled;

TEST(ClipboardRedirectTables, ChangeWatchAccess) {
    const auto table = host::clipboard::changeWatchAccessOf(host::clipboard::platformClipboardSystem());
    expectTableFilled("changeWatchAccessOf",
                      {
                          ZORVANE_MEMBER(table, addListener),
                          ZORVANE_MEMBER(table, removeListener),
                          ZORVANE_MEMBER(table, sequenceNumber),
                          ZORVANE_MEMBER(table, clipboardOwner),
                      },
                      {},
                      sizeof(table));
}

TEST(ClipboardRedirectTables, ClipboardRelayPlatform) {
    const auto table = host::nativeClipboardRelayPlatform();
    expectTableFilled("nativeClipboardRelayPlatform",
                      {
                          ZORVANE_CHANNEL_PARTS(table, channel),
                          ZORVANE_MEMBER(table, healthCheck),
                          ZORVANE_MEMBER(table, credentials),
                          ZORVANE_MEMBER(table, events),
                          ZORVANE_FIELD(table, backOff),
                          ZORVANE_MEMBER(table, steadyMs),
                      },
                      {
                          {"credentials", "the service binds the credential its bridge was made for (createBridge)"},
#ifdef _WIN32
                          {"channel.sendFragments", host::testing::kChannelSendFragmentsEmpty},
#endif
                      },
                      sizeof(table));
}

TEST(ClipboardRedirectTables, ClipboardWorkerAccess) {
    const auto table = host::defaultClipboardWorkerAccess();
    expectTableFilled("defaultClipboardWorkerAccess",
                      {
                          ZORVANE_MEMBER(table, readClipboard),
                          ZORVANE_MEMBER(table, writeText),
                          ZORVANE_MEMBER(table, writeTextUtf8),
                          ZORVANE_MEMBER(table, writeFiles),
                          ZORVANE_MEMBER(table, readClipboardWith),
                          ZORVANE_MEMBER(table, publishOffer),
                          ZORVANE_MEMBER(table, offerOnClipboard),
                          ZORVANE_MEMBER(table, clearOffer),
                          ZORVANE_MEMBER(table, sequenceNumber),
                          ZORVANE_STAGED_PUBLISH_PARTS(table, stagedPublishHooks),
                          ZORVANE_CHANGE_WATCH_PARTS(table, changeWatch),
                          ZORVANE_MEMBER(table, formatClasses),
                          ZORVANE_MEMBER(table, tickCount),
                          ZORVANE_WINDOW_SYSTEM_PARTS(table, windows),
                      },
                      {ZORVANE_STAGED_PUBLISH_EMPTY(stagedPublishHooks)},
                      sizeof(table));
}

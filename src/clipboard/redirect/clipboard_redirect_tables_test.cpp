// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/redirect/change_watch.h"
#include "clipboard/redirect/clipboard_relay.h"
#include "clipboard/redirect/clipboard_worker.h"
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
                          ZORVANE_FIELD(table, channel),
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
                          ZORVANE_FIELD(table, stagedPublishHooks),
                          ZORVANE_PART(table, stagedPublishHooks.textAndHtml),
                          ZORVANE_PART(table, stagedPublishHooks.image),
                          ZORVANE_PART(table, stagedPublishHooks.files),
                          ZORVANE_PART(table, stagedPublishHooks.tree),
                          ZORVANE_FIELD(table, changeWatch),
                          ZORVANE_PART(table, changeWatch.addListener),
                          ZORVANE_PART(table, changeWatch.removeListener),
                          ZORVANE_PART(table, changeWatch.sequenceNumber),
                          ZORVANE_PART(table, changeWatch.clipboardOwner),
                          ZORVANE_MEMBER(table, formatClasses),
                          ZORVANE_MEMBER(table, tickCount),
                          ZORVANE_FIELD(table, windows),
                          ZORVANE_PART(table, windows.oleInitialize),
                          ZORVANE_PART(table, windows.oleUninitialize),
                          ZORVANE_PART(table, windows.registerClass),
                          ZORVANE_PART(table, windows.createMessageWindow),
                          ZORVANE_PART(table, windows.createStaticMessageWindow),
                          ZORVANE_PART(table, windows.destroyWindow),
                          ZORVANE_PART(table, windows.userData),
                          ZORVANE_PART(table, windows.setUserData),
                          ZORVANE_PART(table, windows.defaultProcedure),
                          ZORVANE_PART(table, windows.setTimer),
                          ZORVANE_PART(table, windows.killTimer),
                          ZORVANE_PART(table, windows.postMessage),
                          ZORVANE_PART(table, windows.createEvent),
                          ZORVANE_PART(table, windows.setEvent),
                          ZORVANE_PART(table, windows.waitForEventOrInput),
                          ZORVANE_PART(table, windows.peekMessage),
                          ZORVANE_PART(table, windows.dispatchMessage),
                          ZORVANE_PART(table, windows.cancelSynchronousIo),
                          ZORVANE_PART(table, windows.tickCount),
                      },
                      {
                          {"stagedPublishHooks.textAndHtml", "replacements of the clipboard writers; empty: the writers themselves"},
                          {"stagedPublishHooks.image", "replacements of the clipboard writers; empty: the writers themselves"},
                          {"stagedPublishHooks.files", "replacements of the clipboard writers; empty: the writers themselves"},
                          {"stagedPublishHooks.tree", "replacements of the clipboard writers; empty: the writers themselves"},
                      },
                      sizeof(table));
}

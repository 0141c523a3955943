// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "clipboard/model/files/local_files.h"
#include "clipboard/model/files/transfer_files.h"
#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/system/ole_clipboard.h"
#include "clipboard/model/system/pull_offer.h"
#include "clipboard/model/system/window_system.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(ClipboardModelTables, ClipboardSystemAccess) {
    const auto table = host::clipboard::platformClipboardSystem();
    expectTableFilled("platformClipboardSystem",
                      {
                          ZORVANE_MEMBER(table, open),
                          ZORVANE_MEMBER(table, close),
                          ZORVANE_MEMBER(table, empty),
                          ZORVANE_MEMBER(table, setData),
                          ZORVANE_MEMBER(table, setDataFilled),
                          ZORVANE_MEMBER(table, isFormatAvailable),
                          ZORVANE_MEMBER(table, registerFormat),
                          ZORVANE_MEMBER(table, dataSize),
                          ZORVANE_MEMBER(table, readData),
                          ZORVANE_MEMBER(table, readDataWith),
                          ZORVANE_MEMBER(table, sequenceNumber),
                          ZORVANE_MEMBER(table, owner),
                          ZORVANE_MEMBER(table, openWindow),
                          ZORVANE_MEMBER(table, addListener),
                          ZORVANE_MEMBER(table, removeListener),
                          ZORVANE_MEMBER(table, isWindow),
                          ZORVANE_MEMBER(table, windowProcess),
                          ZORVANE_MEMBER(table, windowThread),
                          ZORVANE_MEMBER(table, currentProcess),
                          ZORVANE_MEMBER(table, currentThread),
                          ZORVANE_MEMBER(table, dragQueryFile),
                          ZORVANE_MEMBER(table, idListPath),
                          ZORVANE_MEMBER(table, sleep),
                      },
                      {
#ifndef _WIN32
                          {"readDataWith", "the simulated clipboard's blocks are files read at their size: readData's copy is the block"},
#endif
                      },
                      sizeof(table));
}

TEST(ClipboardModelTables, LocalFileAccess) {
    const auto table = host::clipboard::platformLocalFileAccess();
    expectTableFilled("platformLocalFileAccess",
                      {
                          ZORVANE_MEMBER(table, open),
                          ZORVANE_MEMBER(table, attributeTag),
                          ZORVANE_MEMBER(table, isDiskFile),
                          ZORVANE_MEMBER(table, fileSize),
                          ZORVANE_MEMBER(table, identity),
                          ZORVANE_MEMBER(table, seek),
                          ZORVANE_MEMBER(table, read),
                          ZORVANE_MEMBER(table, openById),
                          ZORVANE_MEMBER(table, attributesEx),
                          ZORVANE_MEMBER(table, attributes),
                          ZORVANE_MEMBER(table, listFolder),
                          ZORVANE_MEMBER(table, isAbsolute),
                          ZORVANE_FIELD(table, separator),
                      },
                      {},
                      sizeof(table));
}

TEST(ClipboardModelTables, OleClipboardAccess) {
    const auto table = host::clipboard::platformOleClipboard();
    expectTableFilled("platformOleClipboard",
                      {
                          ZORVANE_MEMBER(table, initialize),
                          ZORVANE_MEMBER(table, uninitialize),
                          ZORVANE_MEMBER(table, getClipboard),
                          ZORVANE_MEMBER(table, setClipboard),
                          ZORVANE_MEMBER(table, isCurrent),
                          ZORVANE_MEMBER(table, isOleWindow),
                      },
                      {},
                      sizeof(table));
}

TEST(ClipboardModelTables, PullWaitAccess) {
    const auto table = host::clipboard::platformPullWaitAccess();
    expectTableFilled("platformPullWaitAccess",
                      {
                          ZORVANE_MEMBER(table, createEvent),
                          ZORVANE_MEMBER(table, set),
                          ZORVANE_MEMBER(table, reset),
                          ZORVANE_MEMBER(table, wait),
                          ZORVANE_MEMBER(table, now),
                      },
                      {},
                      sizeof(table));
}

TEST(ClipboardModelTables, TransferFileAccess) {
    const auto table = host::clipboard::platformTransferFileAccess();
    expectTableFilled("platformTransferFileAccess",
                      {
                          ZORVANE_MEMBER(table, createDirectory),
                          ZORVANE_MEMBER(table, open),
                          ZORVANE_MEMBER(table, attributeTag),
                          ZORVANE_MEMBER(table, write),
                          ZORVANE_MEMBER(table, flush),
                          ZORVANE_MEMBER(table, fileSize),
                          ZORVANE_MEMBER(table, read),
                          ZORVANE_MEMBER(table, seek),
                          ZORVANE_MEMBER(table, setDeleteDisposition),
                          ZORVANE_MEMBER(table, removeDirectory),
                          ZORVANE_MEMBER(table, deleteFile),
                          ZORVANE_MEMBER(table, moveNew),
                          ZORVANE_MEMBER(table, attributes),
                          ZORVANE_MEMBER(table, attributesEx),
                          ZORVANE_MEMBER(table, setAttributes),
                          ZORVANE_MEMBER(table, setWriteTime),
                          ZORVANE_MEMBER(table, freeSpace),
                          ZORVANE_MEMBER(table, namedStreams),
                          ZORVANE_MEMBER(table, writeZoneIdentifier),
                          ZORVANE_MEMBER(table, ownerTrusted),
                          ZORVANE_MEMBER(table, securePrivateDirectory),
                          ZORVANE_MEMBER(table, listFolder),
                          ZORVANE_MEMBER(table, systemTime),
                          ZORVANE_MEMBER(table, isAbsolute),
                          ZORVANE_MEMBER(table, rootPrefix),
                          ZORVANE_FIELD(table, separator),
                      },
                      {},
                      sizeof(table));
}

TEST(ClipboardModelTables, WindowSystemAccess) {
    const auto table = host::clipboard::platformWindowSystem();
    expectTableFilled("platformWindowSystem",
                      {
                          ZORVANE_MEMBER(table, oleInitialize),
                          ZORVANE_MEMBER(table, oleUninitialize),
                          ZORVANE_MEMBER(table, registerClass),
                          ZORVANE_MEMBER(table, createMessageWindow),
                          ZORVANE_MEMBER(table, createStaticMessageWindow),
                          ZORVANE_MEMBER(table, destroyWindow),
                          ZORVANE_MEMBER(table, userData),
                          ZORVANE_MEMBER(table, setUserData),
                          ZORVANE_MEMBER(table, defaultProcedure),
                          ZORVANE_MEMBER(table, setTimer),
                          ZORVANE_MEMBER(table, killTimer),
                          ZORVANE_MEMBER(table, postMessage),
                          ZORVANE_MEMBER(table, createEvent),
                          ZORVANE_MEMBER(table, setEvent),
                          ZORVANE_MEMBER(table, waitForEventOrInput),
                          ZORVANE_MEMBER(table, peekMessage),
                          ZORVANE_MEMBER(table, dispatchMessage),
                          ZORVANE_MEMBER(table, cancelSynchronousIo),
                          ZORVANE_MEMBER(table, tickCount),
                      },
                      {},
                      sizeof(table));
}

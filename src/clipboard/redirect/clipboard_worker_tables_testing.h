// The clipboard worker's table as the tables that hold it list it for their guards: each
// operation by name, with the tables held inside it, so that one list serves every holder.
#pragma once

#include "foundation/platform/filled_table_testing.h"

// The window system held in `table.path` (WindowSystemAccess), itself and each of its operations.
#define ZORVANE_WINDOW_SYSTEM_PARTS(table, path)                                                                   \
    ZORVANE_FIELD(table, path), ZORVANE_PART(table, path.oleInitialize), ZORVANE_PART(table, path.oleUninitialize), \
        ZORVANE_PART(table, path.registerClass), ZORVANE_PART(table, path.createMessageWindow),                     \
        ZORVANE_PART(table, path.createStaticMessageWindow), ZORVANE_PART(table, path.destroyWindow),               \
        ZORVANE_PART(table, path.userData), ZORVANE_PART(table, path.setUserData),                                  \
        ZORVANE_PART(table, path.defaultProcedure), ZORVANE_PART(table, path.setTimer),                             \
        ZORVANE_PART(table, path.killTimer), ZORVANE_PART(table, path.postMessage),                                 \
        ZORVANE_PART(table, path.createEvent), ZORVANE_PART(table, path.setEvent),                                  \
        ZORVANE_PART(table, path.waitForEventOrInput), ZORVANE_PART(table, path.peekMessage),                       \
        ZORVANE_PART(table, path.dispatchMessage), ZORVANE_PART(table, path.cancelSynchronousIo),                   \
        ZORVANE_PART(table, path.tickCount)

// The change watch held in `table.path` (ChangeWatchAccess), likewise.
#define ZORVANE_CHANGE_WATCH_PARTS(table, path)                                                                 \
    ZORVANE_FIELD(table, path), ZORVANE_PART(table, path.addListener), ZORVANE_PART(table, path.removeListener), \
        ZORVANE_PART(table, path.sequenceNumber), ZORVANE_PART(table, path.clipboardOwner)

// The staged writers held in `table.path` (StagedPublishHooks), likewise.
#define ZORVANE_STAGED_PUBLISH_PARTS(table, path)                                                         \
    ZORVANE_FIELD(table, path), ZORVANE_PART(table, path.textAndHtml), ZORVANE_PART(table, path.image), \
        ZORVANE_PART(table, path.files), ZORVANE_PART(table, path.tree)

// The clipboard worker's operations held in `table.path` (ClipboardWorkerAccess), likewise.
#define ZORVANE_CLIPBOARD_WORKER_PARTS(table, path)                                                               \
    ZORVANE_FIELD(table, path), ZORVANE_PART(table, path.readClipboard), ZORVANE_PART(table, path.writeText),     \
        ZORVANE_PART(table, path.writeTextUtf8), ZORVANE_PART(table, path.writeFiles),                            \
        ZORVANE_PART(table, path.readClipboardWith), ZORVANE_PART(table, path.publishOffer),                      \
        ZORVANE_PART(table, path.offerOnClipboard), ZORVANE_PART(table, path.clearOffer),                         \
        ZORVANE_PART(table, path.sequenceNumber), ZORVANE_STAGED_PUBLISH_PARTS(table, path.stagedPublishHooks),   \
        ZORVANE_CHANGE_WATCH_PARTS(table, path.changeWatch), ZORVANE_PART(table, path.formatClasses),             \
        ZORVANE_PART(table, path.tickCount), ZORVANE_WINDOW_SYSTEM_PARTS(table, path.windows)

// Why the product leaves the staged writers held in `path` empty.
#define ZORVANE_STAGED_PUBLISH_EMPTY(path)                                                                          \
    {#path ".textAndHtml", "replacements of the clipboard writers; empty: the writers themselves"},                 \
        {#path ".image", "replacements of the clipboard writers; empty: the writers themselves"},                   \
        {#path ".files", "replacements of the clipboard writers; empty: the writers themselves"},                   \
        {#path ".tree", "replacements of the clipboard writers; empty: the writers themselves"}

// What the worker's clipboard of a stream session is made with: the product's own options,
// every operation there but those left empty on purpose. Also in the Windows build, under Wine.
#include <gtest/gtest.h>

#include "clipboard/redirect/clipboard_worker_tables_testing.h"
#include "foundation/platform/filled_table_testing.h"
#include "host/worker/worker_main_loop.h"

namespace host {
namespace {

TEST(WorkerClipboardOptions, EveryOperationIsThere) {
    const WorkerClipboardOptions table = workerClipboardOptions();
    testing::expectTableFilled(
        "workerClipboardOptions",
        {
            ZORVANE_MEMBER(table, desktopAvailable),
            ZORVANE_FIELD(table, storageRoot),
            ZORVANE_CLIPBOARD_WORKER_PARTS(table, access),
        },
        {ZORVANE_STAGED_PUBLISH_EMPTY(access.stagedPublishHooks)}, sizeof(table));
    // Empty on purpose: the clipboard worker reads an empty root as the session user's own
    // folder, which it looks up in the user's session.
    EXPECT_TRUE(table.storageRoot.empty());
}

}  // namespace
}  // namespace host

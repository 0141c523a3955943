// What the worker's clipboard of a stream session is made with: the product's own options,
// every operation there but those left empty on purpose. Also in the Windows build, under Wine.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "host/worker/worker_main_loop.h"

namespace host {
namespace {

TEST(WorkerClipboardOptions, EveryOperationIsThere) {
    const WorkerClipboardOptions options = workerClipboardOptions();
    EXPECT_TRUE(options.desktopAvailable);
    // Empty on purpose: the clipboard worker reads an empty root as the session user's own
    // folder, which it looks up in the user's session.
    EXPECT_TRUE(options.storageRoot.empty());
    const ClipboardWorkerAccess& a = options.access;
    const std::vector<std::pair<const char*, bool>> members = {
        {"readClipboard", bool(a.readClipboard)},
        {"writeText", bool(a.writeText)},
        {"writeFiles", bool(a.writeFiles)},
        {"readClipboardWith", bool(a.readClipboardWith)},
        {"publishOffer", bool(a.publishOffer)},
        {"offerOnClipboard", bool(a.offerOnClipboard)},
        {"clearOffer", bool(a.clearOffer)},
        {"sequenceNumber", bool(a.sequenceNumber)},
        {"changeWatch.addListener", bool(a.changeWatch.addListener)},
        {"changeWatch.removeListener", bool(a.changeWatch.removeListener)},
        {"changeWatch.sequenceNumber", bool(a.changeWatch.sequenceNumber)},
        {"changeWatch.clipboardOwner", bool(a.changeWatch.clipboardOwner)},
        {"formatClasses", bool(a.formatClasses)},
        {"tickCount", bool(a.tickCount)},
    };
    for (const auto& [name, filled] : members) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(filled);
    }
    // `windows` is the window system's own shared table, guarded with it. Empty on purpose:
    // replacements of a pushed transfer's writers, which the worker leaves to
    // the clipboard's own.
    EXPECT_FALSE(a.stagedPublishHooks.textAndHtml || a.stagedPublishHooks.image || a.stagedPublishHooks.files ||
                 a.stagedPublishHooks.tree);
}

}  // namespace
}  // namespace host

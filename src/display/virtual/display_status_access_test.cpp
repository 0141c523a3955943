// The native display status tables this build fills: every member of the one the product's
// callers use is bound, and the platform's own table leaves empty only the service's slots,
// which belong to the layer above.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "display/topology/readiness/native_display_status.h"
#include "display/virtual/display_status.h"
#include "foundation/platform/filled_table_testing.h"

namespace host {
namespace {

using testing::EmptyOnPurpose;

void expectFilled(std::string_view filler, const NativeDisplayStatusAccess& table,
                  const std::vector<EmptyOnPurpose>& emptyOnPurpose = {}) {
    testing::expectTableFilled(filler,
                               {
                                   ZORVANE_MEMBER(table, readConfig),
                                   ZORVANE_MEMBER(table, devNode),
                                   ZORVANE_MEMBER(table, remoteSession),
                                   ZORVANE_MEMBER(table, readState),
                                   ZORVANE_MEMBER(table, parseTargets),
                                   ZORVANE_MEMBER(table, activePaths),
                                   ZORVANE_MEMBER(table, sourceName),
                                   ZORVANE_MEMBER(table, allowsViewportTrial),
                               },
                               emptyOnPurpose, sizeof(table));
}

TEST(NativeDisplayStatusTables, TheProductsTableBindsEveryRead) {
    for (const std::uint32_t servicePid : {0u, 4242u}) {
        SCOPED_TRACE(servicePid);
        expectFilled("nativeDisplayStatusAccess", nativeDisplayStatusAccess(servicePid));
        expectFilled("nativeDisplayStatusAccess with a trust check",
                     nativeDisplayStatusAccess(servicePid, [](const std::u16string&) { return true; }));
    }
}

TEST(NativeDisplayStatusTables, ThePlatformTableLeavesOnlyTheServiceSlots) {
    // The service's files and their readers sit a layer above the platform reads;
    // nativeDisplayStatusAccess binds these four, and no product caller takes this table alone.
    expectFilled("platformNativeDisplayStatusAccess", platformNativeDisplayStatusAccess(),
                 {
                     {"readConfig", "native-display.json's reader belongs to the native display service"},
                     {"readState", "the published snapshot's reader belongs to the native display service"},
                     {"parseTargets", "the snapshot's target parser belongs to the native display service"},
                     {"allowsViewportTrial", "the trial rule reads the service's configuration"},
                 });
}

}  // namespace
}  // namespace host

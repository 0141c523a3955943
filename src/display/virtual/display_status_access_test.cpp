// The native display status tables this build fills: every member of the one the product's
// callers use is bound, and the platform's own table leaves empty only the service's slots,
// which belong to the layer above.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "display/topology/readiness/native_display_status.h"
#include "display/virtual/display_status.h"

namespace host {
namespace {

std::map<std::string, bool> members(const NativeDisplayStatusAccess& a) {
    return {{"readConfig", bool(a.readConfig)},   {"devNode", bool(a.devNode)},
            {"remoteSession", bool(a.remoteSession)}, {"readState", bool(a.readState)},
            {"parseTargets", bool(a.parseTargets)}, {"activePaths", bool(a.activePaths)},
            {"sourceName", bool(a.sourceName)},   {"allowsViewportTrial", bool(a.allowsViewportTrial)}};
}

TEST(NativeDisplayStatusTables, TheProductsTableBindsEveryRead) {
    for (const std::uint32_t servicePid : {0u, 4242u}) {
        SCOPED_TRACE(servicePid);
        for (const auto& [name, bound] : members(nativeDisplayStatusAccess(servicePid)))
            EXPECT_TRUE(bound) << name << " is empty";
        for (const auto& [name, bound] : members(nativeDisplayStatusAccess(servicePid, [](const std::u16string&) {
                 return true;
             })))
            EXPECT_TRUE(bound) << name << " is empty";
    }
}

TEST(NativeDisplayStatusTables, ThePlatformTableLeavesOnlyTheServiceSlots) {
    // The service's files and their readers sit a layer above the platform reads;
    // nativeDisplayStatusAccess binds these four, and no product caller takes this table alone.
    const std::map<std::string, const char*> emptyOnPurpose = {
        {"readConfig", "native-display.json's reader belongs to the native display service"},
        {"readState", "the published snapshot's reader belongs to the native display service"},
        {"parseTargets", "the snapshot's target parser belongs to the native display service"},
        {"allowsViewportTrial", "the trial rule reads the service's configuration"},
    };
    for (const auto& [name, bound] : members(platformNativeDisplayStatusAccess())) {
        const auto reason = emptyOnPurpose.find(name);
        if (reason == emptyOnPurpose.end()) {
            EXPECT_TRUE(bound) << name << " is empty";
        } else {
            EXPECT_FALSE(bound) << name << ": " << reason->second << ", yet the platform binds it";
        }
    }
}

}  // namespace
}  // namespace host

#include "display/topology/activation_snapshot.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;

NativeCcdData twoMonitors() { return CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1280, 1024).data; }

TEST(StableActivationCcd, AddsTheSecondSnapshotsInactivePaths) {
    const NativeCcdData a = twoMonitors();
    NativeCcdData b = a;
    CcdBuilder extra{b};
    extra.virtualCandidates(1).inactive(kVirtualAdapter, 0, 1);
    const NativeCcdData result = stableActivationCcd(a, extra.data, a);
    ASSERT_EQ(result.paths.size(), 5u);
    EXPECT_TRUE((NativeCcdData{{result.paths.begin(), result.paths.begin() + 2}, result.modes}) == compactActiveCcd(a));
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(result.paths[i].sourceInfo.modeInfoIdx, kNoIndex);
        EXPECT_EQ(result.paths[i].targetInfo.modeInfoIdx, kNoIndex);
    }
}

TEST(StableActivationCcd, ChangesAndBadModesNameStageAndIssue) {
    using Change = std::function<void(NativeCcdData& a, NativeCcdData& b, NativeCcdData& c)>;
    struct Case {
        const char* name;
        Change change;
        const char* reason;
        std::optional<NativeCcdIssue> issue;
    };
    const Case cases[] = {
        {"unplugged before the third", [](auto&, auto&, auto& c) { c.paths.pop_back(); }, "native_topology_changed",
         std::nullopt},
        {"inactive in the second", [](auto&, auto& b, auto&) { b.paths[1].flags &= ~kPathActive; },
         "native_topology_changed", std::nullopt},
        {"refresh differs in the third", [](auto&, auto&, auto& c) { c.paths[0].targetInfo.refreshRate = {50, 1}; },
         "native_topology_changed", std::nullopt},
        {"two resolutions under one source identity",
         [](auto& a, auto&, auto&) {
             a.paths[1].sourceInfo.adapterId = a.paths[0].sourceInfo.adapterId;
             a.modes[2].adapterId = a.modes[0].adapterId;
         },
         "native_topology_mode_invalid", NativeCcdIssue{11, 2, 1, 1, 5}},
        {"pixel rate 2^63 in the third",
         [](auto&, auto&, auto& c) { c.modes[3].targetMode.targetVideoSignalInfo.pixelRate = 1ull << 63; },
         "native_topology_mode_invalid", NativeCcdIssue{32, 3, 2, 2, 7}},
        {"no source mode in the first", [](auto& a, auto&, auto&) { a.paths[0].sourceInfo.modeInfoIdx = kNoIndex; },
         "native_topology_mode_invalid", NativeCcdIssue{11, kNoIndex, 1, 0, 1}},
        {"source index beyond the table", [](auto& a, auto&, auto&) { a.paths[0].sourceInfo.modeInfoIdx = 9; },
         "native_topology_mode_invalid", NativeCcdIssue{11, 9, 1, 0, 2}},
        {"second's target mode differs",
         [](auto&, auto& b, auto&) { b.modes[1].targetMode.targetVideoSignalInfo.totalSize.cx += 1; },
         "native_topology_changed", NativeCcdIssue{22, 1, 2, 2, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeCcdData a = twoMonitors(), b = twoMonitors(), third = twoMonitors();
        c.change(a, b, third);
        try {
            stableActivationCcd(a, b, third);
            ADD_FAILURE() << "accepted";
        } catch (const NativeActivationCcdError& e) {
            EXPECT_STREQ(e.what(), c.reason);
            EXPECT_EQ(std::optional(e.issue), c.issue);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.reason);
            EXPECT_EQ(c.issue, std::nullopt);
        }
    }
}

}  // namespace
}  // namespace host

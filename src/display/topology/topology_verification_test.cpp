#include "display/topology/topology_verification.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/topology_plan.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

// A foreign 1920 x 1080 monitor at the origin and owned "0" planned beside it at (1920,0).
struct Planned {
    NativeTopologyPlan plan;
    NativeCcdData foreign = CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).data;
    NativeCcdData shown() const {
        return CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720).data;
    }
    Planned() {
        const NativeDisplayTarget t = ownedTarget(0, 1280, 720);
        plan = buildNativeTopologyPlan(CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).virtualCandidates(1).data,
                                       std::span(&t, 1), {});
    }
};

TEST(VerifyPlannedTopology, NamesTheFirstDifference) {
    const Planned p;
    using Change = std::function<void(NativeCcdData&)>;
    auto owned = [](NativeCcdData& d) -> DisplayConfigPath& { return d.paths[1]; };
    auto ownedTargetMode = [](NativeCcdData& d) -> DisplayConfigVideoSignal& {
        return d.modes[3].targetMode.targetVideoSignalInfo;
    };
    struct Case {
        const char* name;
        Change change;
        const char* reason;  // "" when verified
    };
    const Case cases[] = {
        {"as planned", [](NativeCcdData&) {}, ""},
        {"59.94 Hz", [&](NativeCcdData& d) { owned(d).targetInfo.refreshRate = {60000, 1001}; },
         "native_topology_refresh_mismatch"},
        {"boost refresh before sizes",
         [&](NativeCcdData& d) {
             owned(d).flags |= kPathBoostRefresh;
             owned(d).targetInfo.refreshRate = {120, 2};
             d.modes[2].sourceMode.width = 1000;
         },
         "native_topology_refresh_mismatch"},
        {"rotated and mis-sized",
         [&](NativeCcdData& d) {
             owned(d).targetInfo.rotation = 2;
             d.modes[2].sourceMode.width = 1000;
         },
         "native_topology_transform_mismatch"},
        {"mis-sized", [&](NativeCcdData& d) { ownedTargetMode(d).activeSize.cy = 700; }, "native_topology_size_mismatch"},
        {"interlaced", [&](NativeCcdData& d) { owned(d).targetInfo.scanLineOrdering = 2; },
         "native_topology_scanline_mismatch"},
        {"16-bit colour", [&](NativeCcdData& d) { d.modes[2].sourceMode.pixelFormat = 2; }, "native_topology_format_mismatch"},
        {"moved", [&](NativeCcdData& d) { d.modes[2].sourceMode.position.y = 10; }, "native_topology_placement_mismatch"},
        {"target mode at 59.94", [&](NativeCcdData& d) { ownedTargetMode(d).vSyncFreq = {60000, 1001}; },
         "native_topology_refresh_mismatch"},
        {"unavailable", [&](NativeCcdData& d) { owned(d).targetInfo.targetAvailable = 0; }, "native_topology_target_unavailable"},
        {"other source", [&](NativeCcdData& d) {
             owned(d).sourceInfo.id = 1;
             d.modes[2].id = 1;
         }, "native_topology_source_changed"},
        {"cloned onto two paths",
         [&](NativeCcdData& d) {
             DisplayConfigPath clone = owned(d);
             d.paths.push_back(clone);
         },
         "native_topology_target_unavailable"},
        {"not shown", [&](NativeCcdData& d) { d.paths.pop_back(); }, "native_topology_target_unavailable"},
        {"foreign listed in another order",
         [&](NativeCcdData& d) {
             d = CcdBuilder{}.foreign(1, -1280, 0, 1280, 1024).foreign(0, 0, 0, 1920, 1080)
                     .active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720).data;
         },
         "native_topology_foreign_changed"},
        {"dangling source mode", [&](NativeCcdData& d) { owned(d).sourceInfo.modeInfoIdx = 99; },
         "native_topology_mode_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeCcdData observed = p.shown();
        c.change(observed);
        NativeCcdData expected = p.foreign;
        if (std::string_view(c.name) == "foreign listed in another order")
            expected = CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).foreign(1, -1280, 0, 1280, 1024).data;
        std::string reason = "stale";
        EXPECT_EQ(verifyPlannedTopology(p.plan, expected, observed, &reason), c.reason[0] == 0);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(TopologyReasons, CodesAndFamily) {
    EXPECT_EQ(topologyReasonCode(""), 0);
    EXPECT_EQ(topologyReasonCode("native_topology_query_failed"), 2);
    EXPECT_EQ(topologyReasonCode("native_stream_console_profile_changed"), 22);
    EXPECT_EQ(topologyReasonCode("native_display_topology_mismatch"), 255);
    EXPECT_TRUE(isTopologyFailureReason("native_display_topology_mismatch"));
    EXPECT_FALSE(isTopologyFailureReason("native_topology_departure_pending"));
}

TEST(ActivationDiagnostic, WritesExactBytesAndReadsOnlyWhatTheWriterMakes) {
    NativeActivationDiagnostic d{"native_topology_mode_invalid", 0, true, false, NativeCcdIssue{32, 4, 2, 2, 7}};
    const std::string text = nativeTopologyFailureJson(d);
    EXPECT_EQ(text,
              "{\"reason\":\"native_topology_mode_invalid\",\"systemError\":0,\"attempted\":true,"
              "\"windowsVerified\":false,\"ccd\":{\"stage\":32,\"index\":4,\"expected\":2,\"observed\":2,\"issue\":7}}");
    EXPECT_EQ(parseNativeActivationDiagnostic(parseControlJson(text)), d);
    EXPECT_EQ(nativeTopologyFailureJson({"something else", 4294967295u, false, false, std::nullopt}),
              "{\"reason\":\"native_topology_failed\",\"systemError\":4294967295,\"attempted\":false,"
              "\"windowsVerified\":false}");
    struct Case {
        const char* json;
        bool ok;
    };
    const Case cases[] = {
        {R"({"reason":"","systemError":0,"attempted":true,"windowsVerified":true})", true},
        {R"({"reason":"","systemError":5,"attempted":true,"windowsVerified":true})", false},
        {R"({"reason":"","systemError":0,"attempted":true,"windowsVerified":true,"ccd":{"stage":33,"index":0,"expected":3,"observed":0,"issue":1}})", false},
        {R"({"reason":"native_topology_failed","systemError":0,"attempted":true,"windowsVerified":false,"ccd":{"stage":33,"index":0,"expected":3,"observed":0,"issue":1}})", true},
        {R"({"reason":"x","systemError":0,"attempted":true,"windowsVerified":false,"ccd":{"stage":14,"index":0,"expected":1,"observed":0,"issue":1}})", false},
        {R"({"reason":"","systemError":0,"attempted":true,"windowsVerified":false,"ccd":{"stage":14,"index":0,"expected":1,"observed":0,"issue":1}})", false},
        {R"({"reason":"","systemError":0,"attempted":true,"windowsVerified":false,"ccd":{"stage":13,"index":0,"expected":0,"observed":0,"issue":1}})", false},
        {R"({"reason":"","systemError":0,"attempted":true,"windowsVerified":false,"ccd":{"stage":13,"index":0,"expected":3,"observed":0,"issue":8}})", false},
        {R"({"reason":"","systemError":0.5,"attempted":true,"windowsVerified":false})", false},
        {R"({"reason":"","systemError":0,"attempted":1,"windowsVerified":false})", false},
        {R"({"reason":"","systemError":0,"attempted":true,"windowsVerified":false,"extra":1})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.ok) {
            EXPECT_NO_THROW(parseNativeActivationDiagnostic(parseControlJson(c.json)));
        } else {
            EXPECT_THROW(parseNativeActivationDiagnostic(parseControlJson(c.json)), std::runtime_error);
        }
    }
}

}  // namespace
}  // namespace host

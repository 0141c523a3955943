#include "display/topology/readiness/native_display_status.h"

#include <gtest/gtest.h>

#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

// The provider on, its device started, a verified activation of the given owned displays.
struct Console {
    NativeCcdData active;
    std::vector<NativeDisplayTarget> targets;
    Json state = parseControlJson(
        R"({"leaseActive":true,"activationVerified":true,"configurationPending":false,"recoveryRequired":false,"countControlAvailable":true})");
    NativeDisplayStatusAccess access() {
        NativeDisplayStatusAccess a;
        a.readConfig = [] {
            return parseControlJson(R"({"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000"})");
        };
        a.devNode = [](const std::string&) { return DevNodeStatus{true, false, 0}; };
        a.remoteSession = [] { return false; };
        a.readState = [this] { return state; };
        a.parseTargets = [this](const Json&) { return targets; };
        a.activePaths = [this] { return std::optional(active); };
        a.sourceName = [](const DisplayConfigPath& p) { return "\\\\.\\DISPLAY" + std::to_string(p.sourceInfo.id + 2); };
        return a;
    }
};

TEST(NativeDisplayStatus, BoundingBoxOfTheOwnedDisplays) {
    struct Case {
        const char* name;
        std::int32_t x0, x1;
        std::uint32_t w0, w1;
        std::int32_t left;
        std::uint32_t width;
        const char* error;
    };
    const Case cases[] = {
        {"side by side", 0, 1920, 1920, 1280, 0, 3200, ""},
        {"left of the origin", -1280, 0, 1280, 1920, -1280, 3200, ""},
        // The two far sides of the desktop: a 32-bit signed width would overflow here.
        {"far apart", -2000000000, 2000000000, 1920, 1920, -2000000000, 4000001920u, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Console console;
        console.active = CcdBuilder{}
                             .active(kVirtualAdapter, 0, 0, c.x0, 0, c.w0, 1080)
                             .active(kVirtualAdapter, 1, 1, c.x1, 0, c.w1, 1080)
                             .data;
        console.targets = {ownedTarget(0, c.w0, 1080), ownedTarget(1, c.w1, 1080)};
        const DisplayState s = nativeDisplayStatus(console.access());
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.left, c.left);
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, 1080u);
        EXPECT_TRUE(s.activeDisplay);
        EXPECT_EQ(s.displayDeviceName, "\\\\.\\DISPLAY2");
        EXPECT_FALSE(s.configurationPending);
    }
}

TEST(NativeDisplayStatus, ReasonsWhenNotReady) {
    struct Case {
        const char* name;
        std::function<void(NativeDisplayStatusAccess&, Console&)> change;
        const char* error;
        bool active;
    };
    const Case cases[] = {
        {"no provider", [](auto& a, auto&) { a.readConfig = nullptr; }, "native_display_provider_unavailable", false},
        {"another provider",
         [](auto& a, auto&) { a.readConfig = [] { return parseControlJson(R"({"provider":"other"})"); }; },
         "native_display_provider_unavailable", false},
        {"no lease", [](auto&, auto& c) { c.state = parseControlJson(R"({"recoveryRequired":false})"); },
         "native_display_not_ready", false},
        {"remote session", [](auto& a, auto&) { a.remoteSession = [] { return true; }; },
         "interactive_console_required", false},
        {"untrusted snapshot",
         [](auto& a, auto&) { a.readState = []() -> Json { throw std::runtime_error("native_display_snapshot_invalid"); }; },
         "native_display_snapshot_invalid", false},
        {"overlapping displays",
         [](auto&, auto& c) {
             c.active = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080)
                            .active(kVirtualAdapter, 1, 1, 1919, 0, 1920, 1080).data;
         },
         "native_display_topology_mismatch", false},
        {"not verified", [](auto&, auto& c) { c.state = parseControlJson(R"({"leaseActive":true})"); },
         "native_display_activation_pending", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Console console;
        console.active = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080)
                             .active(kVirtualAdapter, 1, 1, 1920, 0, 1920, 1080).data;
        console.targets = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1920, 1080)};
        NativeDisplayStatusAccess a = console.access();
        c.change(a, console);
        const DisplayState s = nativeDisplayStatus(a);
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(static_cast<bool>(s.activeDisplay), c.active);
        EXPECT_TRUE(s.owned);
        EXPECT_EQ(s.foreignDeviceCount, 0u);
        if (!c.active) {
            EXPECT_TRUE(s.monitors.empty());
        }
    }
}

}  // namespace
}  // namespace host

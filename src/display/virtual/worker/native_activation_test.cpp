#include "display/virtual/worker/native_activation.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace host {
namespace {

DisplayState readyState() {
    DisplayState s;
    s.installed = s.deviceReady = s.activeDisplay = s.owned = 1;
    s.width = 1920;
    s.height = 1080;
    s.displayDeviceName = "\\\\.\\DISPLAY2";
    s.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true}};
    return s;
}

std::string stateText(int generation, bool pending) {
    return R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","servicePid":4212,"generation":)" +
           std::to_string(generation) + R"(,"tick":1,"installed":true,"started":true,"leaseActive":true,"countControlAvailable":true,"activationVerified":false,"recoveryBaselineAvailable":false,"recoveryScopeAvailable":false,"configurationPending":)" +
           (pending ? "true" : "false") +
           R"(,"recoveryRequired":false,"targets":[{"id":"0","width":1920,"height":1080,"adapterLow":8192,"adapterHigh":0,"target":0}],"renderPreference":{"status":"accepted","reason":"request_acknowledged","requestedAdapterLuid":null,"nativeError":0,"actualRenderAdapterLuid":null,"warp":null,"actualVerified":null}})";
}

// The console, the service's state and Windows as the activation meets them.
struct ActivationWorld {
    bool nativeMode = true;
    DisplayState state = readyState();
    DisplayState stateAfter = readyState();
    bool pendingSnapshot = false;
    int generation = 7;
    int generationAfterApply = 7;
    NativeTopologyResult result = [] {
        NativeTopologyResult r;
        r.ok = r.attempted = true;
        r.reason.clear();
        return r;
    }();
    std::function<void()> throwOnApply;
    int applied = 0;

    NativeBootstrapAccess access() {
        NativeBootstrapAccess a;
        a.nativeModeEnabled = [this] { return nativeMode; };
        a.consoleReady = [] { return true; };
        a.displayState = [this] { return applied ? stateAfter : state; };
        a.nativeState = [this] { return parseControlJson(stateText(generation, pendingSnapshot)); };
        a.applyTopology = [this](std::span<const NativeDisplayTarget> targets, const std::string&) {
            EXPECT_EQ(targets.size(), 1u);
            ++applied;
            if (throwOnApply) throwOnApply();
            generation = generationAfterApply;
            return result;
        };
        return a;
    }
};

TEST(NativeActivation, TheOutcomeFollowsTheApplicationAndTheLease) {
    struct Case {
        const char* name;
        std::function<void(ActivationWorld&)> setup;
        bool attempted;
        std::optional<std::string> reason;  // none: no diagnostic
        bool windowsVerified;
        bool activeAfter;
        std::string errorAfter;
    };
    const Case cases[] = {
        {"native mode off", [](ActivationWorld& w) { w.nativeMode = false; }, false, std::nullopt, false, true, ""},
        {"a change pending at the service", [](ActivationWorld& w) { w.pendingSnapshot = true; }, false, std::nullopt,
         false, true, ""},
        {"activated under the same lease", {}, true, "", true, true, ""},
        {"activation still pending in the state, settled at the service",
         [](ActivationWorld& w) {
             w.stateAfter.configurationPending = 1;
             w.stateAfter.error = "native_display_activation_pending";
         },
         true, "", true, true, ""},
        {"activated, state not yet ready", [](ActivationWorld& w) { w.stateAfter.monitors.clear(); }, true,
         "native_activation_observation_pending", false, true, ""},
        {"the service replaced the lease meanwhile", [](ActivationWorld& w) { w.generationAfterApply = 8; }, true,
         "native_activation_lease_changed", false, false, "native_topology_not_ready"},
        {"windows refused, recovery required",
         [](ActivationWorld& w) {
             w.result.ok = false;
             w.result.recoveryRequired = true;
             w.result.reason = "native_topology_failed";
             w.result.systemError = 31;
         },
         true, "native_topology_failed", false, false, "native_topology_recovery_required"},
        {"a thrown topology reason",
         [](ActivationWorld& w) { w.throwOnApply = [] { throw std::runtime_error("native_topology_changed"); }; }, true,
         "native_topology_changed", false, false, "native_topology_not_ready"},
        {"a thrown text of another kind",
         [](ActivationWorld& w) { w.throwOnApply = [] { throw std::runtime_error("bad_alloc somewhere"); }; }, true,
         "native_topology_failed", false, false, "native_topology_not_ready"},
        {"a thrown empty text", [](ActivationWorld& w) { w.throwOnApply = [] { throw std::runtime_error(""); }; }, true,
         "", false, false, "native_topology_not_ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationWorld w;
        if (c.setup) c.setup(w);
        const NativeActivationOutcome o = activateNativeDisplay(w.access());
        EXPECT_EQ(o.attempted, c.attempted);
        ASSERT_EQ(o.diagnostic.has_value(), c.reason.has_value());
        if (o.diagnostic) {
            EXPECT_EQ(o.diagnostic->reason, *c.reason);
            EXPECT_EQ(o.diagnostic->windowsVerified, c.windowsVerified);
        }
        EXPECT_EQ(static_cast<bool>(o.state.activeDisplay), c.activeAfter);
        EXPECT_EQ(o.state.error, c.errorAfter);
        if (!c.activeAfter) {
            EXPECT_TRUE(o.state.configurationPending);
        }
    }
}

TEST(NativeActivation, TheAnswerCarriesActivationMembersOnlyWhenAsked) {
    DisplayState s;
    const std::string display =
        R"({"installed":false,"deviceReady":false,"activeDisplay":false,"owned":false,"foreignDeviceCount":0,)"
        R"("width":0,"height":0,"left":0,"top":0,"displayDeviceName":"","remoteSession":false,)"
        R"("configurationPending":false,"rebootRequired":false,"clipboardSupported":false,"recoveryRequired":false,)"
        R"("viewportProvisioning":false,"error":"","monitorControlSupported":false,"displays":[]})";
    EXPECT_EQ(workerDisplayMessage(s, true, true, {false, false}, std::nullopt),
              R"({"type":"worker.display","desktopAvailable":true,"privileged":true,"display":)" + display + "}");
    EXPECT_EQ(workerDisplayMessage(s, false, true, {true, false}, std::nullopt),
              R"({"type":"worker.display","desktopAvailable":false,"privileged":true,"nativeActivationAttempted":false,"display":)" +
                  display + "}");
    const NativeActivationDiagnostic d{"native_activation_lease_changed", 0, true, false, std::nullopt};
    EXPECT_EQ(workerDisplayMessage(s, true, false, {true, true}, d),
              R"({"type":"worker.display","desktopAvailable":true,"privileged":false,"nativeActivationAttempted":true,"nativeActivation":)" +
                  nativeTopologyFailureJson(d) + R"(,"display":)" + display + "}");
    // A probe never reports an activation, whatever it is handed.
    EXPECT_EQ(workerDisplayMessage(s, true, true, {false, true}, d).find("nativeActivation"), std::string::npos);
}

}  // namespace
}  // namespace host

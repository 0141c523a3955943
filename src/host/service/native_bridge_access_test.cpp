// The bridge's display neighbours as the service binds them to its native display service: every
// member the service's own wiring leaves to this binding is bound, and the display guards hold off
// the status refresh and apply the held-profile rule of the capabilities.
// Also in the Windows build: its service binds the same neighbours over its own readers.
#include "host/service/native_bridge_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::eventually;
using namespace std::chrono_literals;

std::map<std::string, bool> members(const BridgeDisplayAccess& d) {
    return {
        {"nativeDisplayModeEnabled", bool(d.nativeDisplayModeEnabled)},
        {"readNativeDisplayState", bool(d.readNativeDisplayState)},
        {"nativeDisplayStateReady", bool(d.nativeDisplayStateReady)},
        {"nativeDisplayStateSignature", bool(d.nativeDisplayStateSignature)},
        {"catalogGateEnter", bool(d.catalogGateEnter)},
        {"reservationHeld", bool(d.reservationHeld)},
        {"cancelResizeOperation", bool(d.cancelResizeOperation)},
        {"cancelResizeForRecovery", bool(d.cancelResizeForRecovery)},
        {"releaseLease", bool(d.releaseLease)},
        {"renewReservation", bool(d.renewReservation)},
        {"readStreamProfile", bool(d.readStreamProfile)},
        {"resizeReceiptConfirmsProfile", bool(d.resizeReceiptConfirmsProfile)},
        {"releaseUnpreparedStreamProfile", bool(d.releaseUnpreparedStreamProfile)},
        {"offerProfileRecovery", bool(d.offerProfileRecovery)},
        {"confirmProfileActive", bool(d.confirmProfileActive)},
        {"trackRestoreSettled", bool(d.trackRestoreSettled)},
        {"displayV2Packet", bool(d.displayV2Packet)},
        {"handleNativeTracksResize", bool(d.handleNativeTracksResize)},
        {"handleNativeViewportResize", bool(d.handleNativeViewportResize)},
        {"answerNativeViewportResize", bool(d.answerNativeViewportResize)},
        {"answerNativeTracksResize", bool(d.answerNativeTracksResize)},
        {"sessionRecoveryScope", bool(d.sessionRecoveryScope)},
        {"displayRestored", bool(d.displayRestored)},
        {"resetRecoveryBackoffs", bool(d.resetRecoveryBackoffs)},
        {"acquireLease", bool(d.acquireLease)},
        {"saveStreamProfileLaunch", bool(d.saveStreamProfileLaunch)},
        {"stateJson", bool(d.stateJson)},
        {"streamProfileTrialEnabled", bool(d.streamProfileTrialEnabled)},
        {"leaseFromNativeDisplayState", bool(d.leaseFromNativeDisplayState)},
        {"parseNativeDisplayTargets", bool(d.parseNativeDisplayTargets)},
        {"parseDisplayState", bool(d.parseDisplayState)},
        {"parseTracksStarted", bool(d.parseTracksStarted)},
        {"nativeDiagnostics", bool(d.nativeDiagnostics)},
        {"nativeActivationJson", bool(d.nativeActivationJson)},
        {"nativeRecoveryFragment", bool(d.nativeRecoveryFragment)},
        {"devicesFragment", bool(d.devicesFragment)},
        {"profileHeldOrPending", bool(d.profileHeldOrPending)},
        {"readNativeDisplayConfig", bool(d.readNativeDisplayConfig)},
        {"catalogOperationRunning", bool(d.catalogOperationRunning)},
        {"catalogStatusText", bool(d.catalogStatusText)},
        {"probeDisplayStatus", bool(d.probeDisplayStatus)},
        {"catalogConsider", bool(d.catalogConsider)},
        {"displayHeld", bool(d.displayHeld)},
        {"catalogGateEnterExclusive", bool(d.catalogGateEnterExclusive)},
        {"catalogTakeChanged", bool(d.catalogTakeChanged)},
        {"configureDisplays", bool(d.configureDisplays)},
    };
}

DisplayState readyState() {
    DisplayState state;
    state.installed = state.deviceReady = state.activeDisplay = state.owned = 1;
    state.width = 1920;
    state.height = 1080;
    state.displayDeviceName = "\\\\.\\DISPLAY3";
    state.monitors = {{"0", "\\\\.\\DISPLAY3", 0, 0, 1920, 1080, true}};
    return state;
}

// A service whose profile records the test sets: a retirement marker that is not yet "retired"
// holds the display as a stream profile does.
struct HeldService {
    std::optional<std::string> retirementPhase;
    NativeDisplayService service{[this] {
        NativeDisplayServiceAccess a;
        a.tick = [] { return std::uint64_t{1000}; };
        NativeRuntimeJournalAccess none{[] { return std::optional<std::string>(); },
                                        [](const std::optional<std::string>&, const std::string&) { return false; }};
        a.profileHold.profile = none;
        a.profileHold.launch = none;
        a.profileHold.retirementPhase = [this] { return retirementPhase; };
        a.profileHold.selfIdentity = [] { return NativeStreamProcessIdentity{100, 0x01d0000000000001}; };
        a.profileHold.probe = [](const NativeStreamProcessIdentity&) { return NativeStreamProcessState::gone; };
        return a;
    }()};
    void reserve(const std::string& key) {
        std::lock_guard lock(service.mutex());
        service.setReservationLocked(key);
    }
};

TEST(NativeBridgeAccess, TheServiceBindsEveryDisplayNeighbourThatIsItsOwn) {
    ScopedLinuxRoot root;
    HeldService held;
    BridgeNeighbours n;
    bindNativeDisplayNeighbours(n, held.service);
    EXPECT_TRUE(n.display.hasNativeDisplayService);
    const std::map<std::string, const char*> emptyOnPurpose = {
        {"catalogGateEnter", "the service binds the catalog runner's members where it creates the bridge, when a runner exists"},
        {"catalogGateEnterExclusive", "the catalog runner's, likewise"},
        {"catalogOperationRunning", "the catalog runner's, likewise"},
        {"catalogTakeChanged", "the catalog runner's, likewise"},
        {"catalogStatusText", "the catalog runner's, likewise"},
        {"catalogConsider", "the catalog runner's, likewise"},
        {"devicesFragment", "the service binds it from its display device report where it creates the bridge"},
        {"handleNativeTracksResize", "answerNativeTracksResize serves the tracks change requests within the session's authorization"},
        {"handleNativeViewportResize", "answerNativeViewportResize serves the viewport change requests likewise"},
        {"offerProfileRecovery", "the bridge keeps a profile nobody gave back as its own pending recovery"},
        {"resetRecoveryBackoffs", "the bridge resets its own profile recovery count and display v2 back-off"},
    };
    for (const auto& [name, bound] : members(n.display)) {
        const auto reason = emptyOnPurpose.find(name);
        if (reason == emptyOnPurpose.end()) {
            EXPECT_TRUE(bound) << name << " is empty";
        } else {
            EXPECT_FALSE(bound) << name << " (" << reason->second << ") is bound here now: move it out of the list";
        }
    }
}

TEST(NativeBridgeAccess, TheDisplayGuardsFollowTheService) {
    ScopedLinuxRoot root;
    struct Case {
        const char* name;
        std::function<void(HeldService&)> arrange;
        bool displayHeld;
        bool profileHeld;
    };
    const Case cases[] = {
        {"nothing holds the display", [](HeldService&) {}, false, false},
        {"a session's reservation", [](HeldService& s) { s.reserve("session-1"); }, true, false},
        {"a stream profile's retirement under way", [](HeldService& s) { s.retirementPhase = "prepared"; }, true, true},
        {"a retired profile", [](HeldService& s) { s.retirementPhase = "retired"; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldService held;
        c.arrange(held);
        BridgeNeighbours n;
        bindNativeDisplayNeighbours(n, held.service);
        ASSERT_TRUE(n.display.displayHeld && n.display.profileHeldOrPending);
        EXPECT_EQ(n.display.displayHeld(), c.displayHeld);
        EXPECT_EQ(n.display.profileHeldOrPending(), c.profileHeld);
    }
}

// The bridge as the service makes it: a status refresh starts its probe only while nothing holds
// the virtual display, and a profile's hold withdraws the display from the capabilities.
TEST(NativeBridgeAccess, AHeldDisplayStartsNoProbeAndLeavesTheCapabilities) {
    ScopedLinuxRoot root;
    struct Case {
        const char* name;
        std::function<void(HeldService&)> arrange;
        bool probes;
        bool ready;
    };
    const Case cases[] = {
        {"nothing holds the display", [](HeldService&) {}, true, true},
        {"a session's reservation", [](HeldService& s) { s.reserve("session-1"); }, false, true},
        {"a stream profile's retirement under way", [](HeldService& s) { s.retirementPhase = "prepared"; }, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldService held;
        c.arrange(held);
        BridgeHarness h;
        BridgeNeighbours n = h.neighbours();
        bindNativeDisplayNeighbours(n, held.service);
        n.capabilities.readMachineSettings = [] { return Json(JsonObject{}); };
        std::atomic<int> probes{0};
        // The probe would start a display worker in the session; the test counts its starts.
        n.display.probeDisplayStatus = [&probes](std::uint32_t, const std::atomic<bool>&, const DisplayWorkerLauncher&,
                                                 NativeActivationRecord&) {
            ++probes;
            return DisplayProbe{readyState(), true, false};
        };
        BridgePlatform platform = h.platform();
        platform.changeCounters = [] { return HostChangeKey{1, 1}; };
        auto bridge = std::make_unique<ServiceBridge>(platform, std::move(n));
        bridge->scheduleDisplayStatusRefresh(h.activeSession.load(), true);
        ASSERT_TRUE(eventually([&] { return !bridge->displayRefreshRunning(); }, 20s));
        EXPECT_EQ(probes.load(), c.probes ? 1 : 0);
        if (!c.probes) {
            // The state a probe found before the hold, as the cache keeps it.
            const DisplayTicket ticket = bridge->displayCache().ticket(h.activeSession.load(), {1, 1});
            ASSERT_TRUE(bridge->displayCache().store(ticket, readyState(), 0, true, false));
        }
        const Json report = parseControlJson(bridge->capabilities());
        EXPECT_EQ(jsonMember(&report, "virtualDisplayReady"), Json(c.ready));
        if (!c.ready) {
            EXPECT_EQ(jsonMember(&report, "virtualMonitorControl"), Json(false));
        }
        bridge.reset();
        h.workers.joinAll();
    }
}

}  // namespace
}  // namespace host

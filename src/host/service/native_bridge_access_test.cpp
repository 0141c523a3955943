// The bridge's display neighbours as the service binds them to its native display service: the
// display guards hold off the status refresh and apply the held-profile rule of the capabilities
// (that the service's own bridges get every neighbour: service_bridge_wiring_test.cpp).
// Also in the Windows build: its service binds the same neighbours over its own readers.
#include "host/service/native_bridge_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::eventually;
using namespace std::chrono_literals;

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

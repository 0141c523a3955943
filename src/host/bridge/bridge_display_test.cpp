/*
 * Tests how the service bridge runs display work: background probes of the display state, the
 * host.display.configure and cancel requests, and the maintenance claim that must not overlap
 * them. The harness builds a bridge from fake neighbours, and the tests steer those fakes through
 * counters, hold switches and a clock they move by hand. A typical test arranges the harness,
 * calls make, sends a request or schedules a refresh, waits for the running flag to fall and then
 * reads the client's texts, the display cache or the counters. The fakes run on the bridge's
 * threads and share the harness's state, so the harness has to outlive the bridge.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/thread_start_testing.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::eventually;
using testing::FakeWorkerPlan;
using testing::FakeQemuConsole;
using testing::leaseQemuConsole;
using testing::SinkRecorder;
using namespace std::chrono_literals;

// Lower case matters here: the cancel test sends the same id in upper case and expects the running
// operation to ignore it.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Sent with configure and cancel requests alike; expectResult checks that the answer carries it
// back unchanged. The short "abc" in the invalid requests is its counterpart.
constexpr const char* kBridgeDisplayNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

// Serves both as the probe's default answer and as the state of a successful configuration. Tests
// compare it by value with the cache's snapshot, so a changed field here changes both sides
// together.
DisplayState someState() {
    DisplayState state;
    state.owned = 1;
    state.monitors.push_back({"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true});
    return state;
}

// An empty reason stands for "no code given". On a failure the bridge is then expected to answer
// with "worker_failed" instead.
HostDisplayOutcome outcomeOf(bool ok, const char* reason, DisplayState state, bool desktopAvailable) {
    HostDisplayOutcome outcome;
    outcome.ok = ok;
    outcome.reason = reason;
    outcome.state = std::move(state);
    outcome.desktopAvailable = desktopAvailable;
    return outcome;
}

// `extra` is pasted unquoted in front of the closing brace, so it must be empty or start with a
// comma. The default yields a request ending in ,"count":2}, and an empty string yields one
// without any count.
Json configure(const std::string& extra = ",\"count\":2", const std::string& id = kId) {
    return parseControlJson("{\"type\":\"host.display.configure\",\"operationId\":" + jsonQuote(id) +
                            ",\"nonce\":" + jsonQuote(kBridgeDisplayNonce) + extra + "}");
}

// Carries the same nonce as configure, so a cancel built here differs from the running request at
// most by its id.
Json cancel(const std::string& id = kId) {
    return parseControlJson("{\"type\":\"host.display.cancel\",\"operationId\":" + jsonQuote(id) +
                            ",\"nonce\":" + jsonQuote(kBridgeDisplayNonce) + "}");
}

// A bridge whose display side is played by the test: a probe and a display configuration that
// can be held until released or cancelled, switches for everything that keeps display work
// away, a steady clock and change counters that only the test moves.
struct DisplayHarness {
    BridgeHarness h;
    // Starts at 1000 s in nanoseconds, which leaves room for the test that sets the clock back by
    // 100 s without going below zero.
    std::atomic<std::int64_t> nowNs{1000000000000};
    std::atomic<std::uint64_t> sessionChanges{0};
    bool serviceCounters = false;  // the process's own change counters instead of sessionChanges
    std::atomic<int> wakes{0};
    std::atomic<int> logonMarks{0};
    std::atomic<bool> displayHeld{false}, catalogRunning{false}, gateOpen{true};
    // A QEMU console hand-off that the test leases before it asks.
    FakeQemuConsole qemu;
    SinkRecorder qemuReplies;
    bool withQemu = false;
    std::atomic<bool> settingsBroken{false};  // the capabilities report fails
    // Weak, so the harness does not keep the ticket alive itself: expired() turns true once the
    // bridge has dropped its last reference, which is how tests see that the gate was given back.
    std::weak_ptr<void> lastGateTicket;

    // Guards the probe fields below and `release`, which the probe thread and the test thread both
    // touch. It is not recursive, so nothing that already holds it may call hold, releaseHeld or
    // probeCount.
    std::mutex mutex;
    int probes = 0;
    std::vector<std::uint32_t> probedSessions;
    bool holdProbe = false;
    bool release = false;
    bool probeSawCancel = false;
    bool probeReturned = false;
    DisplayProbe probeResult{someState(), true, false};

    std::atomic<int> configures{0};
    // Read on the operation's thread without the lock, so set it before the request is sent.
    bool holdConfigure = false;
    // Called through the harness each time an operation reaches the display side, after any hold.
    // Replace it before sending the request, because the call comes from the operation's thread.
    std::function<HostDisplayOutcome(const PendingDisplayOperation&)> configureResult = [](const PendingDisplayOperation&) {
        return outcomeOf(true, "", someState(), true);
    };
    std::atomic<std::int32_t> configuredCount{0};
    std::atomic<std::uint32_t> configuredSession{0};

    // Waits (bounded) until released or `cancelled` answers true; true when cancelled.
    bool hold(const std::function<bool()>& cancelled) {
        // The limit keeps a cancellation that never arrives from hanging the test run: after 20 s
        // the hold ends by itself, and the return value then tells that nobody cancelled.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::unique_lock lock(mutex);
        // `cancelled` is called with the mutex held and so must not lock it; the callers here only
        // load an atomic flag.
        while (!release && !cancelled() && std::chrono::steady_clock::now() < deadline) {
            // The lock is let go during the sleep so that releaseHeld can set `release` and
            // probeCount can read while a probe is held.
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            lock.lock();
        }
        // Asked again instead of remembered, so a hold that was released and cancelled at nearly
        // the same time still reports the cancellation.
        return cancelled();
    }
    void releaseHeld() {
        std::lock_guard lock(mutex);
        // Nothing sets this back, so every later hold on the same harness returns at its first
        // check.
        release = true;
    }
    int probeCount() {
        std::lock_guard lock(mutex);
        return probes;
    }

    // Builds the bridge from the harness's platform and neighbours. The lambdas capture `this`, so
    // the harness must be declared before the bridge and destroyed after it. `withQemu` and
    // `serviceCounters` are read only here and have no effect when set later, while the atomic
    // switches are read at each call.
    std::unique_ptr<ServiceBridge> make(const std::function<void(BridgeNeighbours&)>& adjust = {}) {
        if (withQemu) h.qemu = &qemu;
        BridgePlatform p = h.platform();
        p.steadyNs = [this] { return nowNs.load(); };
        // The second counter, the one for display changes, stays at 0, so with this key only a
        // test's sessionChanges++ can make a cached entry look outdated.
        if (!serviceCounters) p.changeCounters = [this] { return HostChangeKey{sessionChanges.load(), 0}; };
        p.signalServiceWake = [this] { wakes++; };
        p.markLogonMilestone = [this] { logonMarks++; };
        BridgeNeighbours n = h.neighbours();
        n.capabilities.readMachineSettings = [this]() -> Json {
            // Thrown while a capabilities report is being built, so it strikes both the result of
            // an operation and a refusal, since each of them carries such a report.
            if (settingsBroken.load()) throw std::runtime_error("settings untrusted");
            return Json();
        };
        n.display.displayHeld = [this] { return displayHeld.load(); };
        n.display.catalogOperationRunning = [this] { return catalogRunning.load(); };
        n.display.catalogGateEnterExclusive = [this]() -> std::shared_ptr<void> {
            // A null ticket is how the gate says no; the bridge must then refuse the operation
            // rather than run it without the gate.
            if (!gateOpen.load()) return nullptr;
            auto ticket = std::make_shared<int>(1);
            lastGateTicket = ticket;
            return ticket;
        };
        n.display.probeDisplayStatus = [this](std::uint32_t session, const std::atomic<bool>& stop,
                                              const DisplayWorkerLauncher&, NativeActivationRecord&) {
            const std::function<bool()> cancelled = [&stop] { return stop.load(); };
            bool held = false;
            {
                // The lock is taken in separate short scopes because hold locks the same mutex;
                // keeping it across that call would deadlock the probe thread.
                std::lock_guard lock(mutex);
                probes++;
                probedSessions.push_back(session);
                held = holdProbe;
            }
            if (held) {
                const bool sawCancel = hold(cancelled);
                std::lock_guard lock(mutex);
                probeSawCancel = sawCancel;
            }
            std::lock_guard lock(mutex);
            probeReturned = true;
            return probeResult;
        };
        n.display.configureDisplays = [this](const PendingDisplayOperation& op, const DisplayWorkerLauncher&) {
            // Counted before the hold, so a test can wait for configures == 1 and know that the
            // operation has reached the display side and is still there.
            configures++;
            configuredCount = op.count;
            configuredSession = op.sessionId;
            // The answer of hold is dropped on purpose of the flow: configureResult runs even
            // after a cancellation and by default reports success. An "operation_cancelled" answer
            // therefore comes from the bridge's own decision, not from this fake.
            if (holdConfigure) hold([&op] { return op.cancelRequested.load(); });
            return configureResult(op);
        };
        // Runs after all the defaults are in place, so a test can replace any of them or add
        // neighbours the harness leaves alone.
        if (adjust) adjust(n);
        return std::make_unique<ServiceBridge>(p, std::move(n));
    }

    // Asks for a refresh and waits until none runs. It also returns when the bridge finds its
    // entry still fresh and starts nothing, so callers tell the two apart by probeCount.
    void refresh(ServiceBridge& bridge, std::uint32_t session = 7) {
        bridge.scheduleDisplayStatusRefresh(session, true);
        ASSERT_TRUE(eventually([&] { return !bridge.displayRefreshRunning(); }, 20s));
    }
};

// The one "host.display.result" the client got, parsed.
Json onlyResult(BridgeHarness& h) {
    const auto texts = h.client.texts();
    EXPECT_EQ(texts.size(), 1u);
    // The count check above does not end the function, so an empty list has to be caught before
    // back(). The null value then makes the caller's checks fail in a readable way.
    if (texts.empty()) return Json();
    return parseControlJson(texts.back());
}

// A null `reason` means the member must be null, not that it is left unchecked. The default count
// of 2 matches the default request of configure(), and a refused or failed operation is expected
// to repeat the count it was asked for.
void expectResult(const Json& result, bool ok, const char* reason, double count = 2) {
    EXPECT_EQ(jsonString(&jsonMember(&result, "type")), "host.display.result");
    EXPECT_EQ(jsonString(&jsonMember(&result, "operationId")), kId);
    EXPECT_EQ(jsonString(&jsonMember(&result, "nonce")), kBridgeDisplayNonce);
    EXPECT_EQ(jsonMember(&result, "ok"), Json(ok));
    EXPECT_EQ(jsonMember(&result, "count"), Json(count));
    if (reason) {
        EXPECT_EQ(jsonString(&jsonMember(&result, "reason")), reason);
    } else {
        EXPECT_TRUE(jsonMember(&result, "reason").isNull());
    }
    EXPECT_TRUE(jsonMember(&result, "capabilities").isObject());
}

// ---- display status refresh ----

TEST(DisplayStatusRefresh, ProbesInTheBackgroundAndStoresWhatItFound) {
    DisplayHarness d;
    auto bridge = d.make();
    d.refresh(*bridge);
    EXPECT_EQ(d.probeCount(), 1);
    // Read without the lock, which is fine once refresh has seen the probe's thread finish its
    // work.
    EXPECT_EQ(d.probedSessions, std::vector<std::uint32_t>{7});
    bool desktop = false, observed = false;
    EXPECT_EQ(bridge->displayCache().snapshot(7, true, &desktop, &observed), someState());
    EXPECT_TRUE(desktop);
    EXPECT_TRUE(observed);
}

// Injects a failure into a step that follows the probe. The exception has to stay inside the
// refresh thread, and the running flag must still fall, or no further refresh could start.
TEST(DisplayStatusRefresh, AStepAfterTheProbeThatThrowsEndsOnlyItsThread) {
    DisplayHarness d;
    int considered = 0;
    auto bridge = d.make([&](BridgeNeighbours& n) {
        n.display.catalogConsider = [&](std::uint32_t, bool) {
            ++considered;
            throw std::logic_error("injected");
        };
    });
    d.refresh(*bridge);
    EXPECT_EQ(considered, 1);
    EXPECT_FALSE(bridge->displayRefreshRunning()) << "the refresh is not left running";
    // The clock stands still between the two refreshes, so an entry stored before the throw would
    // still count as fresh and the second refresh would not probe.
    bridge->displayCache().invalidate();
    d.refresh(*bridge);
    EXPECT_EQ(d.probeCount(), 2) << "and the next one runs";
    EXPECT_TRUE(bridge->capabilitiesDirty()) << "a changed state is announced";
}

TEST(DisplayStatusRefresh, NothingProbesWhileOtherDisplayWorkHoldsTheDisplay) {
    struct Case {
        const char* name;
        std::function<void(DisplayHarness&, ServiceBridge&)> arrange;
        // `wanted` is handed to scheduleDisplayStatusRefresh and also decides the expected logon
        // mark: only the first row passes false and expects 0 marks.
        bool wanted = true;
        bool withQemu = false;
    } cases[] = {
        {"not wanted (locked session)", [](DisplayHarness&, ServiceBridge&) {}, false},
        {"maintenance runs", [](DisplayHarness&, ServiceBridge& b) { b.setMaintenanceRunning(true); }},
        {"virtual display held", [](DisplayHarness& d, ServiceBridge&) { d.displayHeld = true; }},
        {"catalog operation runs", [](DisplayHarness& d, ServiceBridge&) { d.catalogRunning = true; }},
        {"console hand-off holds the console",
         [](DisplayHarness& d, ServiceBridge& b) { ASSERT_TRUE(leaseQemuConsole(b, d.qemuReplies)); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayHarness d;
        d.withQemu = c.withQemu;
        auto bridge = d.make();
        c.arrange(d, *bridge);
        bridge->scheduleDisplayStatusRefresh(7, c.wanted);
        EXPECT_FALSE(bridge->displayRefreshRunning());
        // Destroying the bridge joins a probe that might have been started after all, so the count
        // read next is final and not merely early.
        bridge.reset();
        EXPECT_EQ(d.probeCount(), 0);
        // An unlocked session is the logon milestone even when no probe may run.
        EXPECT_EQ(d.logonMarks.load(), c.wanted ? 1 : 0);
    }
}

// The device clean-up asks the bridge whether the machine is free and, in the same step, takes it.
TEST(DisplayMaintenance, OnlyAnIdleBridgeIsClaimedAndAClaimHoldsOffTheNextOne) {
    // Each row brings the bridge into one state and tells whether it counts as idle. The argument
    // of maintenanceIdle separates asking (false) from asking and claiming in one step (true).
    struct Case {
        const char* name;
        std::function<void(DisplayHarness&, ServiceBridge&)> arrange;
        bool idle;
        bool withQemu = false;
    } cases[] = {
        {"idle", [](DisplayHarness&, ServiceBridge&) {}, true},
        {"maintenance runs", [](DisplayHarness&, ServiceBridge& b) { b.setMaintenanceRunning(true); }, false},
        {"a host display operation runs",
         [](DisplayHarness& d, ServiceBridge& b) {
             b.displayControl(configure(), d.h.client.sink());
             ASSERT_TRUE(eventually([&] { return d.configures.load() == 1; }, 20s));
         },
         false},
        {"a QEMU console hand-off holds the console",
         [](DisplayHarness& d, ServiceBridge& b) { ASSERT_TRUE(leaseQemuConsole(b, d.qemuReplies)); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayHarness d;
        d.withQemu = c.withQemu;
        // Set for every row but only felt by the one that starts an operation, which must still be
        // running when the bridge is asked.
        d.holdConfigure = true;
        auto bridge = d.make();
        c.arrange(d, *bridge);
        // The row where maintenance already runs starts with the flag set, so the check compares
        // with the earlier value instead of expecting false.
        const bool maintenanceBefore = bridge->maintenanceRunning();
        EXPECT_EQ(bridge->maintenanceIdle(false), c.idle);
        EXPECT_EQ(bridge->maintenanceRunning(), maintenanceBefore) << "asking alone takes nothing";
        EXPECT_EQ(bridge->maintenanceIdle(true), c.idle);
        if (c.idle) {
            EXPECT_TRUE(bridge->maintenanceRunning());
            // A successful claim also raises the changed flag, which this call takes.
            EXPECT_TRUE(bridge->takeDisplayMaintenanceChanged());
            EXPECT_FALSE(bridge->maintenanceIdle(true)) << "the claim holds off a second one";
        }
        // Lets a held operation finish normally before the bridge is destroyed at the end of the
        // pass.
        d.releaseHeld();
    }
}

// Refreshes twice with one event in between. The limit itself is already too old: at 4999 ms the
// entry is kept, at 5000 ms it is probed again. A clock that went back by 100 s gives a negative
// age, which counts as fresh.
TEST(DisplayStatusRefresh, AFreshEntryIsKeptForFiveSecondsUnlessSomethingChanged) {
    struct Case {
        const char* name;
        std::function<void(DisplayHarness&)> between;
        std::uint32_t session = 7;
        // The total over both refreshes: 1 means the second one was answered from the cache, 2
        // that it probed again.
        int probes;
    } cases[] = {
        {"one second later", [](DisplayHarness& d) { d.nowNs += 1000000000; }, 7, 1},
        {"4999 ms later", [](DisplayHarness& d) { d.nowNs += 4999000000; }, 7, 1},
        {"5000 ms later", [](DisplayHarness& d) { d.nowNs += 5000000000; }, 7, 2},
        {"a session change", [](DisplayHarness& d) { d.sessionChanges++; }, 7, 2},
        {"another session", [](DisplayHarness&) {}, 8, 2},
        {"the clock went back", [](DisplayHarness& d) { d.nowNs -= 100000000000; }, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayHarness d;
        auto bridge = d.make();
        d.refresh(*bridge);
        c.between(d);
        d.refresh(*bridge, c.session);
        EXPECT_EQ(d.probeCount(), c.probes);
    }
}

// Neither the clock nor a counter moves between the two refreshes, so the entry's age is zero and
// only stableConfirmed can be the reason for the second probe.
TEST(DisplayStatusRefresh, AnEntryThatMarkedTheDisplayStableIsProbedAgain) {
    DisplayHarness d;
    d.probeResult.stableConfirmed = true;
    auto bridge = d.make();
    d.refresh(*bridge);
    d.refresh(*bridge);
    EXPECT_EQ(d.probeCount(), 2);
}

TEST(DisplayStatusRefresh, ANativeDisplayStatePublicationIsADisplayChange) {
    // The state the probe saw was taken before the native display service published its first
    // state (here: the driver cannot be opened); that publication makes the entry stale at once.
    DisplayHarness d;
    // The bridge and the native service below are not connected to each other. The publication can
    // reach the bridge only through the process's own counters, which the harness's private
    // counter would hide.
    d.serviceCounters = true;
    auto bridge = d.make();
    d.refresh(*bridge);
    d.refresh(*bridge);
    // Sets the baseline: without it, the second probe further down could be put down to an entry
    // that was never fresh.
    ASSERT_EQ(d.probeCount(), 1) << "fresh while nothing changed";
    std::vector<std::string> published;
    NativeDisplayServiceAccess access;
    access.tick = [] { return std::uint64_t{100000}; };
    access.processId = 4212;
    access.readConfig = [] {
        return parseControlJson(
            R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\DISPLAY\0001"})");
    };
    access.openTransport = [](const std::string&) { return nullptr; };
    access.runtimeFile.read = [] { return std::optional<std::string>(); };
    access.runtimeFile.replace = [](const std::optional<std::string>&, const std::string&) { return true; };
    access.writeState = [&published](const std::string& text, bool) {
        published.push_back(text);
        return true;
    };
    access.steadyMs = [] { return std::int64_t{50000}; };
    NativeDisplayService native(access);
    // One tick is enough for the first publication, and the check after it makes sure that exactly
    // one state was written before the next refresh is judged.
    native.maintenanceTick();
    ASSERT_EQ(published.size(), 1u) << native.failureReason();
    d.refresh(*bridge);
    EXPECT_EQ(d.probeCount(), 2);
    // The new entry was stored under the counters as they stand after the publication, so the same
    // change must not cause a third probe.
    d.refresh(*bridge);
    EXPECT_EQ(d.probeCount(), 2) << "and fresh again after it";
}

// Drives the cache alone, with a clock of its own and no bridge. Both a ready display and its
// desktop are needed for the long limit: 59 999 ms is still fresh and 60 000 ms is not, while a
// row that lacks either one falls back to 5 s.
TEST(DisplayStatusRefresh, FreshnessLastsAMinuteForAReadyDisplayWithItsDesktop) {
    std::int64_t now = 1000000000000;
    DisplayStatusCache cache([&now] { return now; });
    // Readiness is the caller's judgement, passed to fresh() as a function; here it simply follows
    // the `owned` value that each row sets.
    auto ready = [](const DisplayState& state) { return state.owned != 0; };
    struct Case {
        const char* name;
        bool ready, desktop;
        std::int64_t ageMs;
        bool fresh;
    } cases[] = {
        {"ready with desktop, 59 999 ms", true, true, 59999, true},
        {"ready with desktop, 60 000 ms", true, true, 60000, false},
        {"ready without desktop, 5 s", true, false, 5000, false},
        {"ready without desktop, 4999 ms", true, false, 4999, true},
        {"not ready, 5 s", false, true, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayState state;
        state.owned = c.ready ? 1 : 0;
        // Comes before the ticket is taken, because an invalidation voids the answers of tickets
        // handed out earlier. It also clears what the previous row stored.
        cache.invalidate();
        ASSERT_TRUE(cache.store(cache.ticket(7, {3, 4}), state, now, c.desktop, false));
        // Milliseconds to nanoseconds: 4999 ms moves the clock by 4 999 000 000. The same amount
        // is taken off at the end of the pass, so each row stores at the same instant.
        now += c.ageMs * 1000000;
        EXPECT_EQ(cache.fresh(7, {3, 4}, ready), c.fresh);
        // The key differs only in its second counter, 5 instead of 4, so even a row whose age is
        // fine must turn stale.
        EXPECT_FALSE(cache.fresh(7, {3, 5}, ready)) << "a display change counts";
        now -= c.ageMs * 1000000;
    }
    cache.invalidate();
    // The id that stands for "no session", together with zero counters, must not be taken for a
    // match with an empty cache.
    EXPECT_FALSE(cache.fresh(0xFFFFFFFFu, {}, ready)) << "nothing observed is never fresh";
}

TEST(DisplayStatusRefresh, RunsOneProbeAtATime) {
    DisplayHarness d;
    d.holdProbe = true;
    auto bridge = d.make();
    bridge->scheduleDisplayStatusRefresh(7, true);
    ASSERT_TRUE(eventually([&] { return d.probeCount() == 1; }, 20s));
    // Asked while the first probe is held. The count of 1 at the end shows that the request for
    // session 8 is dropped and not queued until the first probe is done.
    bridge->scheduleDisplayStatusRefresh(8, true);
    d.releaseHeld();
    ASSERT_TRUE(eventually([&] { return !bridge->displayRefreshRunning(); }, 20s));
    EXPECT_EQ(d.probeCount(), 1);
}

TEST(DisplayStatusRefresh, AnInvalidationDuringTheProbeKeepsItsAnswerOut) {
    DisplayHarness d;
    d.holdProbe = true;
    auto bridge = d.make();
    bridge->scheduleDisplayStatusRefresh(7, true);
    ASSERT_TRUE(eventually([&] { return d.probeCount() == 1; }, 20s));
    // Nobody calls releaseHeld in this test: the invalidation itself has to set the probe's stop
    // flag, which ends the hold.
    bridge->invalidateDisplayState();
    ASSERT_TRUE(eventually([&] { return !bridge->displayRefreshRunning(); }, 20s));
    // Starts as true so that the check below proves snapshot wrote false, rather than finding a
    // value nobody touched.
    bool observed = true;
    bridge->displayCache().snapshot(7, true, nullptr, &observed);
    EXPECT_FALSE(observed);
    std::lock_guard lock(d.mutex);
    EXPECT_TRUE(d.probeSawCancel);
}

TEST(DisplayStatusRefresh, DestroyingTheBridgeCancelsAndJoinsTheProbe) {
    DisplayHarness d;
    d.holdProbe = true;
    auto bridge = d.make();
    bridge->scheduleDisplayStatusRefresh(7, true);
    ASSERT_TRUE(eventually([&] { return d.probeCount() == 1; }, 20s));
    const auto before = std::chrono::steady_clock::now();
    bridge.reset();
    // Half of the 20 s after which hold gives up by itself, so a bridge that merely waited for the
    // probe to run out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    std::lock_guard lock(d.mutex);
    EXPECT_TRUE(d.probeSawCancel);
    EXPECT_TRUE(d.probeReturned);
}

// Starting a native session has to end a running probe before it goes on, so that the two do not
// use the display at once. The bridge is put together by hand because its probe and readiness
// answers differ from those of make, and it uses the plain platform of the inner harness.
TEST(DisplayStatusRefresh, ANativeSessionStartEndsTheProbeFirst) {
    DisplayHarness n;
    auto native = [&n] {
        BridgeNeighbours neighbours = n.h.neighbours();
        neighbours.display.nativeDisplayModeEnabled = [] { return true; };
        neighbours.display.readNativeDisplayState = [] { return parseControlJson("{\"deviceInstanceId\":\"x\"}"); };
        // Never ready, so the start is turned down after the probe has ended and the client hears
        // "virtual_display_required"; no worker has to be played.
        neighbours.display.nativeDisplayStateReady = [](const Json&) { return false; };
        neighbours.display.probeDisplayStatus = [&n](std::uint32_t, const std::atomic<bool>& stop,
                                                     const DisplayWorkerLauncher&, NativeActivationRecord&) {
            const std::function<bool()> cancelled = [&stop] { return stop.load(); };
            {
                std::lock_guard lock(n.mutex);
                n.probes++;
            }
            // Held without a switch: only the stop flag or the time limit ends this probe.
            const bool sawCancel = n.hold(cancelled);
            std::lock_guard lock(n.mutex);
            n.probeSawCancel = sawCancel;
            n.probeReturned = true;
            return DisplayProbe{};
        };
        return std::make_unique<ServiceBridge>(n.h.platform(), std::move(neighbours));
    }();
    native->scheduleDisplayStatusRefresh(7, true);
    ASSERT_TRUE(eventually([&] { return n.probeCount() == 1; }, 20s));
    native->start(testing::sessionStart("s-native"), n.h.client.sink());
    {
        // Checked right after start returns and without waiting, since the order is the point of
        // the test: a probe that ended a little later would fail here.
        std::lock_guard lock(n.mutex);
        EXPECT_TRUE(n.probeReturned) << "start returns only after the probe ended";
        EXPECT_TRUE(n.probeSawCancel);
    }
    EXPECT_FALSE(native->displayRefreshRunning());
    EXPECT_TRUE(n.h.client.waitForText("virtual_display_required"));
}

// ---- host display operation ----

// A request without a valid correlation cannot be answered: it throws to the dispatcher. One
// whose count is not 1 or 2 is answered as invalid; neither starts an operation.
TEST(HostDisplayOperation, InvalidRequestsAreNotAnswered) {
    // The rows break one thing each: the count (too large, not whole, absent), the nonce, or the
    // id of a cancel.
    struct Case {
        const char* name;
        Json message;
    } cases[] = {
        {"count 3", configure(",\"count\":3")},
        {"count 1.5", configure(",\"count\":1.5")},
        {"missing count", configure("")},
        {"short nonce", parseControlJson("{\"type\":\"host.display.configure\",\"operationId\":" + jsonQuote(kId) +
                                         ",\"nonce\":\"abc\",\"count\":1}")},
        {"cancel with a bad id", cancel("not-an-id")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayHarness d;
        auto bridge = d.make();
        // Wrong counts throw out of displayControl just as a bad nonce or id does, so the client's
        // sink stays empty and the caller has to deal with the exception.
        EXPECT_THROW(bridge->displayControl(c.message, d.h.client.sink()), std::runtime_error);
        EXPECT_TRUE(d.h.client.texts().empty());
        EXPECT_FALSE(bridge->displayOperationActive());
        EXPECT_EQ(d.configures.load(), 0);
    }
}

TEST(HostDisplayOperation, RefusalsAreAnsweredAtOnce) {
    struct Case {
        const char* name;
        std::function<void(DisplayHarness&, ServiceBridge&)> arrange;
        bool withQemu = false;
    } cases[] = {
        {"maintenance runs", [](DisplayHarness&, ServiceBridge& b) { b.setMaintenanceRunning(true); }},
        {"console hand-off holds the console",
         [](DisplayHarness& d, ServiceBridge& b) { ASSERT_TRUE(leaseQemuConsole(b, d.qemuReplies)); }, true},
        {"the maintenance gate gives no ticket", [](DisplayHarness& d, ServiceBridge&) { d.gateOpen = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayHarness d;
        d.withQemu = c.withQemu;
        auto bridge = d.make();
        c.arrange(d, *bridge);
        bridge->displayControl(configure(), d.h.client.sink());
        // No wait stands before this check, so the refusal has to be sent on the caller's thread
        // before displayControl returns.
        expectResult(onlyResult(d.h), false, "display_control_unavailable");
        EXPECT_FALSE(bridge->displayOperationActive());
        EXPECT_EQ(d.configures.load(), 0);
    }
}

TEST(HostDisplayOperation, AnAcceptedOperationRunsOnItsThreadAndAnswersOnce) {
    DisplayHarness d;
    auto bridge = d.make();
    bridge->displayControl(configure(",\"count\":1"), d.h.client.sink());
    // The answer must already be out when the running flag falls, because the text is read next
    // without waiting. Other operation tests rely on the same order.
    ASSERT_TRUE(eventually([&] { return !bridge->displayOperationActive(); }, 20s));
    expectResult(onlyResult(d.h), true, nullptr, 1);
    EXPECT_EQ(d.configures.load(), 1);
    EXPECT_EQ(d.configuredCount.load(), 1);
    // The operation takes the harness's active session, 7 unless a test changes it; the request
    // itself names none.
    EXPECT_EQ(d.configuredSession.load(), 7u);
    bool desktop = false;
    EXPECT_EQ(bridge->displayCache().snapshot(7, true, &desktop), someState());
    EXPECT_TRUE(desktop);
    // The stored state is news for clients, so the capabilities are marked for sending and the
    // service loop is woken at least once.
    EXPECT_TRUE(bridge->capabilitiesDirty());
    EXPECT_GE(d.wakes.load(), 1);
    EXPECT_TRUE(d.lastGateTicket.expired()) << "the maintenance ticket is given back";
}

// An operation whose thread cannot start (no thread or memory left) is answered as one the host
// cannot take now, gives its gate ticket back and leaves no operation running: the next one runs.
TEST(HostDisplayOperation, AnOperationWhoseThreadCannotStartIsAnsweredAndTheNextRuns) {
    DisplayHarness d;
    auto bridge = d.make();
    {
        // Refuses a single start of the display operation's thread and only within this scope, so
        // the second request further down gets its thread. left() == 0 proves that the refusal was
        // really used up.
        testing::RefusedThreadStarts refused(ThreadRole::displayOperation, 1);
        bridge->displayControl(configure(",\"count\":1"), d.h.client.sink());
        EXPECT_EQ(refused.left(), 0u);
    }
    expectResult(onlyResult(d.h), false, "display_control_unavailable", 1);
    EXPECT_FALSE(bridge->displayOperationActive());
    EXPECT_TRUE(d.lastGateTicket.expired()) << "the maintenance ticket is given back";
    EXPECT_EQ(d.configures.load(), 0);

    bridge->displayControl(configure(",\"count\":1"), d.h.client.sink());
    ASSERT_TRUE(eventually([&] { return !bridge->displayOperationActive(); }, 20s));
    // Two answers have been collected by now, so onlyResult would fail; the last text belongs to
    // the second request.
    const auto texts = d.h.client.texts();
    ASSERT_EQ(texts.size(), 2u);
    expectResult(parseControlJson(texts.back()), true, nullptr, 1);
    EXPECT_EQ(d.configures.load(), 1);
}

// Maps what the display side does to the one answer the client gets. An exception and a failure
// without a code both become "worker_failed", while a code the display side gives is passed on as
// it is.
TEST(HostDisplayOperation, OutcomesOfTheDisplaySide) {
    struct Case {
        const char* name;
        std::function<void(DisplayHarness&)> arrange;
        bool ok;
        const char* reason;
        // 0 in the rows without a usable session: the request is accepted and answered, but the
        // session is checked before the display side is called.
        int configures;
    } cases[] = {
        {"the display side throws",
         [](DisplayHarness& d) {
             d.configureResult = [](const PendingDisplayOperation&) -> HostDisplayOutcome {
                 throw std::runtime_error("Display worker response unavailable");
             };
         },
         false, "worker_failed", 1},
        {"a failure code is kept",
         [](DisplayHarness& d) {
             d.configureResult = [](const PendingDisplayOperation&) {
                 return outcomeOf(false, "display_timeout", DisplayState{}, false);
             };
         },
         false, "display_timeout", 1},
        {"a failure without a code",
         [](DisplayHarness& d) {
             d.configureResult = [](const PendingDisplayOperation&) { return outcomeOf(false, "", DisplayState{}, false); };
         },
         false, "worker_failed", 1},
        {"the session is locked", [](DisplayHarness& d) { d.h.unlocked = false; }, false, "no_interactive_session", 0},
        {"no session", [](DisplayHarness& d) { d.h.activeSession = 0xFFFFFFFFu; }, false, "no_interactive_session", 0},
        {"a change counter that moved alone does not cancel (only an invalidation does)",
         [](DisplayHarness& d) {
             d.configureResult = [&d](const PendingDisplayOperation&) {
                 d.sessionChanges++;
                 return outcomeOf(true, "", someState(), true);
             };
         },
         true, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayHarness d;
        c.arrange(d);
        auto bridge = d.make();
        bridge->displayControl(configure(), d.h.client.sink());
        ASSERT_TRUE(eventually([&] { return !bridge->displayOperationActive(); }, 20s));
        expectResult(onlyResult(d.h), c.ok, c.reason);
        EXPECT_EQ(d.configures.load(), c.configures);
    }
}

// The display side succeeds here, yet the answer says ok false because its report cannot be built.
// The operation's thread has no caller to throw to, so a fixed capabilities object takes the
// report's place.
TEST(HostDisplayOperation, AFailingCapabilitiesReportGivesTheFixedObject) {
    DisplayHarness d;
    d.settingsBroken = true;
    auto bridge = d.make();
    bridge->displayControl(configure(), d.h.client.sink());
    ASSERT_TRUE(eventually([&] { return !bridge->displayOperationActive(); }, 20s));
    const auto texts = d.h.client.texts();
    ASSERT_EQ(texts.size(), 1u);
    // Compared as raw text, which also pins the order of the members. The object says
    // interactiveSession false although the harness's session is usable: its values are constants
    // and not readings.
    EXPECT_EQ(texts[0], "{\"type\":\"host.display.result\",\"operationId\":\"" + std::string(kId) +
                            "\",\"nonce\":\"" + kBridgeDisplayNonce +
                            "\",\"ok\":false,\"count\":2,\"reason\":\"worker_failed\",\"capabilities\":"
                            "{\"service\":true,\"interactiveSession\":false,\"streaming\":false,"
                            "\"rdpSupported\":false,\"rdpEnabled\":false,\"virtualDisplayReady\":false,"
                            "\"virtualMonitorControl\":false,\"monitors\":[]}}");
}

TEST(HostDisplayOperation, ARefusalWhoseReportFailsIsNotAnswered) {
    DisplayHarness d;
    d.settingsBroken = true;
    d.gateOpen = false;
    auto bridge = d.make();
    // A refusal is built on the caller's thread, so here the failing report can reach the caller
    // as an exception. The previous test has the same failure on the operation's thread, where it
    // turns into an answer.
    EXPECT_THROW(bridge->displayControl(configure(), d.h.client.sink()), std::runtime_error);
    EXPECT_TRUE(d.h.client.texts().empty());
}

TEST(HostDisplayOperation, AnInvalidationDuringTheOperationCancelsItsResult) {
    DisplayHarness d;
    // Declared empty first because configureResult needs a reference to the pointer that make
    // fills in later. It comes after the harness, so it is destroyed before it.
    std::unique_ptr<ServiceBridge> bridge;
    d.configureResult = [&bridge](const PendingDisplayOperation&) {
        // Runs on the operation's own thread, so the bridge must not hold a lock across the
        // display call that invalidateDisplayState needs.
        bridge->invalidateDisplayState();
        return outcomeOf(true, "", someState(), true);
    };
    bridge = d.make();
    bridge->displayControl(configure(), d.h.client.sink());
    ASSERT_TRUE(eventually([&] { return !bridge->displayOperationActive(); }, 20s));
    // The display side reported success, but the state it found is void by then: the client gets a
    // cancellation and the cache keeps nothing.
    expectResult(onlyResult(d.h), false, "operation_cancelled");
    bool observed = true;
    bridge->displayCache().snapshot(7, true, nullptr, &observed);
    EXPECT_FALSE(observed);
}

// The mode catalog raises its changed flag when an operation of its own ends; the service main
// loop takes it on a later pass and invalidates. A flag raised before the display operation began
// must not void that operation's result when the loop happens to take it meanwhile.
TEST(HostDisplayOperation, ACatalogChangeRaisedBeforeTheOperationDoesNotCancelIt) {
    for (const bool gateOpen : {true, false}) {
        SCOPED_TRACE(gateOpen ? "accepted" : "refused");
        DisplayHarness d;
        d.gateOpen = gateOpen;
        // Atomic because the test's thread and the operation's thread both exchange it, and
        // declared before the bridge that refers to it.
        std::atomic<bool> catalogChanged{true};
        std::unique_ptr<ServiceBridge> bridge;
        d.configureResult = [&](const PendingDisplayOperation&) {
            // Plays the main loop in the middle of the operation. If the bridge took the flag when
            // it accepted the request, the exchange yields false here and nothing is invalidated;
            // if it did not, the result would turn into "operation_cancelled".
            if (catalogChanged.exchange(false)) bridge->invalidateDisplayState();  // the main loop's pass
            return outcomeOf(true, "", someState(), true);
        };
        // The bridge's way to take the flag. exchange reads and clears in one step, so a change is
        // taken by either the bridge or the main loop, not by both.
        bridge = d.make([&](BridgeNeighbours& n) { n.display.catalogTakeChanged = [&] { return catalogChanged.exchange(false); }; });
        bridge->displayControl(configure(), d.h.client.sink());
        ASSERT_TRUE(eventually([&] { return !bridge->displayOperationActive(); }, 20s));
        if (gateOpen) {
            expectResult(onlyResult(d.h), true, nullptr);
        } else {
            expectResult(onlyResult(d.h), false, "display_control_unavailable");
            EXPECT_TRUE(catalogChanged.load()) << "a refused request leaves the catalog's change to the main loop";
        }
    }
}

TEST(HostDisplayOperation, OnlyTheMatchingCancelReachesTheRunningOperation) {
    DisplayHarness d;
    d.holdConfigure = true;
    auto bridge = d.make();
    bridge->displayControl(configure(), d.h.client.sink());
    ASSERT_TRUE(eventually([&] { return d.configures.load() == 1; }, 20s));
    // A second configure while one runs is dropped without an answer.
    bridge->displayControl(configure(",\"count\":1", "1f8fad5b-d9cb-469f-a165-70867728950e"), d.h.client.sink());
    bridge->displayControl(cancel("1f8fad5b-d9cb-469f-a165-70867728950e"), d.h.client.sink());
    bridge->displayControl(cancel("0F8FAD5B-D9CB-469F-A165-70867728950E"), d.h.client.sink());
    // Time for a wrongly accepted cancel to show: hold looks at the flag about every millisecond,
    // so 20 ms would be enough for the operation to end.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(bridge->displayOperationActive()) << "other ids, and case differences, leave it alone";
    bridge->displayControl(cancel(), d.h.client.sink());
    ASSERT_TRUE(eventually([&] { return !bridge->displayOperationActive(); }, 20s));
    expectResult(onlyResult(d.h), false, "operation_cancelled");
    // Still 1, so the second configure was not kept back to run after the first. The single text
    // checked above shows that it was not answered either.
    EXPECT_EQ(d.configures.load(), 1);
}

TEST(HostDisplayOperation, StopCancelsAndJoinsTheOperation) {
    DisplayHarness d;
    d.holdConfigure = true;
    auto bridge = d.make();
    bridge->displayControl(configure(), d.h.client.sink());
    ASSERT_TRUE(eventually([&] { return d.configures.load() == 1; }, 20s));
    const auto before = std::chrono::steady_clock::now();
    bridge->stop();
    // Below the 20 s limit of hold, so stop must have cancelled the operation and not just waited
    // for it. The answer has to be out before stop returns.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_FALSE(bridge->displayOperationActive());
    expectResult(onlyResult(d.h), false, "operation_cancelled");
}

TEST(HostDisplayOperation, DestroyingTheBridgeEndsARunningOperation) {
    DisplayHarness d;
    d.holdConfigure = true;
    auto bridge = d.make();
    bridge->displayControl(configure(), d.h.client.sink());
    ASSERT_TRUE(eventually([&] { return d.configures.load() == 1; }, 20s));
    bridge.reset();
    // The recorder belongs to the harness, so it can still be read after the bridge is gone; the
    // client gets its answer even when the bridge is destroyed without a call to stop.
    expectResult(onlyResult(d.h), false, "operation_cancelled");
}

TEST(HostDisplayOperation, SessionChangesCancelOnlyWhatConcernsTheOperation) {
    // Without a stream session every change invalidates the cached display state, which turns
    // the result into "operation_cancelled" anyway; the cancel flag decides whether the display
    // side is told to stop at once.
    struct Case {
        const char* name;
        // The second value of a change is the session it concerns, and 0xFFFFFFFF stands for all
        // of them. The last two rows name session 9, not the operation's 7, so there only the
        // arranged state can cause the cancellation.
        std::vector<SessionChange> changes;
        std::function<void(DisplayHarness&)> arrange;
        bool cancelled;
        const char* reason;
    } cases[] = {
        {"a change of another session", {{5, 9}}, [](DisplayHarness&) {}, false, "operation_cancelled"},
        {"a change of the operation's session", {{7, 7}}, [](DisplayHarness&) {}, true, "operation_cancelled"},
        {"a change for every session", {{1, 0xFFFFFFFFu}}, [](DisplayHarness&) {}, true, "operation_cancelled"},
        {"the console moved to another session", {{5, 9}}, [](DisplayHarness& d) { d.h.activeSession = 9; }, true,
         "operation_cancelled"},
        {"the session was locked", {{5, 9}}, [](DisplayHarness& d) { d.h.unlocked = false; }, true,
         "operation_cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayHarness d;
        d.holdConfigure = true;
        auto bridge = d.make();
        bridge->displayControl(configure(), d.h.client.sink());
        ASSERT_TRUE(eventually([&] { return d.configures.load() == 1; }, 20s));
        // Must come after the operation has started: a session locked earlier would be answered
        // with "no_interactive_session" before the display side is called.
        c.arrange(d);
        bridge->handleSessionChanges(c.changes);
        // Without the cancel flag the hold goes on, so the test has to release it. In the other
        // rows the flag ends it.
        if (!c.cancelled) {
            std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(bridge->displayOperationActive());
            d.releaseHeld();
        }
        ASSERT_TRUE(eventually([&] { return !bridge->displayOperationActive(); }, 20s));
        expectResult(onlyResult(d.h), false, c.reason);
    }
}

// ---- what else keeps the device clean-up away ----

// A worker that holds where the test says, answering as a cooperative worker once let go;
// `stopping` makes it ask for its own session's end first and hold after the bridge's stop.
FakeWorkerPlan heldWorker(std::atomic<bool>& go, std::atomic<bool>& held, bool stopping) {
    // Both flags are taken by reference and used on the worker's thread, so they must live until
    // that thread is joined.
    FakeWorkerPlan plan;
    plan.script = [&go, &held, stopping](testing::ScriptedWorkerEnd& w) {
        const auto wait = [&] {
            // `held` tells the test that the worker has arrived at its hold, and `go` lets it
            // continue. The wait is limited to 20 s, after which the script carries on regardless.
            held = true;
            eventually([&] { return go.load(); }, 20s);
        };
        // Without `stopping` the worker holds before it reads session.start, so for the bridge the
        // launch is still under way.
        if (!stopping) wait();
        const auto start = w.readUntil("session.start");
        if (!start) return;
        const Json message = parseControlJson(*start);
        const std::string id = jsonString(&jsonMember(&message, "sessionId"));
        // The release step of the launching row waits for this text, which shows that the worker
        // has its start message and is answering.
        w.sendText("{\"type\":\"stream.stats\",\"sessionId\":" + jsonQuote(id) + "}");
        if (stopping) {
            // Reporting its stream as unavailable makes the bridge send session.stop. The hold
            // comes after that message, so the worker is told to stop but is not gone.
            w.sendText("{\"type\":\"stream.unavailable\",\"sessionId\":" + jsonQuote(id) + ",\"reason\":\"encoder_failed\"}");
            if (!w.readUntil("session.stop")) return;
            wait();
        } else if (!w.readUntil("session.stop")) {
            return;
        }
        w.sendText("{\"type\":\"worker.session.stopped\",\"sessionId\":" + jsonQuote(id) +
                   ",\"profileRequired\":false,\"profileRestored\":false}");
        w.readText(5000);
    };
    return plan;
}

// Beyond the flags: a worker that may still be using the display keeps the bridge busy; a
// refused start and a lease nobody renewed do not.
TEST(DisplayMaintenance, OnlyWhatMayStillUseTheDisplayKeepsTheBridgeBusy) {
    struct Case {
        const char* name;
        bool withQemu = false;
        // Puts the hold in place; release ends it and waits until it has gone.
        std::function<void(DisplayHarness&, ServiceBridge&)> arrange;
        std::function<void(DisplayHarness&, ServiceBridge&)> release;
        // Whether the bridge may be claimed while the arrangement stands. True for the refused
        // start and the expired lease, where nothing is left that could use the display.
        bool idleWhileArranged = false;
    };
    // Shared by all rows and declared outside the loop, so they outlive every harness and its
    // workers; each pass sets them back first.
    std::atomic<bool> go{false}, held{false};
    const auto sessionGone = [](DisplayHarness&, ServiceBridge& b) {
        ASSERT_TRUE(eventually([&] { return !b.sessionActive(); }, 20s));
    };
    const Case cases[] = {
        {"a refused session start", false,
         [](DisplayHarness& d, ServiceBridge& b) {
             d.h.unlocked = false;
             b.start(testing::sessionStart("s1"), d.h.client.sink());
             ASSERT_TRUE(d.h.client.waitForText("no_interactive_session"));
         },
         [](DisplayHarness&, ServiceBridge&) {}, true},
        // Nothing renewed it, and the bridge's own look settles its end.
        {"a QEMU console lease past its deadline", true,
         [](DisplayHarness& d, ServiceBridge& b) {
             ASSERT_TRUE(leaseQemuConsole(b, d.qemuReplies));
             // 30 000 ms in nanoseconds, so 30 s on the test's clock, enough to pass the lease's
             // deadline. Moving the clock triggers nothing by itself, hence the check that
             // follows.
             d.nowNs += 30000 * 1000000LL;
             ASSERT_TRUE(b.consoleOperationActive()) << "nothing runs on a timer";
         },
         [](DisplayHarness&, ServiceBridge&) {}, true},
        {"a cancelled QEMU hand-off whose worker still runs", true,
         [](DisplayHarness& d, ServiceBridge& b) {
             d.qemu.holdWorker = true;
             // Keeps the fake worker running after the cancel. The client already has its
             // cancellation then, yet the bridge must stay busy until the worker has ended.
             d.qemu.holdPastStop = true;
             b.qemuConsole(testing::qemuConsolePrepare(), d.qemuReplies.sink());
             ASSERT_TRUE(eventually([&] { return d.qemu.prepareReached.load(); }, 20s));
             b.qemuConsole(testing::qemuConsoleMessage("cancel"), d.qemuReplies.sink());
             ASSERT_TRUE(d.qemuReplies.waitForText("qemu_console_cancelled"));
         },
         [](DisplayHarness& d, ServiceBridge& b) {
             d.qemu.holdWorker = false;
             // The harness's clock counts nanoseconds and the poll takes milliseconds, hence the
             // division. It is repeated because the worker needs a moment to end after its hold is
             // lifted.
             ASSERT_TRUE(eventually([&] { return b.pollQemuConsoleLease(d.nowNs.load() / 1000000); }, 20s));
         }},
        {"a session thread is launching its worker", false,
         [&](DisplayHarness& d, ServiceBridge& b) {
             // The plan has to be in place before start, which launches the worker that follows
             // it.
             d.h.workers.setPlan(heldWorker(go, held, false));
             b.start(testing::sessionStart("s1"), d.h.client.sink());
             ASSERT_TRUE(eventually([&] { return held.load(); }, 20s));
         },
         [&](DisplayHarness& d, ServiceBridge& b) {
             go = true;
             // Waits until the worker is past its hold and has read its start message before the
             // session is stopped; an earlier stop would test a different path.
             ASSERT_TRUE(d.h.client.waitForText("stream.stats"));
             b.stopSession("s1");
             sessionGone(d, b);
         }},
        // The worker asked for its end and was told to stop, but has not gone yet.
        {"a session's worker is stopping", false,
         [&](DisplayHarness& d, ServiceBridge& b) {
             d.h.workers.setPlan(heldWorker(go, held, true));
             b.start(testing::sessionStart("s1"), d.h.client.sink());
             ASSERT_TRUE(eventually([&] { return held.load(); }, 20s));
             // The stream is over but the session is not, so a bridge that looked only at
             // streaming would wrongly count as idle here.
             ASSERT_FALSE(b.streamingActive());
             ASSERT_TRUE(b.sessionActive());
         },
         [&](DisplayHarness& d, ServiceBridge& b) {
             go = true;
             sessionGone(d, b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        go = false;
        held = false;
        DisplayHarness d;
        d.withQemu = c.withQemu;
        auto bridge = d.make();
        c.arrange(d, *bridge);
        EXPECT_EQ(bridge->maintenanceIdle(false), c.idleWhileArranged);
        c.release(d, *bridge);
        EXPECT_TRUE(bridge->maintenanceIdle(false)) << "once it has gone";
        // The bridge goes first and the worker threads are joined after it. Only then may the next
        // pass reset `go` and `held`, which the scripts still refer to while they run.
        bridge.reset();
        d.h.workers.joinAll();
    }
}

}  // namespace
}  // namespace host

/*
 * Runs a ServiceBridge through its recovery passes on a faked platform, with a scripted worker at
 * the other end of the pipe, and reads the verdicts from the shared recovery trace. The fixture's
 * fields are the machine's state: the lambdas given to the bridge read them at call time, so a
 * test can change process states, the clock or the reservation between passes. Hooks and access
 * objects are moved into the bridge and must be ready before it is built, while the worker's plan
 * must be set before the pass that launches it. A pass either names a blocker or starts a run in
 * the background, which the helpers wait out before anything is asserted. Journals on disk lead to
 * a retirement or an expired-console restore; a stored binding leads to the worker-profile
 * recovery, which is started by its own call.
 */
#include "host/bridge/bridge_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "display/journals/stream_profile/launch_receipt.h"
#include "display/recovery/recovery_testing.h"
#include "display/recovery/expired/expired_messages.h"
#include "display/recovery/recovery_trace.h"
#include "display/topology/ccd/ccd_testing.h"
#include "foundation/text/text.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/session/worker_profile_recovery.h"

namespace host {
namespace {

using State = NativeStreamProcessState;

// Serves as the current process id, the service manager's answer and the service's own identity.
// reservedProfileDisplay writes the same number in digits as servicePid, so the two change
// together.
constexpr std::uint32_t kBridgeRecoveryServicePid = 4242;
// A made-up process handle. processIdentity turns its value into the process id, so the recovery
// worker is identified as {20816, 222}.
constexpr ProcessValue kWorkerProcess = 0x5150;
// The tick at which the observation was captured. The other ticks are offsets from it: the
// recovery's clock reads 50100, the session's scope 50200 and the worker's scope 50201. One reply
// case also searches the JSON for the literal 50000.
constexpr std::uint64_t kTaken = 50000;
// Both the observation and consoleLogon use this value for session 7, which lets the retirement's
// scope check find the observed logon still on the console.
const std::string kNewLogon(64, 'd');
// A session's profile left to the worker-profile recovery, in the harness's console session 7.
const NativeStreamProfileRecoveryBinding kProfileBinding{"stream-1", std::string(64, 'a'), "ROOT\\DISPLAY\\0001", 7, 3};

// The answer the fake worker gives about the console. Session and logon must agree with what the
// faked platform reports for session 7, while the tick is older and the foreign list is filled
// here but empty there; the scope check is expected to pass all the same.
NativeStreamRetirementObservation newLogonObservation() {
    NativeStreamRetirementObservation o;
    o.scope.session = 7;
    o.scope.logon = kNewLogon;
    o.scope.tick = kTaken;
    o.scope.foreign = {testing::consoleForeignEntry()};
    o.console = testing::qemuConsoleBinding();
    o.topology = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).data;
    return o;
}

// The trace is not owned by the fixture: a slot keeps its last text until a pass writes it again
// or SetUp clears it. An unchanged slot can therefore mean that a pass decided nothing.
std::string slot(std::size_t which) { return nativeRecoveryTrace().slotText(which); }

// A console machine after a crash: the profile's journals in a private folder, its service and
// worker gone, a new logon on the unlocked console, and a fake worker for the recovery.
class BridgeRecoveryTest : public testing::PrivateFolderTest {
public:
    // Tests with a table of cases call TearDown and SetUp again for each case, so this must work
    // repeatedly. It does not put back everything: the clock, the completions, the recorded
    // requests, the hooks and the harness's counters carry over, which is why such tests take a
    // baseline or compare the last entry.
    void SetUp() override {
        PrivateFolderTest::SetUp();
        nativeRecoveryTrace().clear();
        reserved = false;
        harness.unlocked = true;
        serviceState = State::gone;
        workerState = State::gone;
        launchText = nativeStreamLaunchJson(testing::launchReceipt());
        // The profile is built with the hash of the launch text, which ties the two journals
        // together. Changing launchText later without rebuilding the profile would leave a pair
        // that no longer matches.
        profile = testing::preparedProfile(sha256Hex(launchText));
    }
    // The order matters. The bridge goes first because its lambdas reach into this fixture, then
    // the workers are joined because their scripts use the profile and the folder, and the
    // folder's own teardown comes last. With no bridge built yet the reset does nothing, so a
    // table test may call this before its first case.
    void TearDown() override {
        bridge.reset();
        harness.workers.joinAll();
        PrivateFolderTest::TearDown();
    }

    void putJournals() {
        put("native-stream-profile.json", nativeStreamProfileJson(profile));
        put("native-stream-launch.json", launchText);
    }

    // The access for the retirement route, with state taken from the fixture through this. The
    // expired-console callbacks stay unset here; ExpiredRecoveryTest::fill adds them before the
    // bridge is built.
    ProfileRecoveryAccess recoveryAccess() {
        ProfileRecoveryAccess a;
        a.files.privateFolder = privateFolder();
        a.files.trusted = testing::kTrustAll;
        a.files.self = [] { return NativeStreamProcessIdentity{kBridgeRecoveryServicePid, 111}; };
        // Knows nothing about any process, so the cases about the launch's service and worker are
        // steered through observe below, not through this probe.
        a.files.probe = [](const NativeStreamProcessIdentity&) { return State::unknown; };
        a.displayV2 = [] { return false; };
        a.quiescent = [](const NativeStreamProfileRecord&) { return true; };
        // Stands in for the retirement and records what the run hands over: the worker's identity,
        // the observed logon, and what the supplied scope check and probe say at that moment. The
        // tests look at these records once the run is over.
        a.retire = [this](const NativeStreamProfileRecord&, const NativeStreamProcessIdentity& worker,
                          const NativeStreamRetirementObservation& observation, const NativeProcessProbe& probe,
                          const NativeScopeCheck& scopeCheck) {
            retiredBy = worker;
            observedLogon = observation.scope.logon;
            retireSawScope = scopeCheck(observation.scope);
            recoveryWorkerRunning = probe(worker) == State::running;
            if (retireAccepts) {
                // As a retirement does: the live journals go, the display stays reserved.
                std::filesystem::remove(folder / "native-stream-profile.json");
                std::filesystem::remove(folder / "native-stream-launch.json");
                // From here the run owes a completion: without a successful call of complete the
                // display would stay reserved, as it does when the worker outlives the run.
                reserved = true;
            }
            return retireAccepts.load();
        };
        // Counts refused calls too. While the worker has not exited it returns false and leaves
        // the reservation standing, so the bridge has to come back later; a second count is the
        // proof that it did.
        a.complete = [this](const NativeStreamProfileRecord&, bool workerExited) {
            ++completions;
            if (!workerExited) return false;
            reserved = false;
            return true;
        };
        // 100 ticks after the capture, well inside the 3000 that the reply test at the end
        // accepts.
        a.tick = [] { return kTaken + 100; };
        // Process id 100 answers from serviceState and any other id from workerState. The launch
        // receipt has to name 100 as its service, or serviceState would have no effect.
        a.observe = [this](const NativeStreamProcessIdentity& p) {
            NativeStreamProcessObservation o;
            o.state = p.processId == 100 ? serviceState.load() : workerState.load();
            return o;
        };
        // The handles are invented numbers, so there is nothing to close. Closing a retained
        // worker is counted by harness.closedProcesses instead.
        a.closeHandle = [](std::uintptr_t) {};
        return a;
    }

    void make() { makeWith(recoveryAccess()); }
    // Builds the bridge from the harness's defaults plus a service identity that agrees with
    // itself. Platform and neighbours are moved in at the end, so afterwards a test can influence
    // the bridge only through state that the lambdas read, such as reserved or steadyMs.
    void makeWith(ProfileRecoveryAccess recovery) {
        BridgePlatform platform = harness.platform();
        // The bridge's clock moves only when a test moves steadyMs. The starting 1000000 ms is
        // reported as 1000000000000 ns.
        platform.steadyNs = [this] { return steadyMs.load() * 1000000; };
        LaunchIdentityAccess& id = platform.launchIdentity;
        id.currentProcessId = [] { return kBridgeRecoveryServicePid; };
        // A non-null pointer is enough to stand for an open handle; none of these lambdas reads
        // the number behind it.
        id.serviceControl.openManager = [](std::uint32_t, std::uint32_t&) -> ScHandle { return std::make_shared<int>(1); };
        id.serviceControl.openService = [](const ScHandle&, const std::u16string&, std::uint32_t,
                                           std::uint32_t&) -> ScHandle { return std::make_shared<int>(2); };
        // Names the same process id as currentProcessId and selfIdentity, and a running state, so
        // the three sources agree on which process is the service.
        id.serviceControl.queryStatus = [](const ScHandle&, ServiceStatusProcess& status, std::uint32_t&) {
            status.processId = kBridgeRecoveryServicePid;
            status.currentState = kServiceRunning;
            return true;
        };
        // The executable lies under the directory that programFilesDirectory returns below. The
        // path contains a space, hence the quotes that separate it from the argument; changing one
        // of the two paths means changing the other.
        id.serviceExecutable.queryConfig = [](const ScHandle&) {
            return std::optional<ServiceConfig>(
                ServiceConfig{16, u"LocalSystem", u"\"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe\" --service"});
        };
        id.serviceExecutable.programFilesDirectory = [] { return std::u16string(u"C:\\Program Files"); };
        id.serviceExecutable.isTrustedSystemPath = [](const std::u16string&) { return true; };
        id.runsAsLocalSystem = [] { return true; };
        id.selfImageMatches = [](const std::u16string&) { return true; };
        // Matches the recovery worker's handle alone. A plan that used another process value would
        // not pass this image check.
        id.processImageMatches = [](std::uintptr_t process, const std::u16string&) { return process == kWorkerProcess; };
        id.selfIdentity = [] { return NativeStreamProcessIdentity{kBridgeRecoveryServicePid, 111}; };
        // Derives the id from the handle and gives a fixed 222 as the second part, against 111 for
        // the service, so the two identities cannot be mixed up in an assertion.
        id.processIdentity = [](std::uintptr_t process) {
            return NativeStreamProcessIdentity{static_cast<std::uint32_t>(process), 222};
        };
        // Read now, so later than the observation's capture.
        id.recoveryScopeForSession = [this](std::uint32_t session) {
            return NativeRecoveryScope{session, consoleLogon(session), kTaken + 200, {}};
        };
        // One tick later than the session's scope above, so the readings never run backwards, and
        // with the same logon for the same session, which makes the worker belong to the console
        // being recovered.
        id.processScope = [this](std::uintptr_t, std::uint32_t session) {
            return std::optional<NativeRecoveryScope>(NativeRecoveryScope{session, consoleLogon(session), kTaken + 201, {}});
        };
        // Concerns the recovery's own worker, not the crashed launch's. The probe passed to retire
        // gets its answer from here, and false ends the run before a request is sent.
        id.processRunning = [this](std::uintptr_t) { return recoveryWorkerAlive.load(); };

        BridgeNeighbours n = harness.neighbours();
        n.display.hasNativeDisplayService = true;
        n.display.nativeDisplayModeEnabled = [] { return true; };
        n.display.reservationHeld = [this] { return reserved.load(); };
        n.recovery = std::move(recovery);
        // The hooks run after all defaults are in place, so whatever they assign wins. They must
        // be set before make and stay set across SetUp.
        if (moreNeighbours) moreNeighbours(n);
        if (morePlatform) morePlatform(platform);
        bridge = std::make_unique<ServiceBridge>(std::move(platform), std::move(n));
    }

    // Session 2 is still the profile's own logon; any other session is a new one.
    std::string consoleLogon(std::uint32_t session) const { return session == 2 ? profile.scope.logon : kNewLogon; }

    // The fake worker reads the observe request and answers with the observation, or not at all.
    void workerAnswers(bool answer, bool exitsAtReap = true, ProcessValue retained = 0) {
        testing::FakeWorkerPlan plan;
        plan.process = kWorkerProcess;
        // A worker that is still there at the reap, together with a non-zero retained handle,
        // models one that outlives its teardown. The bridge then holds on to the handle and asks
        // about it on later passes, until harness.processEnded is set.
        plan.exitedAtReap = exitsAtReap;
        plan.retained = retained;
        plan.script = [this, answer](testing::ScriptedWorkerEnd& worker) {
            const auto request = worker.readText();
            // No text means that the run ended without asking anything. Returning here keeps
            // requests empty, which is how a test sees that nothing was sent.
            if (!request) return;
            {
                // The script runs on the worker's thread, away from the test's own.
                std::lock_guard lock(requestMutex);
                requests.push_back(*request);
            }
            if (!answer) return;
            const Json message = parseControlJson(*request);
            // The nonce is taken from the request because the service refuses a reply that carries
            // another one.
            worker.sendText(retirementObservedJson(profile, newLogonObservation(),
                                                   jsonString(&jsonMember(&message, "nonce")), false));
            worker.readText(2000);  // until the service closes the pipe
        };
        harness.workers.setPlan(std::move(plan));
    }

    // The native display service holding the display for the profile of kProfileBinding; each
    // lease release is counted.
    void reservedProfileDisplay(BridgeNeighbours& n, std::atomic<int>& releases) {
        // Device id and generation 3 repeat those of kProfileBinding. In the raw string the
        // doubled backslashes are JSON escapes, so after parsing the id equals the binding's,
        // whose doubled backslashes are C++ escapes.
        const std::string state =
            std::string(R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001",)") +
            R"("servicePid":4242,"generation":3,"leaseActive":true,"activationVerified":true,"configurationPending":false,)" +
            R"("recoveryRequired":false,"targets":[{"id":"0","width":1920,"height":1080,"adapterLow":8192,"adapterHigh":0,"target":0}]})";
        n.display.stateJson = [state] { return state; };
        n.display.readNativeDisplayState = [state] { return parseControlJson(state); };
        n.display.renewReservation = [] { return true; };
        n.display.readStreamProfile = [] { return std::optional<std::string>(); };
        // Clears the same flag that reservationHeld reads, so the next decision sees the display
        // free. The counter is held by reference and has to outlive any release the bridge may
        // still make.
        n.display.releaseLease = [this, &releases](const std::string& sessionId) {
            EXPECT_EQ(sessionId, "stream-1");
            ++releases;
            reserved = false;
            return true;
        };
    }

    // One pass, then waits for the run it may have started.
    void pass() {
        // Within the interval this call decides nothing and starts nothing, so pass can also be
        // used just to wait for a run already under way.
        bridge->considerProfileRecovery();
        // Waits at most 2000 times 5 ms, about ten seconds, so a hung run becomes a failure
        // instead of a stuck test.
        for (int i = 0; i < 2000 && bridge->profileRecoveryRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A failed ASSERT returns from this helper alone; the calling test carries on with its
        // next line.
        ASSERT_FALSE(bridge->profileRecoveryRunning());
    }
    // Moves the clock by exactly one interval, for example from 1000000 to 1005000 ms, which is
    // enough for a full pass to be due.
    void passLater() {
        steadyMs += kProfileRecoveryIntervalMs;
        pass();
    }

    testing::BridgeHarness harness;
    std::function<void(BridgeNeighbours&)> moreNeighbours;
    std::function<void(BridgePlatform&)> morePlatform;
    // Reset in TearDown and not left to the destructor: the atomics declared below would be
    // destroyed before it, while its lambdas still refer to them.
    std::unique_ptr<ServiceBridge> bridge;
    std::string launchText;
    NativeStreamProfileRecord profile;
    // Atomic, like the other state below, because the bridge's threads read it while the test
    // writes it.
    std::atomic<std::int64_t> steadyMs{1000000};
    std::atomic<State> serviceState{State::gone};
    std::atomic<State> workerState{State::gone};
    std::atomic<bool> retireAccepts{true};
    std::atomic<bool> reserved{false};
    // Whether the worker launched by the recovery still runs; workerState above is about the
    // worker from before the crash.
    std::atomic<bool> recoveryWorkerAlive{true};
    std::atomic<int> completions{0};
    // This and the next three fields are plain because retire writes them during the run and the
    // tests read them after pass has seen the run end.
    NativeStreamProcessIdentity retiredBy;
    std::string observedLogon;
    bool retireSawScope = false;
    bool recoveryWorkerRunning = false;
    std::mutex requestMutex;
    std::vector<std::string> requests;
};

// Each case builds a fresh machine with one obstacle. A blocker has to stop the pass before a
// worker is launched or an attempt is counted, since otherwise an obstacle that lasts would use up
// the three attempts.
TEST_F(BridgeRecoveryTest, TheDecisionNamesWhatStopsIt) {
    struct Case {
        const char* name;
        std::function<void(BridgeRecoveryTest&)> change;
        const char* blocker;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"no journals", [](auto&) {}, "none"},
             {"a launch without its profile", [](auto& t) { t.put("native-stream-launch.json", t.launchText); },
              "profile_missing"},
             {"a profile without its launch",
              [](auto& t) { t.put("native-stream-profile.json", nativeStreamProfileJson(t.profile)); }, "launch_missing"},
             {"an unreadable profile",
              [](auto& t) {
                  t.putJournals();
                  // Overwrites the profile that putJournals has just written and leaves the launch
                  // intact, so the pass finds both records but cannot read one of them.
                  t.put("native-stream-profile.json", "{");
              },
              "records_invalid"},
             {"the display reserved",
              [](auto& t) {
                  t.putJournals();
                  t.reserved = true;
              },
              "reservation_held"},
             {"the console locked",
              [](auto& t) {
                  t.putJournals();
                  t.harness.unlocked = false;
              },
              "console_session_required"},
             {"the launch's service alive",
              [](auto& t) {
                  t.putJournals();
                  // Both processes run, yet the service is the one reported: it is judged ahead of
                  // the worker.
                  t.serviceState = State::running;
                  t.workerState = State::running;
              },
              "original_service_alive"},
             {"the launch's worker unknown",
              [](auto& t) {
                  t.putJournals();
                  // The service is gone here, so the verdict comes from the worker alone. Unknown
                  // counts as alive, because a process that cannot be ruled out might still be
                  // using the display.
                  t.workerState = State::unknown;
              },
              "original_worker_alive"},
         }) {
        SCOPED_TRACE(c.name);
        // GoogleTest has already called SetUp once, so each case first tears that state down. The
        // last case leaves one SetUp open for the framework's own TearDown.
        TearDown();
        SetUp();
        c.change(*this);
        make();
        pass();
        EXPECT_EQ(slot(kRecoveryBlocker), c.blocker);
        EXPECT_EQ(harness.workers.launches(), 0);
        EXPECT_EQ(nativeRecoveryTrace().counters().attempts, 0u);
    }
}

// The marker's phase decides whether finishRetired is called. The count stays 0 without a marker
// and with a prepared one, becomes 1 with a retired one, and stays 1 on the next pass because the
// display is then reserved.
TEST_F(BridgeRecoveryTest, AFullPassFinishesWhatARetiredMarkersRunLeftUndone) {
    ProfileRecoveryAccess access = recoveryAccess();
    int finished = 0;
    // Has to be added before makeWith, which moves the access into the bridge.
    access.finishRetired = [&finished] { ++finished; };
    makeWith(std::move(access));
    pass();
    EXPECT_EQ(finished, 0) << "no marker";

    NativeStreamRetirementRecord marker = testing::retiredRecord();
    marker.phase = "prepared";
    put("native-stream-retirement.json", nativeStreamRetirementJson(marker));
    passLater();
    EXPECT_EQ(finished, 0) << "a prepared marker is a retirement still to run";

    marker.phase = "retired";
    put("native-stream-retirement.json", nativeStreamRetirementJson(marker));
    // The later pass is needed for the rewritten marker to be read at all; at an unchanged clock
    // the pass would be skipped.
    passLater();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(slot(kRecoveryBlocker), "none");
    EXPECT_EQ(harness.workers.launches(), 0);
    reserved = true;
    passLater();
    EXPECT_EQ(finished, 1) << "a reservation's run completes its own retirement";
}

// With an interval of 5000 ms the first pass runs at 1000000 and the one at 1004999 is skipped.
// The attempts follow at 1005000, 1010000 and 1015000, and the pass after them finds the budget
// spent.
TEST_F(BridgeRecoveryTest, AFullPassRunsOncePerIntervalAndEachKeyGetsThreeAttempts) {
    make();
    pass();
    EXPECT_EQ(slot(kRecoveryBlocker), "none");
    putJournals();
    // One millisecond short of the interval. The journals are already there, so a pass that did
    // read them would change the blocker from none.
    steadyMs += kProfileRecoveryIntervalMs - 1;
    pass();
    EXPECT_EQ(slot(kRecoveryBlocker), "none") << "within 5000 ms nothing is read";

    workerAnswers(false);
    for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        // Completes the interval. The 4999 at the end of the loop body and this 1 put successive
        // attempts exactly 5000 ms apart.
        steadyMs += 1;
        pass();
        EXPECT_EQ(slot(kRecoveryBlocker), "started");
        EXPECT_EQ(slot(kRecoveryPath), "retirement");
        EXPECT_EQ(slot(kRecoveryWorker), "observe_failed") << "the worker never answered";
        EXPECT_EQ(nativeRecoveryTrace().counters().attempts, attempt);
        steadyMs += kProfileRecoveryIntervalMs - 1;
    }
    passLater();
    EXPECT_EQ(slot(kRecoveryBlocker), "retry_budget_exhausted");
    EXPECT_EQ(nativeRecoveryTrace().counters().attempts, 3u);
    EXPECT_TRUE(nativeRecoveryTrace().counters().budgetExhausted);
    // Still three: the exhausted pass launched no worker.
    EXPECT_EQ(harness.workers.launches(), 3);
}

TEST_F(BridgeRecoveryTest, AUserAtTheConsoleGivesAnExhaustedRecoveryItsAttemptsAgain) {
    make();
    putJournals();
    workerAnswers(false);
    // Three silent workers use up the attempts; the pass after the loop is the first to be
    // refused.
    for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) passLater();
    passLater();
    ASSERT_EQ(slot(kRecoveryBlocker), "retry_budget_exhausted");
    struct Case {
        const char* name;
        SessionChange change;
        const char* blocker;
    };
    // The first number is the Windows session-change event, 7 for a lock and 8 for an unlock, and
    // the second is the console session. The lock comes first so that it meets a spent budget;
    // after the unlock there would be attempts left again.
    const Case cases[] = {
        {"a lock changes nothing", {7, 7}, "retry_budget_exhausted"},
        {"an unlock", {8, 7}, "started"},
    };
    int launches = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the event is delivered, harness.unlocked stays true throughout. So it is the notice
        // of the unlock that renews the attempts, not a change in what the console reports.
        bridge->handleSessionChanges({c.change});
        passLater();
        EXPECT_EQ(slot(kRecoveryBlocker), c.blocker);
        if (std::string(c.blocker) == "started") ++launches;
        EXPECT_EQ(harness.workers.launches(), launches);
    }
}

// The whole retirement route in one pass: the worker is launched and identified, asked for an
// observation, the retirement runs on its answer, and complete gives the display back once the
// worker has exited.
TEST_F(BridgeRecoveryTest, ARestartRecoveryObservesRetiresAndCompletes) {
    putJournals();
    make();
    workerAnswers(true);
    pass();
    EXPECT_EQ(slot(kRecoveryWorker), "succeeded");
    EXPECT_EQ(retiredBy, (NativeStreamProcessIdentity{static_cast<std::uint32_t>(kWorkerProcess), 222}));
    EXPECT_EQ(observedLogon, kNewLogon);
    EXPECT_TRUE(retireSawScope) << "the retirement's scope check is the run's authority";
    EXPECT_TRUE(recoveryWorkerRunning) << "answered from the recovery worker's handle";
    ASSERT_EQ(requests.size(), 1u);
    const Json request = parseControlJson(requests[0]);
    // Six members on this route; the restore route's request also carries expiredConsoleSha256.
    EXPECT_EQ(std::get<JsonObject>(request).size(), 6u) << requests[0];
    // The service picks the nonce, so the test takes it from the request and rebuilds the entire
    // expected text around it.
    EXPECT_EQ(requests[0], retireObserveRequestText(profile, jsonString(&jsonMember(&request, "nonce")), ""));
    // retire had set the flag, so false here shows that complete ran and was told that the worker
    // had exited.
    EXPECT_FALSE(reserved.load());
    EXPECT_EQ(harness.workers.graces(), (std::vector<std::optional<std::int64_t>>{kShortLivedWorkerGraceMs}))
        << "the recovery worker's teardown gives it the plain grace";
}

TEST_F(BridgeRecoveryTest, TheAuthorityIsCheckedBeforeAnyRequest) {
    putJournals();
    make();
    // The worker would answer if asked. That makes the empty request list below mean that nothing
    // was sent, rather than that a silent worker was used.
    workerAnswers(true);
    recoveryWorkerAlive = false;
    pass();
    EXPECT_EQ(slot(kRecoveryWorker), "identity_unverified");
    EXPECT_TRUE(requests.empty());
}

// The retirement itself succeeds, but the first complete is refused because the worker still runs,
// which leaves the display reserved. A later pass must notice the exit, complete again and close
// the retained handle.
TEST_F(BridgeRecoveryTest, AReservationLeftByAWorkerThatOutlivedItsRunIsGivenBackOnceItExits) {
    putJournals();
    make();
    workerAnswers(true, /*exitsAtReap=*/false, /*retained=*/0x7777);
    pass();
    EXPECT_EQ(slot(kRecoveryWorker), "complete_rejected");
    EXPECT_TRUE(reserved.load());
    passLater();
    EXPECT_EQ(slot(kRecoveryBlocker), "reservation_held") << "the worker still runs";
    // The waiting pass did not call complete again; it looks at the retained process first.
    EXPECT_EQ(completions.load(), 1);

    harness.processEnded = true;
    passLater();
    // One refused call during the run and one accepted call after the exit.
    EXPECT_EQ(completions.load(), 2) << slot(kRecoveryBlocker);
    EXPECT_FALSE(reserved.load());
    EXPECT_EQ(slot(kRecoveryWorker), "succeeded");
    EXPECT_EQ(harness.closedProcesses.load(), 1);
    // The same pass goes on to a fresh decision after the completion, and by then retire has
    // removed both journals.
    EXPECT_EQ(slot(kRecoveryBlocker), "none") << "the profile is retired";
}

// No console transfer starts beside a running recovery: the prepare is busy before anything is
// evaluated.
TEST_F(BridgeRecoveryTest, WhileARecoveryRunsAConsolePrepareIsBusy) {
    putJournals();
    make();
    std::atomic<bool> hold{true};
    testing::FakeWorkerPlan plan;
    plan.process = kWorkerProcess;
    // Takes the request and then keeps the run alive without answering, for about ten seconds at
    // most, so the test can act while the recovery is in progress.
    plan.script = [&hold](testing::ScriptedWorkerEnd& worker) {
        worker.readText();
        for (int i = 0; i < 2000 && hold.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    harness.workers.setPlan(std::move(plan));
    // Called directly because pass would wait for the run to finish, and the run has to be still
    // going for the next steps.
    bridge->considerProfileRecovery();
    ASSERT_TRUE(bridge->profileRecoveryRunning());
    testing::SinkRecorder replies;
    const std::string correlation =
        R"("operationId":"0f8fad5b-d9cb-469f-a165-70867728950e","nonce":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9")";
    bridge->consoleControl(parseControlJson("{\"type\":\"host.console.prepare\"," + correlation + ",\"userConfirmed\":true}"),
                           replies.sink());
    // The refusal repeats the operation id and the nonce of the request, and attempted is false
    // because nothing was begun.
    EXPECT_EQ(replies.texts(), std::vector<std::string>{"{\"type\":\"host.console.result\"," + correlation +
                                                        ",\"ok\":false,\"attempted\":false,\"reason\":\"console_busy\"}"});
    hold = false;
    // The clock has not moved, so this starts no second run and just waits for the first. It has
    // to end here because the script refers to the local hold.
    pass();
}

// A session's profile left to the worker-profile recovery, whose worker answers and then
// outlives its teardown: the display stays reserved until the worker is seen gone, and then the
// attempt ends as it would have had the worker ended in time.
TEST_F(BridgeRecoveryTest, AWorkerProfileRecoveryWhoseWorkerOutlivedItIsJudgedOnceItExits) {
    struct Case {
        const char* name;
        bool restored;
        bool released;
    };
    std::atomic<int> releases{0};
    for (const Case& c : {Case{"the profile restored", true, true}, Case{"the profile not restored", false, false}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        releases = 0;
        // The harness is not rebuilt between cases. Left true from the case before, this would
        // make the retained worker look gone straight away.
        harness.processEnded = false;
        const int launchedBefore = harness.workers.launches();
        const int closedBefore = harness.closedProcesses.load();
        // Set before make, which is where the hook is applied.
        moreNeighbours = [&](BridgeNeighbours& n) { reservedProfileDisplay(n, releases); };
        make();
        reserved = true;
        testing::FakeWorkerPlan plan;
        plan.process = kWorkerProcess;
        plan.exitedAtReap = false;
        // The handle the bridge keeps after the teardown; closing it is what closedProcesses
        // counts further down.
        plan.retained = 0x7777;
        plan.script = [&c](testing::ScriptedWorkerEnd& worker) {
            // Skips whatever arrives before the recover request, and gives up if that never comes.
            if (!worker.readUntil("\"type\":\"worker.profile.recover\"")) return;
            worker.sendText(std::string(R"({"type":"worker.session.stopped","sessionId":"stream-1","profileRequired":true,"profileRestored":)") +
                            (c.restored ? "true" : "false") + "}");
            worker.readText(2000);
        };
        harness.workers.setPlan(std::move(plan));
        // Stored at the current time, so the attempt is due at once and the clock need not move.
        // No journals are written in this test: the binding alone drives the recovery.
        bridge->pendingWorkerProfileRecovery().store(kProfileBinding, steadyMs.load());
        bridge->startWorkerProfileRecoveryIfDue();
        bridge->joinWorkerProfileRecovery();
        ASSERT_EQ(harness.workers.launches(), launchedBefore + 1);
        EXPECT_EQ(harness.workers.graces().back(), kShortLivedWorkerGraceMs);
        // In the first case the worker has already reported the profile restored, yet the lease is
        // kept, because a worker that still runs may still be using the display.
        EXPECT_EQ(releases.load(), 0);
        EXPECT_TRUE(bridge->pendingWorkerProfileRecovery().view().inProgress) << "the attempt waits for its worker";

        passLater();
        EXPECT_EQ(slot(kRecoveryBlocker), "reservation_held") << "the worker still runs";
        EXPECT_EQ(releases.load(), 0);

        harness.processEnded = true;
        passLater();
        // The handle is closed exactly once in both cases, whatever the worker had reported.
        EXPECT_EQ(harness.closedProcesses.load(), closedBefore + 1);
        EXPECT_EQ(releases.load(), c.released ? 1 : 0);
        const PendingWorkerProfileRecovery::View view = bridge->pendingWorkerProfileRecovery().view();
        EXPECT_FALSE(view.inProgress);
        if (c.released) {
            EXPECT_FALSE(view.binding) << "given back: nothing more to recover";
            // With the lease given back and no journals in the folder, the same pass finds nothing
            // left to recover.
            EXPECT_EQ(slot(kRecoveryBlocker), "none");
        } else {
            ASSERT_TRUE(view.binding) << "a worker that ended may be asked again";
            // The wait for the next attempt counts from the pass that saw the worker gone, two
            // intervals after the binding was stored, not from the time of the worker's answer.
            EXPECT_EQ(view.nextAttemptMs, steadyMs.load() + kProfileRecoveryFirstRetryMs);
            EXPECT_EQ(slot(kRecoveryBlocker), "reservation_held");
        }
    }
}

// While the console is not the profile's to take back, a due attempt neither starts nor is
// spent; it starts once nothing keeps it.
TEST_F(BridgeRecoveryTest, AWorkerProfileRecoveryWaitsWhileTheConsoleIsNotFree) {
    struct Case {
        const char* name;
        std::function<void(BridgeRecoveryTest&, bool held)> hold;
    };
    // Declared ahead of the cases and the hooks, which hold them by reference. Each is switched on
    // and off again within its own case, so nothing leaks into the next one.
    std::atomic<bool> qemuConsole{false}, consoleElsewhere{false}, claimWhileDeciding{false};
    const Case cases[] = {
        {"a QEMU console's hand-off", [&](BridgeRecoveryTest&, bool held) { qemuConsole = held; }},
        {"a maintenance run", [](BridgeRecoveryTest& t, bool held) { t.bridge->setMaintenanceRunning(held); }},
        // The device clean-up claims the display from the main loop between the attempt's first
        // look at the flag and its own claim.
        {"a clean-up claiming the display meanwhile",
         [&](BridgeRecoveryTest& t, bool held) {
             // Only arms the claim, which happens inside isActiveConsoleUserSession while the
             // attempt is being decided. The claim stays taken once made, so letting go also has
             // to clear the maintenance flag.
             claimWhileDeciding = held;
             if (!held) t.bridge->setMaintenanceRunning(false);
         }},
        {"the session locked", [](BridgeRecoveryTest& t, bool held) { t.harness.unlocked = !held; }},
        {"a remote session", [&](BridgeRecoveryTest&, bool held) { consoleElsewhere = held; }},
    };
    std::atomic<int> releases{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        moreNeighbours = [&](BridgeNeighbours& n) {
            reservedProfileDisplay(n, releases);
            n.console.hasQemuConsole = [&] { return qemuConsole.load(); };
        };
        morePlatform = [&](BridgePlatform& p) {
            // Replaces the harness's answer. The bridge pointer is looked up at call time, which
            // is why the hook can refer to a bridge that make has not yet built.
            p.isActiveConsoleUserSession = [&](std::uint32_t id) {
                if (claimWhileDeciding.load()) bridge->claimMaintenance();
                return id == 7 && !consoleElsewhere.load();
            };
        };
        make();
        reserved = true;
        testing::FakeWorkerPlan plan;
        plan.process = kWorkerProcess;
        plan.script = [](testing::ScriptedWorkerEnd& worker) {
            if (!worker.readUntil("\"type\":\"worker.profile.recover\"")) return;
            worker.sendText(R"({"type":"worker.session.stopped","sessionId":"stream-1","profileRequired":true,"profileRestored":true})");
            worker.readText(2000);
        };
        harness.workers.setPlan(std::move(plan));
        const int launchedBefore = harness.workers.launches();
        bridge->pendingWorkerProfileRecovery().store(kProfileBinding, steadyMs.load());

        c.hold(*this, true);
        // Four rounds, each moving the clock by the later-retry delay so that the attempt stays
        // due. If a refusal were counted as an attempt, the view below would show up to 4 instead
        // of 0.
        for (int pass = 0; pass < 4; ++pass) {
            steadyMs += kProfileRecoveryLaterRetryMs;
            bridge->startWorkerProfileRecoveryIfDue();
            bridge->joinWorkerProfileRecovery();
        }
        EXPECT_EQ(harness.workers.launches(), launchedBefore);
        EXPECT_EQ(bridge->pendingWorkerProfileRecovery().view().attempts, 0);

        c.hold(*this, false);
        // Starts without moving the clock: the refusals have not pushed the attempt into the
        // future.
        bridge->startWorkerProfileRecoveryIfDue();
        bridge->joinWorkerProfileRecovery();
        EXPECT_EQ(harness.workers.launches(), launchedBefore + 1);
        EXPECT_FALSE(bridge->pendingWorkerProfileRecovery().view().binding) << "recovered";
    }
}

// While a worker-profile recovery runs it holds the display as maintenance does: what would
// take the console is refused, and the capabilities are announced again as the run starts and
// as it ends.
TEST_F(BridgeRecoveryTest, AWorkerProfileRecoveryHoldsTheConsoleAsMaintenance) {
    // The same hold gives two refusals: a stream start is told host_maintenance, a console
    // transfer console_busy. Both must arrive while the recovery's worker is still at work.
    const std::string correlation =
        R"("operationId":"0f8fad5b-d9cb-469f-a165-70867728950e","nonce":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9")";
    struct Case {
        const char* name;
        std::function<void(ServiceBridge&, OutputSink)> ask;
        std::string reply;
    };
    const Case cases[] = {
        {"a stream session start",
         [](ServiceBridge& b, OutputSink sink) { b.start(testing::sessionStart("s1"), std::move(sink)); },
         R"({"type":"stream.unavailable","sessionId":"s1","reason":"host_maintenance"})"},
        {"a console transfer",
         [&](ServiceBridge& b, OutputSink sink) {
             b.consoleControl(
                 parseControlJson("{\"type\":\"host.console.prepare\"," + correlation + ",\"userConfirmed\":true}"),
                 std::move(sink));
         },
         "{\"type\":\"host.console.result\"," + correlation + ",\"ok\":false,\"attempted\":false,\"reason\":\"console_busy\"}"},
    };
    std::atomic<int> releases{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        moreNeighbours = [&](BridgeNeighbours& n) { reservedProfileDisplay(n, releases); };
        make();
        reserved = true;
        std::atomic<bool> asked{false};
        testing::FakeWorkerPlan plan;
        plan.process = kWorkerProcess;
        plan.script = [&asked](testing::ScriptedWorkerEnd& worker) {
            if (!worker.readUntil("\"type\":\"worker.profile.recover\"")) return;
            // Holds the answer back until the test has made its request. A worker that answered at
            // once could end the run first, and the request would then meet a free display.
            for (int i = 0; i < 2000 && !asked.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            worker.sendText(R"({"type":"worker.session.stopped","sessionId":"stream-1","profileRequired":true,"profileRestored":true})");
            worker.readText(2000);
        };
        harness.workers.setPlan(std::move(plan));
        const int launchedBefore = harness.workers.launches();
        bridge->pendingWorkerProfileRecovery().store(kProfileBinding, steadyMs.load());
        // Taking the flag also clears it. Doing so here makes sure that the next true comes from
        // the start of the run and not from the set-up.
        bridge->takeDisplayMaintenanceChanged();

        bridge->startWorkerProfileRecoveryIfDue();
        EXPECT_TRUE(bridge->takeDisplayMaintenanceChanged()) << "the run started";
        testing::SinkRecorder replies;
        c.ask(*bridge, replies.sink());
        // Read straight after the call, so the refusal is given immediately and not queued until
        // the recovery ends.
        EXPECT_EQ(replies.texts(), std::vector<std::string>{c.reply});
        // Must come before the join, which would otherwise wait for the script's ten-second limit.
        asked = true;
        bridge->joinWorkerProfileRecovery();
        EXPECT_EQ(harness.workers.launches(), launchedBefore + 1) << "the recovery's worker only";
        EXPECT_FALSE(bridge->pendingWorkerProfileRecovery().view().binding) << "recovered";
        EXPECT_FALSE(bridge->maintenanceRunning());
        // The first take cleared the flag, so this is a second announcement, made when the hold
        // was given up.
        EXPECT_TRUE(bridge->takeDisplayMaintenanceChanged()) << "the run ended";
    }
}

// Starts from one reply that is accepted and alters a single thing per case, so each refusal can
// be put down to that change.
TEST(RetirementObservedReply, TheServiceTakesOnlyTheReplyItAskedFor) {
    const std::string launchText = nativeStreamLaunchJson(testing::launchReceipt());
    const NativeStreamProfileRecord profile = testing::preparedProfile(sha256Hex(launchText));
    const std::string nonce(64, '5');
    const std::string good = retirementObservedJson(profile, newLogonObservation(), nonce, false);
    // The upper edge of the allowed age: a reply captured at 50000 is still taken at 53000 and
    // refused at 53001.
    EXPECT_NO_THROW(parseRetirementObserved(parseControlJson(good), profile, nonce, kTaken + 3000, false));
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t tick;
    };
    // Apart from the late one, the cases are read at the capture tick itself, so age cannot be the
    // reason for their refusal. The good reply has seven members, which makes an added one the
    // eighth.
    for (const Case& c : std::initializer_list<Case>{
             {"3001 ms late", good, kTaken + 3001},
             {"an eighth member", good.substr(0, good.size() - 1) + ",\"extra\":1}", kTaken},
             {"another nonce", testing::withReplaced(good, nonce, std::string(64, '6')), kTaken},
             {"the owned output active", testing::withReplaced(good, "\"ownedOutputActive\":false", "\"ownedOutputActive\":true"),
              kTaken},
             {"another profile text",
              testing::withReplaced(good, sha256Hex(nativeStreamProfileJson(profile)), std::string(64, 'a')), kTaken},
             {"a scope that does not read", testing::withReplaced(good, "\"tick\":\"50000\"", "\"tick\":\"x\""), kTaken},
             {"a console that does not read", testing::withReplaced(good, "\"model\":\"std\"", "\"model\":7"), kTaken},
         }) {
        SCOPED_TRACE(c.name);
        // The JSON is parsed inside the expectation as well. An altered text must stay
        // well-formed, or the throw would say nothing about the checks on the reply.
        EXPECT_THROW(parseRetirementObserved(parseControlJson(c.text), profile, nonce, c.tick, false), std::runtime_error);
    }
    // Here the builder throws, not the parser: 63 valid digits and one upper-case A have the right
    // length but the wrong alphabet.
    EXPECT_THROW(retirementObservedJson(profile, newLogonObservation(), std::string(63, '5') + "A", false),
                 std::runtime_error)
        << "an upper-case digit";
    EXPECT_NE(retireObserveRequestText(profile, nonce, std::string(64, 'e')).find(",\"expiredConsoleSha256\":\"eeee"),
              std::string::npos);
}

// The same machine, but the profile's own logon still owns the unlocked console: the route is
// the expired-console restore.
class ExpiredRecoveryTest : public BridgeRecoveryTest {
public:
    void SetUp() override {
        BridgeRecoveryTest::SetUp();
        // consoleLogon returns the profile's own logon for session 2, and that is what turns the
        // decision from a retirement to the restore.
        harness.activeSession = 2;
        proofs = 0;
        abandons = 0;
        authorityLost = false;
        // Comes after the base SetUp, which creates the folder and builds both texts.
        putJournals();
    }
    // Everything the service side does with the restore, recorded.
    void fill(ProfileRecoveryAccess& a) {
        // The reservation is granted only if the run's scope check accepts the profile's own
        // scope, so a wrong scope would show up as a display that was never reserved.
        a.reserveExpired = [this](const NativeStreamProfileRecord&, const NativeStreamProcessIdentity&,
                                  const NativeProcessProbe&, const NativeScopeCheck& scopeCheck) {
            reserved = scopeCheck(profile.scope);
            return reserved.load();
        };
        // Operation, hashes and executor are copied from the record the worker sent, so the proof
        // always fits the request. With authorityLost set it gives no proof at all.
        a.expiredAuthority = [this](const NativeStreamExpiredConsoleRecord& record, const NativeProcessProbe&,
                                    const NativeScopeCheck&) -> std::optional<NativeStreamExpiredConsoleAuthorityProof> {
            ++proofs;
            if (authorityLost) return std::nullopt;
            NativeStreamExpiredConsoleAuthorityProof p;
            p.operation = record.operation;
            p.profileSha256 = record.profileSha256;
            p.launchSha256 = record.launchSha256;
            p.reservation = std::string(64, '2');
            p.executor = record.executor;
            p.session = 2;
            p.logon = profile.scope.logon;
            p.tick = 1;
            return p;
        };
        // The counterpart of complete for a restore that failed: a refused call is counted but
        // leaves the reservation in place until the worker is known to have exited.
        a.abandonExpired = [this](const NativeStreamProfileRecord&, bool allowed) {
            ++abandons;
            if (!allowed) return false;
            reserved = false;
            return true;
        };
    }
    // The worker: asks for one authority, then reports result, then answers the observation.
    void workerRestores(const std::string& resultTail, bool exitsAtReap = true, ProcessValue retained = 0) {
        testing::FakeWorkerPlan plan;
        plan.process = kWorkerProcess;
        plan.exitedAtReap = exitsAtReap;
        plan.retained = retained;
        plan.script = [this, resultTail](testing::ScriptedWorkerEnd& worker) {
            const auto request = worker.readText();
            if (!request) return;
            const Json restore = parseControlJson(*request);
            // The service chooses the operation id; the worker repeats it in its record and in its
            // result.
            const std::string operation = jsonString(&jsonMember(&restore, "operation"));
            NativeStreamExpiredConsoleRecord record = testing::expiredRecord();
            record.operation = operation;
            record.profileSha256 = sha256Hex(nativeStreamProfileJson(profile));
            record.launchSha256 = sha256Hex(launchText);
            // The pair of service and worker, equal to what selfIdentity and processIdentity
            // report for them.
            record.executor = {{kBridgeRecoveryServicePid, 111}, {static_cast<std::uint32_t>(kWorkerProcess), 222}};
            worker.sendText(expiredAuthorityRequestJson({std::string(64, '4'), record,
                                                         NativeStreamExpiredConsoleStage::prepare}));
            const auto proof = worker.readText();
            // No proof ends the script here, before a completed record is written, and the run is
            // then recorded as restore_authority_lost.
            if (!proof) return;
            record.phase = "completed";
            const std::string completed = nativeStreamExpiredConsoleJson(record);
            // The completed record is on disk before the result is sent, and the result's hash is
            // taken over this very text. Sending first would let the service look for a record
            // that is not there yet.
            put("native-stream-expired-console.json", completed);
            worker.sendText("{\"type\":\"worker.profile.expired.result\",\"sessionId\":\"stream-1\",\"operation\":\"" +
                            operation + "\"" + (resultTail.empty() ? ",\"ok\":true,\"markerSha256\":\"" +
                                                                          sha256Hex(completed) + "\",\"reason\":\"succeeded\"}"
                                                                    : resultTail));
            // After a failed result no observation is asked for, so the script ends here without
            // adding to requests.
            const auto observe = worker.readText();
            if (!observe) return;
            {
                std::lock_guard lock(requestMutex);
                requests.push_back(*observe);
            }
            NativeStreamRetirementObservation o = newLogonObservation();
            // The observation is the one for a new logon with the logon put back to the profile's
            // own, since on this route the same user is still at the console.
            o.scope.logon = profile.scope.logon;
            const Json observeRequest = parseControlJson(*observe);
            // The last argument is true on this route, where the retirement route passes false.
            worker.sendText(retirementObservedJson(profile, o, jsonString(&jsonMember(&observeRequest, "nonce")), true));
            worker.readText(2000);
        };
        harness.workers.setPlan(std::move(plan));
    }

    std::atomic<int> proofs{0};
    std::atomic<int> abandons{0};
    std::atomic<bool> authorityLost{false};
};

// A success needs no abandon; each failure abandons once. A result that is not ok but gives
// succeeded as its reason must not be traced as a success, so it becomes restore_rejected, while a
// real reason such as restore_apply is passed through.
TEST_F(ExpiredRecoveryTest, TheRestoreRouteEndsRetiredUnderTheWorkersProof) {
    struct Case {
        const char* name;
        std::function<void(ExpiredRecoveryTest&)> change;
        std::string resultTail;
        const char* outcome;
        int abandons;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"restored, observed, retired", [](auto&) {}, "", "succeeded", 0},
             {"a lost first authority", [](auto& t) { t.authorityLost = true; }, "", "restore_authority_lost", 1},
             {"a failed result naming a success", [](auto&) {},
              ",\"ok\":false,\"markerSha256\":\"\",\"reason\":\"succeeded\"}", "restore_rejected", 1},
             {"a failed apply", [](auto&) {}, ",\"ok\":false,\"markerSha256\":\"\",\"reason\":\"restore_apply\"}",
              "restore_apply", 1},
         }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.change(*this);
        ProfileRecoveryAccess a = recoveryAccess();
        // The expired-console callbacks must be in the access before makeWith moves it away.
        fill(a);
        makeWith(std::move(a));
        workerRestores(c.resultTail);
        pass();
        EXPECT_EQ(slot(kRecoveryPath), "expired_restore");
        EXPECT_EQ(slot(kRecoveryWorker), c.outcome);
        EXPECT_EQ(abandons.load(), c.abandons);
        EXPECT_FALSE(reserved.load()) << "nothing stays reserved once the worker has ended";
        const auto graces = harness.workers.graces();
        ASSERT_FALSE(graces.empty());
        // The list grows across the cases because the harness is kept, so the last entry is the
        // one that belongs to this case.
        EXPECT_EQ(graces.back(), kShortLivedWorkerGraceMs);
        if (std::string(c.outcome) == "succeeded") {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_NE(requests[0].find(",\"expiredConsoleSha256\":\""), std::string::npos) << "asked with the completed record";
        }
    }
}

// The first abandon is refused because the worker still runs, the pass in between only reports the
// reservation, and the abandon after the exit is accepted, which makes two calls in all.
TEST_F(ExpiredRecoveryTest, AWorkerThatOutlivesAFailedRestoreKeepsTheReservationUntilItExits) {
    ProfileRecoveryAccess a = recoveryAccess();
    fill(a);
    makeWith(std::move(a));
    // With the authority lost the script stops before it reports a result, so the tail given below
    // is never used.
    authorityLost = true;
    workerRestores("", /*exitsAtReap=*/false, /*retained=*/0x7777);
    pass();
    EXPECT_EQ(slot(kRecoveryWorker), "restore_authority_lost");
    EXPECT_TRUE(reserved.load()) << "the worker may still act";
    passLater();
    EXPECT_EQ(slot(kRecoveryBlocker), "reservation_held");
    harness.processEnded = true;
    serviceState = State::running;  // so this pass starts no new attempt after the abandon
    passLater();
    EXPECT_FALSE(reserved.load());
    EXPECT_EQ(abandons.load(), 2);
    // The failed restore left the journals in place, so the decision that follows the abandon
    // finds them again and stops at the service that now runs.
    EXPECT_EQ(slot(kRecoveryBlocker), "original_service_alive");
    EXPECT_EQ(harness.closedProcesses.load(), 1);
}

}  // namespace
}  // namespace host

#include "host/bridge/session/worker_profile_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"
#include "pipe/pipe_frame.h"

namespace host {
namespace {

const NativeStreamProfileRecoveryBinding kBinding{"stream-1", std::string(64, 'b'), "ROOT\\DISPLAY\\0001", 2, 3};

TEST(WorkerProfileRecovery, TheRequestTextIsExact) {
    EXPECT_EQ(workerProfileRecoverJson(kBinding, 5, std::string(64, 'a'), std::string(64, 'b')),
              R"({"type":"worker.profile.recover","sessionId":"stream-1","deviceInstanceId":"ROOT\\DISPLAY\\0001","generation":5,"journalSha256":")" +
                  std::string(64, 'a') + R"(","operation":")" + std::string(64, 'b') + R"(","workerExited":true})");
    EXPECT_EQ(workerProfileRecoverJson(kBinding, 3, "", ""),
              R"({"type":"worker.profile.recover","sessionId":"stream-1","deviceInstanceId":"ROOT\\DISPLAY\\0001","generation":3,"journalSha256":"","operation":"","workerExited":true})");
}

TEST(WorkerProfileRecovery, AttemptsAreDueInTheirSessionAndSpacedOut) {
    PendingWorkerProfileRecovery pending;
    pending.store(kBinding, 1000);
    EXPECT_FALSE(pending.takeDue(1000, 3)) << "another console session";
    ASSERT_TRUE(pending.takeDue(1000, 2));
    EXPECT_FALSE(pending.takeDue(1000, 2)) << "one attempt at a time";
    pending.update(kBinding, true, false, 2000);
    EXPECT_EQ(pending.view().nextAttemptMs, 7000) << "5000 ms after the first attempt";
    EXPECT_FALSE(pending.takeDue(6999, 2));
    ASSERT_TRUE(pending.takeDue(7000, 2));
    pending.update(kBinding, true, false, 8000);
    EXPECT_EQ(pending.view().nextAttemptMs, 23000) << "15000 ms after later ones";
    ASSERT_TRUE(pending.takeDue(23000, 2));
    EXPECT_EQ(pending.view().attempts, 3);
    pending.update(kBinding, true, false, 24000);
    EXPECT_FALSE(pending.view().binding) << "three attempts at most";

    struct Case {
        const char* name;
        bool retry;
        bool released;
    };
    for (const Case& c : {Case{"released", false, true}, Case{"released even when retry was asked", true, true},
                          Case{"nothing more to try", false, false}}) {
        SCOPED_TRACE(c.name);
        pending.store(kBinding, 0);
        ASSERT_TRUE(pending.takeDue(0, 2));
        pending.update(kBinding, c.retry, c.released, 10);
        EXPECT_FALSE(pending.view().binding);
    }
    // An attempt taken but never started is due again at once and not spent.
    pending.store(kBinding, 0);
    ASSERT_TRUE(pending.takeDue(0, 2));
    pending.giveBack(kBinding);
    EXPECT_EQ(pending.view().attempts, 0);
    EXPECT_FALSE(pending.view().inProgress);
    ASSERT_TRUE(pending.takeDue(0, 2));
    pending.update(kBinding, false, false, 10);

    // An attempt of a binding that was replaced meanwhile leaves the new one alone.
    pending.store(kBinding, 0);
    ASSERT_TRUE(pending.takeDue(0, 2));
    NativeStreamProfileRecoveryBinding next = kBinding;
    next.sessionId = "stream-2";
    pending.store(next, 50);
    pending.update(kBinding, false, false, 60);
    ASSERT_TRUE(pending.view().binding);
    EXPECT_EQ(pending.view().binding->sessionId, "stream-2");
}


// The stop fence settles only on the awaited report of a restored profile and a successful
// release; arming it again forgets both.
TEST(NativeStreamStopFence, SettlesOnTheAwaitedRestoredReportAndItsRelease) {
    const std::string head = R"({"type":"worker.session.stopped","sessionId":"stream-1","profileRequired":)";
    struct Case {
        const char* name;
        std::string report;
        bool accepted;
        bool releaseOk;
        bool settled;
    };
    const Case cases[] = {
        {"restored and released", head + R"(true,"profileRestored":true})", true, true, true},
        {"restored, the release failed", head + R"(true,"profileRestored":true})", true, false, false},
        {"not restored", head + R"(true,"profileRestored":false})", true, true, false},
        {"another session", R"({"type":"worker.session.stopped","sessionId":"stream-2","profileRequired":true,"profileRestored":true})",
         false, true, false},
        {"a fifth member", head + R"(true,"profileRestored":true,"extra":1})", false, true, false},
        {"restored as a number", head + R"(true,"profileRestored":1})", false, true, false},
        {"no profile required", head + R"(false,"profileRestored":true})", false, true, false},
        {"another type", R"({"type":"worker.session.ended","sessionId":"stream-1","profileRequired":true,"profileRestored":true})",
         false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeStreamStopFence fence;
        fence.arm("stream-1", true);
        EXPECT_EQ(fence.acceptWorkerSessionStopped(parseControlJson(c.report)), c.accepted);
        EXPECT_EQ(fence.stopReported(), c.accepted);
        EXPECT_FALSE(fence.settled()) << "not released yet";
        fence.release(c.releaseOk);
        EXPECT_EQ(fence.settled(), c.settled);
        fence.arm("stream-1", true);
        EXPECT_FALSE(fence.settled());
        EXPECT_FALSE(fence.stopReported());
    }
}

// The service's native display state with the profile fixture's lease (service 100) at a
// generation.
std::string stateText(std::uint32_t generation, const char* device = "ROOT\\\\DISPLAY\\\\0001") {
    return std::string(R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":")") + device +
           R"(","servicePid":100,"generation":)" + std::to_string(generation) +
           R"(,"leaseActive":true,"activationVerified":true,"configurationPending":false,"recoveryRequired":false,)"
           R"("targets":[{"id":"0","width":1920,"height":1080,"adapterLow":4660,"adapterHigh":0,"target":7},)"
           R"({"id":"1","width":1280,"height":720,"adapterLow":4660,"adapterHigh":0,"target":8}]})";
}

// The profile fixture (stream-1, session 2, lease generation 3) left active by a dead worker.
NativeStreamProfileRecord leftProfile() {
    NativeStreamProfileRecord r = testing::preparedProfile();
    r.phase = NativeStreamProfilePhase::active;
    r.revision = 2;
    return r;
}

NativeStreamProfileRecord leftProfileResizing() {
    NativeStreamProfileRecord r = leftProfile();
    r.revision = 3;
    r.resizeSequence = 1;
    r.resize = NativeStreamProfileResize{std::string(64, 'd'), std::string(64, 'e'), 1};
    return r;
}

const NativeStreamProfileRecoveryBinding kLeft{"stream-1", std::string(64, 'b'), "ROOT\\DISPLAY\\0001", 2, 3};

// One attempt over fakes: a service whose state and records the case sets, and a fake worker
// that takes the request and answers with `reply` (nothing when empty).
struct RecoveryRig {
    bool reserved = true;
    bool consoleReady = true;
    std::string state = stateText(3);
    std::string published = stateText(3);
    std::optional<std::string> profile;
    bool receiptConfirms = false;
    std::string reply;
    testing::FakeWorkerPlan plan;
    testing::FakeWorkerLauncher workers;
    std::mutex mutex;
    std::optional<std::string> request;
    std::atomic<int> renewals{0};
    std::atomic<int> confirmations{0};
    std::function<void()> beforeReply;

    WorkerProfileRecoveryAccess access() {
        WorkerProfileRecoveryAccess a;
        a.reservationHeld = [this] { return reserved; };
        a.stateJson = [this] { return state; };
        a.renewLease = [this] {
            ++renewals;
            return true;
        };
        a.readServiceState = [this] { return parseControlJson(published); };
        a.servicePid = 100;
        a.consoleSessionReady = [this](std::uint32_t session) { return consoleReady && session == 2; };
        a.readProfile = [this] { return profile; };
        a.resizeReceiptConfirms = [this](const NativeStreamProfileRecord& record, const NativeDisplayLease& lease) {
            ++confirmations;
            EXPECT_TRUE(record.resize.has_value());
            EXPECT_EQ(lease.generation, 4u) << "the lease the service holds now";
            return receiptConfirms;
        };
        plan.script = [this](testing::ScriptedWorkerEnd& worker) {
            const std::optional<std::string> got = worker.readText(10000);
            {
                std::lock_guard lock(mutex);
                request = got;
            }
            if (!got) return;
            if (beforeReply) beforeReply();
            if (reply.empty()) return;
            worker.sendText(reply);
            worker.readText(2000);
        };
        workers.setPlan(plan);
        a.launchWorker = workers.launcher();
        a.pipeIo = platformPipeIoAccess();
        return a;
    }
    std::optional<std::string> sent() {
        std::lock_guard lock(mutex);
        return request;
    }
};

const std::string kRestored =
    R"({"type":"worker.session.stopped","sessionId":"stream-1","profileRequired":true,"profileRestored":true})";

// What the service asks, and whether it asks at all, follows the records: a profile of another
// stream, or on a lease that moved without its resize's receipt, is not handed to a worker.
TEST(WorkerProfileRecoveryAttempt, TheRequestFollowsTheRecordsOrIsNotSent) {
    const std::string leftText = nativeStreamProfileJson(leftProfile());
    const std::string resizingText = nativeStreamProfileJson(leftProfileResizing());
    NativeStreamProfileRecord otherStream = leftProfile();
    otherStream.stream = "stream-9";
    NativeStreamProfileRecord otherSession = leftProfile();
    otherSession.session = 3;
    otherSession.scope.session = 3;
    struct Case {
        const char* name;
        std::function<void(RecoveryRig&)> setUp;
        std::optional<std::string> request;  // empty: no worker is started
        int renewed;                         // -1: at least one renewal
    };
    const Case cases[] = {
        {"no profile record", [](RecoveryRig&) {}, workerProfileRecoverJson(kLeft, 3, "", ""), -1},
        {"the profile on the held lease", [&](RecoveryRig& r) { r.profile = leftText; },
         workerProfileRecoverJson(kLeft, 3, sha256Hex(leftText), std::string(64, 'b')), -1},
        {"the lease generation moved on, the profile's lease did not",
         [&](RecoveryRig& r) {
             r.state = r.published = stateText(4);
             NativeStreamProfileRecord p = leftProfile();
             p.current.generation = 4;
             r.profile = nativeStreamProfileJson(p);
         },
         workerProfileRecoverJson(kLeft, 4, sha256Hex(nativeStreamProfileJson([] {
                                      NativeStreamProfileRecord p = leftProfile();
                                      p.current.generation = 4;
                                      return p;
                                  }())),
                                  std::string(64, 'b')),
         -1},
        {"a resize moved the lease and its receipt proves it",
         [&](RecoveryRig& r) {
             r.state = r.published = stateText(4);
             r.profile = resizingText;
             r.receiptConfirms = true;
         },
         workerProfileRecoverJson(kLeft, 4, sha256Hex(resizingText), std::string(64, 'b')), -1},
        {"a resize moved the lease, no receipt proves it",
         [&](RecoveryRig& r) {
             r.state = r.published = stateText(4);
             r.profile = resizingText;
         },
         std::nullopt, -1},
        {"the lease moved without a resize",
         [&](RecoveryRig& r) {
             r.state = r.published = stateText(4);
             r.profile = leftText;
             r.receiptConfirms = true;
         },
         std::nullopt, -1},
        {"a profile of another stream", [&](RecoveryRig& r) { r.profile = nativeStreamProfileJson(otherStream); },
         std::nullopt, -1},
        {"a profile of another Windows session", [&](RecoveryRig& r) { r.profile = nativeStreamProfileJson(otherSession); },
         std::nullopt, -1},
        {"a state of another display", [](RecoveryRig& r) { r.state = stateText(3, "ROOT\\\\DISPLAY\\\\0002"); },
         std::nullopt, -1},
        {"a lease older than the session's", [](RecoveryRig& r) { r.state = r.published = stateText(2); }, std::nullopt,
         -1},
        {"the display no longer reserved", [](RecoveryRig& r) { r.reserved = false; }, std::nullopt, 0},
        {"the console session locked", [](RecoveryRig& r) { r.consoleReady = false; }, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryRig rig;
        rig.reply = kRestored;
        c.setUp(rig);
        const WorkerProfileRecoveryAccess access = rig.access();
        NativeStreamStopFence fence;
        fence.arm(kLeft.sessionId, true);
        bool retry = true;
        recoverProfileWorker(access, kLeft, fence, retry);
        rig.workers.joinAll();
        EXPECT_EQ(rig.workers.launches(), c.request ? 1 : 0);
        EXPECT_EQ(rig.sent(), c.request);
        EXPECT_EQ(fence.settled(), c.request.has_value());
        EXPECT_TRUE(retry) << "a worker that ended, or none asked, leaves another attempt";
        if (c.renewed < 0) {
            EXPECT_GE(rig.renewals.load(), 1) << "the lease is renewed at once";
        } else {
            EXPECT_EQ(rig.renewals.load(), c.renewed);
        }
    }
}

// A published state that is not the one the service holds (another generation) ends the attempt
// before any worker, so that it is tried again.
TEST(WorkerProfileRecoveryAttempt, APublishedStateOfAnotherGenerationIsNoSnapshot) {
    RecoveryRig rig;
    rig.published = stateText(4);
    const WorkerProfileRecoveryAccess access = rig.access();
    NativeStreamStopFence fence;
    fence.arm(kLeft.sessionId, true);
    bool retry = true;
    EXPECT_THROW(recoverProfileWorker(access, kLeft, fence, retry), std::runtime_error);
    EXPECT_TRUE(retry);
    EXPECT_EQ(rig.workers.launches(), 0);
}

// The worker's answer decides the fence and whether another attempt makes sense.
TEST(WorkerProfileRecoveryAttempt, TheAnswerAndTheWorkersEndDecideTheFenceAndTheRetry) {
    struct Case {
        const char* name;
        std::string reply;
        bool exitsAtReap = true;
        bool failLaunch = false;
        bool settled;
        bool retry;
    };
    const Case cases[] = {
        {"restored, the worker ended", kRestored, true, false, true, true},
        {"not restored",
         R"({"type":"worker.session.stopped","sessionId":"stream-1","profileRequired":true,"profileRestored":false})",
         true, false, false, true},
        {"a report with a fifth member",
         R"({"type":"worker.session.stopped","sessionId":"stream-1","profileRequired":true,"profileRestored":true,"x":1})",
         true, false, false, true},
        {"a report of another session",
         R"({"type":"worker.session.stopped","sessionId":"stream-2","profileRequired":true,"profileRestored":true})",
         true, false, false, true},
        {"no answer", "", true, false, false, true},
        {"an answer that is no JSON", "profileRestored", true, false, false, true},
        {"restored, but the worker would not end", kRestored, false, false, false, false},
        {"no worker started", kRestored, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryRig rig;
        rig.reply = c.reply;
        rig.plan.exitedAtReap = c.exitsAtReap;
        rig.plan.failLaunch = c.failLaunch;
        const WorkerProfileRecoveryAccess access = rig.access();
        NativeStreamStopFence fence;
        fence.arm(kLeft.sessionId, true);
        bool retry = true;
        recoverProfileWorker(access, kLeft, fence, retry);
        rig.workers.joinAll();
        EXPECT_EQ(fence.settled(), c.settled);
        EXPECT_EQ(retry, c.retry);
    }
}

// The lease keeper renews at once and then every 500 ms while the exchange runs, and stops with
// the attempt.
TEST(WorkerProfileRecoveryAttempt, TheLeaseIsKeptAliveWhileTheWorkerIsAsked) {
    RecoveryRig rig;
    rig.reply = kRestored;
    std::atomic<bool> returned{false};
    std::atomic<int> afterReturn{0};
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    // The worker holds its answer until the keeper has renewed three times.
    rig.beforeReply = [&] {
        EXPECT_TRUE(testing::eventually([&] { return rig.renewals.load() >= 3; }));
        waited = std::chrono::steady_clock::now() - started;
    };
    WorkerProfileRecoveryAccess access = rig.access();
    access.renewLease = [&] {
        if (returned.load()) ++afterReturn;
        ++rig.renewals;
        return true;
    };
    NativeStreamStopFence fence;
    fence.arm(kLeft.sessionId, true);
    bool retry = true;
    recoverProfileWorker(access, kLeft, fence, retry);
    returned = true;
    const int renewed = rig.renewals.load();
    const auto total = std::chrono::steady_clock::now() - started;
    rig.workers.joinAll();
    EXPECT_TRUE(fence.settled());
    EXPECT_GE(renewed, 3);
    // Three renewals, the first at once, take at least two periods; and there is at most one
    // renewal per period besides the first: a slow machine only makes the count smaller.
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    EXPECT_GE(duration_cast<milliseconds>(waited).count(), 2 * kProfileRecoveryLeasePeriodMs - 50);
    EXPECT_LE(renewed, duration_cast<milliseconds>(total).count() / kProfileRecoveryLeasePeriodMs + 1);
    EXPECT_EQ(afterReturn.load(), 0);
    EXPECT_EQ(rig.renewals.load(), renewed) << "the keeper ended with the attempt";
}

}  // namespace
}  // namespace host

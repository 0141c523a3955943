#include "host/bridge/session/worker_profile_recovery.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace host

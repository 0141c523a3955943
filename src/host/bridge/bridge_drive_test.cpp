/*
 * Checks how the bridge ties drive redirection to a session's start and stop, with the worker, the
 * drive link and the mounter all played by fakes. Both tests first bring session s1 to one mapped
 * share, then stop it. One holds the unmap at a gate and asks the bridge for its status meanwhile;
 * the other lets the unmap leave its drive behind and starts a session without drives. The fakes
 * are shared with the redirection's own threads, so their records are read under a lock or polled
 * until they settle.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "drive/drive_redirection.h"
#include "drive/drive_testing.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"

namespace host {
namespace {

// Plays one session from start to reported stop. Its stream.stats message is what mapOneShare
// takes as the sign that the session is running; the last read keeps the worker's end around for
// up to five seconds after the report.
testing::FakeWorkerPlan stoppingWorker() {
    testing::FakeWorkerPlan plan;
    plan.script = [](testing::ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText(R"({"type":"stream.stats","sessionId":"s1"})");
        if (!w.readUntil("session.stop")) return;
        w.sendText(R"({"type":"worker.session.stopped","sessionId":"s1","profileRequired":false,"profileRestored":false})");
        w.readText(5000);
    };
    return plan;
}

// A bridge of the harness whose drive redirection is `redirection`.
std::unique_ptr<ServiceBridge> bridgeWithDrives(testing::BridgeHarness& h, std::shared_ptr<drive::Redirection> redirection) {
    // The caller keeps its own shared_ptr to the redirection, so a test can still query it after
    // the bridge has stopped the session.
    BridgeNeighbours n = h.neighbours();
    n.drive = std::move(redirection);
    n.driveCredentials = [] { return Credentials{}; };
    return h.make(std::move(n));
}

// Session s1 with drives, whose client's one share is mapped.
bool mapOneShare(testing::BridgeHarness& h, ServiceBridge& bridge, drive::testing::FakeLink::Shared& link) {
    bridge.start(testing::sessionStart("s1", R"(,"driveProtocol":"drive-v1","driveUrl":"wss://relay.test/drive")"),
                 h.client.sink());
    // The link must be open before anything is delivered on it. The count has to be exactly 1, so
    // this helper fits only a link that has not been opened before.
    if (!h.client.waitForText("stream.stats") || !drive::testing::eventually([&] {
            std::lock_guard guard(link.lock);
            return link.opens == 1;
        }))
        return false;
    drive::testing::deliverText(
        link, R"({"type":"drive.ready","protocol":"drive-v1","sessionId":"s1","limits":{"chunkBytes":262144,"maxInFlight":8}})");
    drive::testing::deliverText(link, R"({"type":"drive.shares","shares":[{"id":"a","name":"Docs","readOnly":false}]})");
    // Returning on the sent "mapped" state means the mapping is done, so a stop that follows has a
    // drive to unmap.
    return drive::testing::waitForSent(link, R"("state":"mapped")");
}

// The drive's stop waits for its mapping thread, which may sit in a mounter's helper for tens of
// seconds; meanwhile the broker channel's calls into the bridge must still be answered.
TEST(ServiceBridgeDrive, DriveStopIsWaitedForOutsideTheSessionMutex) {
    testing::BridgeHarness h;
    h.workers.setPlan(stoppingWorker());
    auto link = std::make_shared<drive::testing::FakeLink::Shared>();
    auto log = std::make_shared<drive::testing::MountLog>();
    auto mounter = std::make_unique<drive::testing::RecordingMounter>(log);
    auto unmapGate = std::make_shared<drive::testing::Gate>();
    mounter->unmapGate = unmapGate;
    // Closed before the redirection gets the mounter, so the first unmap is sure to be held.
    unmapGate->close();
    drive::testing::EventLog events;
    drive::RedirectionEnvironment environment = drive::nativeRedirectionEnvironment();
    environment.events = events.sink();
    auto redirection = std::make_shared<drive::Redirection>(std::make_unique<drive::testing::FakeLink>(link),
                                                           std::move(mounter), drive::kRequestTimeoutMs, nullptr,
                                                           environment);
    auto bridge = bridgeWithDrives(h, redirection);

    ASSERT_TRUE(mapOneShare(h, *bridge, *link));

    // Runs on its own thread because this call cannot return until the gate opens.
    auto stopped = std::async(std::launch::async, [&] { return bridge->stopSession("s1"); });
    // Once the unmap has entered the gate, the stop is known to be waiting on the drive, so the
    // status call below really overlaps it.
    ASSERT_TRUE(unmapGate->waitEntered());
    auto status = std::async(std::launch::async, [&] { return bridge->stopStatus("s1"); });
    // The outcome is only noted here and checked after the gate is open; with the gate shut,
    // stopped.get() would never return.
    const bool answered = status.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    unmapGate->open();
    EXPECT_TRUE(answered) << "the bridge held its session mutex while the drive stopped";
    EXPECT_EQ(stopped.get(), (SessionStopOutcome{true, false, true}));
    EXPECT_FALSE(redirection->running());
    // The exact list also shows that the share was unmapped once and that the stop added no second
    // sweep.
    EXPECT_EQ(log->callsCopy(), (std::vector<std::string>{"prepare", "sweep", "map:1", "unmap:1"}));
}

// Drives a stop could not take away stay in the user's map until a sweep: the next stream
// session sweeps them even when it has no drives of its own.
TEST(ServiceBridgeDrive, ASessionWithoutDrivesSweepsWhatAStopLeft) {
    testing::BridgeHarness h;
    h.workers.setPlan(stoppingWorker());
    auto link = std::make_shared<drive::testing::FakeLink::Shared>();
    auto log = std::make_shared<drive::testing::MountLog>();
    auto mounter = std::make_unique<drive::testing::RecordingMounter>(log);
    // Ownership moves into the redirection below; this raw pointer lets the test change the
    // mounter's behaviour between the two sessions.
    drive::testing::RecordingMounter* recording = mounter.get();
    recording->unmapLeaves = 1;
    auto stored = std::make_shared<std::vector<std::uint32_t>>();
    drive::RedirectionEnvironment environment = drive::nativeRedirectionEnvironment();
    drive::testing::EventLog events;
    environment.events = events.sink();
    // The stored list outlives both sessions and each save replaces it whole, so the test sees
    // exactly what the redirection last recorded.
    environment.leftovers.load = [stored] { return *stored; };
    environment.leftovers.save = [stored](const std::vector<std::uint32_t>& sessions) { *stored = sessions; };
    auto redirection = std::make_shared<drive::Redirection>(std::make_unique<drive::testing::FakeLink>(link),
                                                           std::move(mounter), drive::kRequestTimeoutMs, nullptr,
                                                           environment);
    auto bridge = bridgeWithDrives(h, redirection);

    ASSERT_TRUE(mapOneShare(h, *bridge, *link));
    bridge->stopSession("s1");
    // Leftovers are kept by numeric user session, 7 here, and not by the stream session's name s1.
    ASSERT_EQ(redirection->leftoverSessions(), (std::vector<std::uint32_t>{7})) << "the stop left the drive";
    {
        // Drops the sweep made when the first session started, so the final check sees only the
        // second one's. The block releases the lock before the next session needs the log.
        std::lock_guard guard(log->lock);
        log->swept.clear();
    }

    recording->unmapLeaves = 0;
    // No drive fields this time, so a sweep can only come from the leftover record. It may finish
    // after start returns, hence the polling.
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    EXPECT_TRUE(drive::testing::eventually([&] { return redirection->leftoverSessions().empty(); }))
        << "the session without drives left them in the user's map";
    // The saved list has to be emptied too, or a later load would bring session 7 back.
    EXPECT_TRUE(stored->empty());
    std::lock_guard guard(log->lock);
    EXPECT_EQ(log->swept, std::vector<std::uint32_t>{7});
}

}  // namespace
}  // namespace host

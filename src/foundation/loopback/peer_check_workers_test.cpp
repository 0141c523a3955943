// The owner checks off the accept path: a slow check never holds the thread that hands
// connections over, every connection gets exactly one verdict or one discard, and the kept
// process id is asked again only when its time is up or its process ended.
#include "foundation/loopback/peer_check_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "foundation/time/wait_testing.h"

namespace host {
namespace {

using host::testing::eventually;

// What the workers did with each socket, and a gate the checks of chosen sockets wait at.
struct Seen {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::set<SocketValue> held;  // checks of these wait for the gate
    std::set<SocketValue> checking;
    std::map<SocketValue, bool> verdicts;
    std::multiset<SocketValue> discarded;

    bool check(SocketValue s) {
        std::unique_lock l(lock);
        checking.insert(s);
        opened.wait(l, [&] { return open || held.count(s) == 0; });
        return s % 2 == 0;
    }
    void verdict(SocketValue s, bool allowed) {
        std::lock_guard l(lock);
        verdicts.emplace(s, allowed);
    }
    void discard(SocketValue s) {
        std::lock_guard l(lock);
        discarded.insert(s);
    }
    void release() {
        {
            std::lock_guard l(lock);
            open = true;
        }
        opened.notify_all();
    }
    std::size_t verdictCount() {
        std::lock_guard l(lock);
        return verdicts.size();
    }
    bool isChecking(SocketValue s) {
        std::lock_guard l(lock);
        return checking.count(s) != 0;
    }
};

PeerCheckWorkers workersFor(Seen& seen, std::size_t threads, std::size_t queued) {
    return PeerCheckWorkers(
        threads, queued, [&seen](SocketValue s) { return seen.check(s); },
        [&seen](SocketValue s, bool allowed) { seen.verdict(s, allowed); }, [&seen](SocketValue s) { seen.discard(s); });
}

TEST(PeerCheckWorkers, ASlowCheckHoldsNeitherTheSubmitterNorTheOtherChecks) {
    Seen seen;
    seen.held = {2};
    PeerCheckWorkers workers = workersFor(seen, 2, 16);
    ASSERT_TRUE(workers.start());
    workers.submit(2);
    ASSERT_TRUE(eventually([&] { return seen.isChecking(2); }));
    for (SocketValue s = 3; s < 10; ++s) workers.submit(s);  // returns while 2's check waits
    EXPECT_TRUE(eventually([&] { return seen.verdictCount() == 7; })) << "the other thread checks on";
    seen.release();
    EXPECT_TRUE(eventually([&] { return seen.verdictCount() == 8; }));
    workers.stop();
    std::lock_guard l(seen.lock);
    for (const auto& [s, allowed] : seen.verdicts) EXPECT_EQ(allowed, s % 2 == 0) << s;
    EXPECT_TRUE(seen.discarded.empty());
}

TEST(PeerCheckWorkers, OverTheBoundAConnectionIsDiscardedAtOnce) {
    Seen seen;
    seen.held = {1, 2, 3};
    PeerCheckWorkers workers = workersFor(seen, 1, 2);
    ASSERT_TRUE(workers.start());
    workers.submit(1);
    ASSERT_TRUE(eventually([&] { return seen.isChecking(1); }));
    workers.submit(2);
    workers.submit(3);
    workers.submit(4);  // the queue holds 2 and 3
    {
        std::lock_guard l(seen.lock);
        EXPECT_EQ(seen.discarded, std::multiset<SocketValue>{4});
    }
    seen.release();
    EXPECT_TRUE(eventually([&] { return seen.verdictCount() == 3; }));
    workers.stop();
    workers.submit(5);  // stopped: discarded, never checked
    std::lock_guard l(seen.lock);
    EXPECT_EQ(seen.discarded, (std::multiset<SocketValue>{4, 5}));
    EXPECT_EQ(seen.verdicts.count(5), 0u);
}

// Whatever the moment of the stop, each connection is decided or discarded exactly once, and no
// verdict comes after stop returned.
TEST(PeerCheckWorkers, EveryConnectionIsDecidedOrDiscardedOnceAcrossAStop) {
    Seen seen;
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    PeerCheckWorkers workers(
        4, 64, [&seen](SocketValue s) { return seen.check(s); },
        [&](SocketValue s, bool allowed) {
            if (stopped) late.fetch_add(1);
            seen.verdict(s, allowed);
        },
        [&seen](SocketValue s) { seen.discard(s); });
    ASSERT_TRUE(workers.start());
    constexpr SocketValue kCount = 2000;
    for (SocketValue s = 0; s < kCount; ++s) {
        workers.submit(s);
        if (s == kCount / 2) {
            workers.stop();
            stopped = true;
        }
    }
    std::lock_guard l(seen.lock);
    EXPECT_EQ(late.load(), 0);
    for (SocketValue s = 0; s < kCount; ++s)
        EXPECT_EQ(seen.verdicts.count(s) + seen.discarded.count(s), 1u) << s;
}

TEST(KeptProcessId, AskedOncePerKeepAndAgainWhenItsProcessEnded) {
    struct Case {
        const char* name;
        std::uint64_t keepMs;
        bool exists;                 // whether the kept process still runs
        std::uint32_t second;        // a second get
        std::uint32_t afterRefusal;  // a refusal with that one
        std::size_t asked;
    };
    const Case cases[] = {
        {"kept, its process runs", 60000, true, 100, 100, 1},
        {"kept, its process ended", 60000, false, 100, 101, 2},
        {"kept no time", 0, true, 101, 101, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t asked = 0;
        KeptProcessId kept(
            [&] {
                ++asked;
                return asked == 1 ? 100u : 101u;
            },
            c.keepMs, [&](std::uint32_t) { return c.exists; });
        EXPECT_EQ(kept.get(), 100u);
        const std::uint32_t second = kept.get();
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(kept.afterRefusal(second), c.afterRefusal);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(KeptProcessId, ARefusalWithAStaleOrNoIdAsksNothing) {
    std::size_t asked = 0;
    std::uint32_t answer = 0;
    KeptProcessId kept(
        [&] {
            ++asked;
            return answer;
        },
        60000, [](std::uint32_t) { return false; });
    EXPECT_EQ(kept.get(), 0u);
    EXPECT_EQ(kept.afterRefusal(0), 0u) << "nothing runs: no question per refused connection";
    EXPECT_EQ(asked, 1u);
    answer = 7;
    EXPECT_EQ(kept.afterRefusal(5), 0u) << "not the kept one: the kept one stands";
    EXPECT_EQ(asked, 1u);
}

}  // namespace
}  // namespace host

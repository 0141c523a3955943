// The owner checks off the accept path: a slow check never holds the thread that hands
// connections over, every connection gets exactly one verdict or one discard, connections that
// wait share one reading of the connection table, and the kept process is kept by identity:
// asked again when its time is up or it ended, and never taken for the process that got its id.
#include "foundation/loopback/peer_check_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "foundation/loopback/peer_check_testing.h"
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
        threads, queued, [&seen](SocketValue s, LoopbackOwnerBatch&) { return seen.check(s); },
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
        4, 64, [&seen](SocketValue s, LoopbackOwnerBatch&) { return seen.check(s); },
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

// A connection table read that waits at a gate until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    std::size_t waiting = 0;

    void pass() {
        std::unique_lock l(lock);
        ++waiting;
        changed.notify_all();
        changed.wait(l, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard l(lock);
            open = true;
        }
        changed.notify_all();
    }
    bool someoneWaits() {
        std::lock_guard l(lock);
        return waiting != 0;
    }
};

// The owner comes from the connection table (as on Windows, where a flood grows the table):
// the connections that queued while one check read it are checked against one more reading, not
// one each, and the listener's own client among them is let in.
TEST(PeerCheckWorkers, ConnectionsQueuedDuringAReadShareTheNextReading) {
    constexpr std::uint32_t kClient = 7;
    constexpr std::uint32_t kNeighbour = 9;
    testing::FakeProcessTable machine;
    machine.start(kClient);
    machine.start(kNeighbour);
    Gate gate;
    machine.onLookup([&gate] { gate.pass(); });
    const LoopbackSocketAccess table = machine.access(false);
    Seen seen;
    PeerCheckWorkers workers(
        1, 256, [&](SocketValue s, LoopbackOwnerBatch& owners) { return loopbackPeerIs(table, s, kClient, &owners); },
        [&seen](SocketValue s, bool allowed) { seen.verdict(s, allowed); }, [&seen](SocketValue s) { seen.discard(s); });
    ASSERT_TRUE(workers.start());
    workers.submit(machine.connect(kNeighbour));
    ASSERT_TRUE(eventually([&] { return gate.someoneWaits(); })) << "the first check reads the table";
    std::set<SocketValue> clients;
    for (int i = 0; i < 255; ++i) {
        const SocketValue s = machine.connect(i % 50 == 25 ? kClient : kNeighbour);
        if (i % 50 == 25) clients.insert(s);
        workers.submit(s);
    }
    gate.release();
    ASSERT_TRUE(eventually([&] { return seen.verdictCount() == 256; }));
    workers.stop();
    EXPECT_EQ(machine.tableReads(), 2u) << "one reading for the first, one for the 255 that queued meanwhile";
    std::lock_guard l(seen.lock);
    EXPECT_TRUE(seen.discarded.empty());
    for (const auto& [s, allowed] : seen.verdicts) EXPECT_EQ(allowed, clients.count(s) != 0) << s;
}

// Only the lookups a check gives the batch read from it: another lookup on the checking thread,
// of a connection made after the batch's reading, reads the table afresh and finds its owner.
TEST(PeerCheckWorkers, ALookupWithoutTheBatchReadsAfresh) {
    constexpr std::uint32_t kClient = 7;
    testing::FakeProcessTable machine;
    machine.start(kClient);
    const LoopbackSocketAccess table = machine.access(false);
    std::mutex lock;
    std::vector<std::uint32_t> owners;  // of the late connection: through the batch, then without it
    Seen seen;
    PeerCheckWorkers workers(
        1, 4,
        [&](SocketValue s, LoopbackOwnerBatch& batch) {
            const bool allowed = loopbackPeerIs(table, s, kClient, &batch);
            const SocketValue late = machine.connect(kClient);
            std::lock_guard l(lock);
            owners = {loopbackPeerProcessId(table, late, &batch), loopbackPeerProcessId(table, late)};
            return allowed;
        },
        [&seen](SocketValue s, bool allowed) { seen.verdict(s, allowed); }, [&seen](SocketValue s) { seen.discard(s); });
    ASSERT_TRUE(workers.start());
    workers.submit(machine.connect(kClient));
    ASSERT_TRUE(eventually([&] { return seen.verdictCount() == 1; }));
    workers.stop();
    std::lock_guard l(lock);
    EXPECT_EQ(owners, (std::vector<std::uint32_t>{0, kClient})) << "the batch's reading predates it; a fresh one has it";
}

// The check a listener makes of its kept process, on a machine where that process ends and its
// id goes to another: through the one-connection question (Linux) and through the connection
// table (Windows), the process that took the id is refused however long the id is kept, and the
// service's new process is let in at once.
TEST(KeptProcessId, TheProcessThatTookAnEndedOnesIdIsRefused) {
    constexpr std::uint32_t kService = 100;
    constexpr std::uint32_t kRestarted = 200;
    for (const bool peerQuestion : {true, false}) {
        SCOPED_TRACE(peerQuestion ? "one-connection question" : "connection table");
        testing::FakeProcessTable machine;
        machine.start(kService);
        std::uint32_t answer = kService;  // what the service manager says
        std::size_t asked = 0;
        const LoopbackSocketAccess table = machine.access(peerQuestion);
        KeptProcessId kept(
            [&] {
                ++asked;
                return answer;
            },
            3600000, table.holdProcess);
        EXPECT_TRUE(loopbackPeerIsKept(table, machine.connect(kService), kept));

        machine.end(kService);  // the service stops...
        answer = 0;
        machine.start(kService);  // ...and another user's process gets its id
        EXPECT_FALSE(loopbackPeerIsKept(table, machine.connect(kService), kept));
        EXPECT_EQ(asked, 2u) << "asked again once the kept one had ended";
        EXPECT_FALSE(loopbackPeerIsKept(table, machine.connect(kService), kept));
        EXPECT_EQ(asked, 2u) << "nothing runs: no question per refused connection";

        machine.start(kRestarted);  // the service runs again, elsewhere
        answer = kRestarted;
        EXPECT_FALSE(loopbackPeerIsKept(table, machine.connect(kRestarted), kept)) << "within the keep, none is kept";
        KeptProcessId fresh([&] { return answer; }, 3600000, table.holdProcess);
        EXPECT_TRUE(loopbackPeerIsKept(table, machine.connect(kRestarted), fresh));
        EXPECT_FALSE(loopbackPeerIsKept(table, machine.connect(kService), fresh));
    }
}

// The kept process ends in the middle of the lookup, and the connection's holder hands it to a
// process that took the id meanwhile: the lookup's yes is not taken, and the service is asked
// once more.
TEST(KeptProcessId, AnIdTakenDuringTheLookupIsRefused) {
    constexpr std::uint32_t kService = 100;
    constexpr std::uint32_t kNeighbour = 300;
    for (const bool peerQuestion : {true, false}) {
        SCOPED_TRACE(peerQuestion ? "one-connection question" : "connection table");
        testing::FakeProcessTable machine;
        machine.start(kService);
        machine.start(kNeighbour);
        const SocketValue connection = machine.connect(kNeighbour);
        std::uint32_t answer = kService;
        std::size_t asked = 0;
        const LoopbackSocketAccess table = machine.access(peerQuestion);
        KeptProcessId kept(
            [&] {
                ++asked;
                return answer;
            },
            3600000, table.holdProcess);
        ASSERT_EQ(kept.get().processId, kService);
        bool handed = false;
        machine.onLookup([&] {
            if (handed) return;
            handed = true;
            machine.end(kService);
            answer = 0;
            machine.start(kService);
            machine.hand(connection, kService);
        });
        EXPECT_FALSE(loopbackPeerIsKept(table, connection, kept));
        EXPECT_TRUE(handed);
        EXPECT_EQ(asked, 2u);
    }
}

TEST(KeptProcessId, AskedOncePerKeepAndNeverForAnIdThatCannotBeHeld) {
    struct Case {
        const char* name;
        std::uint64_t keepMs;
        bool holdable;          // the answered id can be held
        std::uint32_t first;    // what get gives
        std::uint32_t second;   // and a second get
        std::size_t asked;
    };
    const Case cases[] = {
        {"kept", 3600000, true, 100, 100, 1},
        {"kept no time", 0, true, 100, 101, 2},
        {"no hold", 3600000, false, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeProcessTable machine;
        if (c.holdable) {
            machine.start(100);
            machine.start(101);
        }
        std::size_t asked = 0;
        KeptProcessId kept(
            [&] {
                ++asked;
                return asked == 1 ? 100u : 101u;
            },
            c.keepMs, machine.access(false).holdProcess);
        EXPECT_EQ(kept.get().processId, c.first);
        EXPECT_EQ(kept.get().processId, c.second);
        EXPECT_EQ(asked, c.asked);
    }
    // Without a way to hold a process nothing is kept: an id alone names no one for sure.
    KeptProcessId bare([] { return 100u; }, 3600000, {});
    EXPECT_EQ(bare.get().processId, 0u);
}

}  // namespace
}  // namespace host

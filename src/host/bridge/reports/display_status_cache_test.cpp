#include "host/bridge/reports/display_status_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace host {
namespace {

DisplayState sampleState(std::uint32_t width) {
    DisplayState state;
    state.owned = 1;
    state.monitors.push_back({"0", "\\\\.\\DISPLAY2", 0, 0, width, 1080, true});
    return state;
}

struct CacheFixture : ::testing::Test {
    std::int64_t nowNs = 10'000'000'000;
    DisplayStatusCache cache{[this] { return nowNs; }};
};

TEST_F(CacheFixture, StoreAfterInvalidationIsRefusedAndKeepsDefault) {
    const DisplayTicket ticket = cache.ticket(3, {7, 9});
    cache.invalidate();
    bool changed = false;
    EXPECT_FALSE(cache.store(ticket, sampleState(1920), nowNs, true, false, &changed));
    EXPECT_FALSE(changed) << "a refused store leaves the changed output alone";
    bool desktop = true, observed = true;
    EXPECT_EQ(cache.snapshot(3, true, &desktop, &observed), DisplayState{});
    EXPECT_FALSE(desktop);
    EXPECT_FALSE(observed);

    // A ticket taken after the invalidation works.
    EXPECT_TRUE(cache.store(cache.ticket(3, {7, 9}), sampleState(1920), nowNs, true, false));
    EXPECT_EQ(cache.snapshot(3, true), sampleState(1920));
}

TEST_F(CacheFixture, OneTicketServesSeveralStoresAndReportsChange) {
    const DisplayTicket ticket = cache.ticket(3, {});
    struct Case {
        const char* name;
        std::uint32_t width;
        bool desktop;
        bool changed;
    } cases[] = {
        {"first store", 1920, true, true},
        {"same state", 1920, true, false},
        {"desktop flag differs", 1920, false, true},
        {"monitor differs", 1280, false, true},
        {"same again", 1280, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool changed = !c.changed;
        EXPECT_TRUE(cache.store(ticket, sampleState(c.width), nowNs, c.desktop, false, &changed));
        EXPECT_EQ(changed, c.changed);
    }
    // Another session with the same state is a change too.
    bool changed = false;
    EXPECT_TRUE(cache.store(cache.ticket(4, {}), sampleState(1280), nowNs, false, false, &changed));
    EXPECT_TRUE(changed);
}

TEST_F(CacheFixture, SnapshotMatchesOnlyWantedSameSession) {
    ASSERT_TRUE(cache.store(cache.ticket(3, {}), sampleState(1920), nowNs - 2'500'000'000, true, true));
    struct Case {
        const char* name;
        std::uint32_t session;
        bool wanted;
        bool matched;
    } cases[] = {
        {"match", 3, true, true},
        {"not wanted (locked)", 3, false, false},
        {"other session", 4, true, false},
        {"no session", 0xFFFFFFFFu, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool desktop = !c.matched, observed = !c.matched;
        std::uint32_t age = 12345;
        const DisplayState state = cache.snapshot(c.session, c.wanted, &desktop, &observed, &age);
        EXPECT_EQ(state, c.matched ? sampleState(1920) : DisplayState{});
        EXPECT_EQ(desktop, c.matched);
        EXPECT_EQ(observed, c.matched);
        EXPECT_EQ(age, c.matched ? 2500u : 0xFFFFFFFFu);
    }
}

TEST_F(CacheFixture, AgeIsClampedBothWays) {
    struct Case {
        const char* name;
        std::int64_t observedAt;
        std::uint32_t age;
    } cases[] = {
        {"observed in the future", 20'000'000'000, 0},
        {"older than 32 bits of ms", 10'000'000'000 - 5'000'000'000'000'000, 0xFFFFFFFFu},
        {"just now", 10'000'000'000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cache.store(cache.ticket(1, {}), sampleState(800), c.observedAt, true, false));
        std::uint32_t age = 7;
        cache.snapshot(1, true, nullptr, nullptr, &age);
        EXPECT_EQ(age, c.age);
    }
}

TEST_F(CacheFixture, InvalidateEmptiesForEverySession) {
    ASSERT_TRUE(cache.store(cache.ticket(5, {}), sampleState(1920), nowNs, true, false));
    cache.invalidate();
    for (std::uint32_t session : {0u, 5u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(session);
        bool observed = true;
        EXPECT_EQ(cache.snapshot(session, true, nullptr, &observed), DisplayState{});
        EXPECT_FALSE(observed);
    }
}

// A prober racing with invalidations may never leave its result behind one: after the last
// invalidation has returned, every store made with an earlier ticket is refused.
TEST(DisplayStatusCacheRace, ProbeOverlappingInvalidationLosesItsStore) {
    DisplayStatusCache cache;
    std::atomic<bool> done{false};
    std::thread prober([&] {
        while (!done.load()) {
            const DisplayTicket ticket = cache.ticket(2, {});
            cache.store(ticket, sampleState(1920), 1, true, false);
        }
    });
    for (int i = 0; i < 2000; ++i) cache.invalidate();
    const DisplayTicket stale = cache.ticket(2, {});
    cache.invalidate();
    done = true;
    prober.join();
    cache.invalidate();
    EXPECT_FALSE(cache.store(stale, sampleState(640), 1, true, false));
    EXPECT_EQ(cache.snapshot(2, true), DisplayState{});
}

}  // namespace
}  // namespace host

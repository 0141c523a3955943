#include "stream/session/console_identity_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace host {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

StreamConsoleIdentity identityNamed(std::uint8_t marker) {
    StreamConsoleIdentity identity;
    identity.accountSid = {1, 5, marker};
    identity.sessionsComplete = true;
    return identity;
}

MachineFileStamp stamp(std::int64_t lastWrite) {
    MachineFileStamp s;
    s.volumeSerialNumber = 9;
    s.fileId[0] = 3;
    s.lastWriteTime = lastWrite;
    return s;
}

TEST(ConsoleIdentityCache, ReuseAndRecomputeTable) {
    const ConsoleIdentityKey base{4, 7, std::nullopt};
    struct Case {
        const char* name;
        std::int64_t secondAt;  // the first lookup is at 100 s
        ConsoleIdentityKey secondKey;
        bool recomputed;
    };
    ConsoleIdentityKey otherGeneration = base;
    otherGeneration.generation = 5;
    ConsoleIdentityKey otherSession = base;
    otherSession.sessionId = 8;
    ConsoleIdentityKey stamped = base;
    stamped.extra = stamp(1);
    const Case cases[] = {
        {"equal key within 60 s", 159 * kSecond, base, false},
        {"equal key at the same instant", 100 * kSecond, base, false},
        {"60 s old", 160 * kSecond, base, true},
        {"clock earlier than the store", 99 * kSecond, base, true},
        {"session change generation moved", 101 * kSecond, otherGeneration, true},
        {"another session", 101 * kSecond, otherSession, true},
        {"credentials file appeared", 101 * kSecond, stamped, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleIdentityCache cache;
        int computations = 0;
        auto compute = [&] { return identityNamed(static_cast<std::uint8_t>(++computations)); };
        EXPECT_EQ(cache.get(100 * kSecond, base, compute), identityNamed(1));
        const StreamConsoleIdentity second = cache.get(c.secondAt, c.secondKey, compute);
        EXPECT_EQ(computations, c.recomputed ? 2 : 1);
        EXPECT_EQ(second, identityNamed(c.recomputed ? 2 : 1));
        // What was recomputed is kept under its own key.
        EXPECT_EQ(cache.get(c.secondAt, c.secondKey, compute), second);
        EXPECT_EQ(computations, c.recomputed ? 2 : 1);
    }
}

TEST(ConsoleIdentityCache, StampsCompareAsAWhole) {
    ConsoleIdentityCache cache;
    int computations = 0;
    auto compute = [&] { return identityNamed(static_cast<std::uint8_t>(++computations)); };
    const ConsoleIdentityKey a{1, 7, stamp(10)};
    cache.get(kSecond, a, compute);
    cache.get(kSecond, ConsoleIdentityKey{1, 7, stamp(10)}, compute);
    EXPECT_EQ(computations, 1);
    cache.get(kSecond, ConsoleIdentityKey{1, 7, stamp(11)}, compute);
    EXPECT_EQ(computations, 2) << "a rewritten credentials file";
}

TEST(ConsoleIdentityCache, InvalidationDropsTheValueAndOneComputedAcrossIt) {
    ConsoleIdentityCache cache;
    const ConsoleIdentityKey key{1, 7, std::nullopt};
    int computations = 0;
    cache.get(kSecond, key, [&] { return identityNamed(static_cast<std::uint8_t>(++computations)); });
    cache.invalidate();
    const StreamConsoleIdentity across = cache.get(kSecond, key, [&] {
        ++computations;
        cache.invalidate();  // a session change lands while the identity is computed
        return identityNamed(2);
    });
    EXPECT_EQ(across, identityNamed(2)) << "answered once";
    cache.get(kSecond, key, [&] { return identityNamed(static_cast<std::uint8_t>(++computations)); });
    EXPECT_EQ(computations, 3) << "but not kept";
}

TEST(ConsoleIdentityCache, ComputationFailureStoresNothing) {
    ConsoleIdentityCache cache;
    const ConsoleIdentityKey key{1, 7, std::nullopt};
    EXPECT_THROW(cache.get(kSecond, key, []() -> StreamConsoleIdentity { throw std::runtime_error("x"); }),
                 std::runtime_error);
    int computations = 0;
    cache.get(kSecond, key, [&] { return identityNamed(static_cast<std::uint8_t>(++computations)); });
    EXPECT_EQ(computations, 1);
}

TEST(ConsoleIdentityCache, ConcurrentComputationsBothStoreAndTheLaterStoreWins) {
    ConsoleIdentityCache cache;
    const ConsoleIdentityKey key{1, 7, std::nullopt};
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool releaseFirst = false;
    bool firstDone = false;
    // Both miss the cache and compute at once; the first one is let go first.
    auto computeAs = [&](std::uint8_t marker) {
        return [&, marker] {
            std::unique_lock lock(mutex);
            ++inside;
            changed.notify_all();
            if (marker == 1) {
                changed.wait(lock, [&] { return releaseFirst; });
            } else {
                changed.wait(lock, [&] { return firstDone; });
            }
            return identityNamed(marker);
        };
    };
    StreamConsoleIdentity one, two;
    std::thread a([&] {
        one = cache.get(kSecond, key, computeAs(1));
        std::lock_guard lock(mutex);
        firstDone = true;
        changed.notify_all();
    });
    std::thread b([&] { two = cache.get(kSecond, key, computeAs(2)); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; }));
        releaseFirst = true;
        changed.notify_all();
    }
    a.join();
    b.join();
    EXPECT_EQ(one, identityNamed(1));
    EXPECT_EQ(two, identityNamed(2)) << "each caller gets what it computed";
    int computations = 0;
    EXPECT_EQ(cache.get(kSecond, key, [&] {
        ++computations;
        return identityNamed(3);
    }),
              identityNamed(2));
    EXPECT_EQ(computations, 0);
}

}  // namespace
}  // namespace host

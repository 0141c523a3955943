#include "input/caret_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/time/wait_testing.h"
#include "input/settled_rects.h"

namespace host {
namespace {

using testing::eventually;

TEST(CaretMessage, Text) {
    EXPECT_EQ(caretJson("s\"1\\", CaretObservation{}), R"({"type":"caret","sessionId":"s\"1\\","has":false})");
    CaretObservation o{true, -2147483647 - 1, 0, 1, 18, 1920, 1080};
    EXPECT_EQ(caretJson("s", o), R"({"type":"caret","sessionId":"s","has":true,"x":-2147483648,"y":0,"w":1,"h":18,"sw":1920,"sh":1080})");
}

TEST(CaretMessage, Normaliser) {
    const InputRect capture{100, 50, 2020, 1130};
    struct Case {
        const char* name;
        InputRect caret;
        InputRect capture;
        CaretObservation expected;
    };
    const Case cases[] = {
        {"top-left, zero width", {100, 50, 100, 68}, capture, {true, 0, 0, 1, 18, 1920, 1080}},
        {"edges given backwards", {110, 68, 108, 50}, capture, {true, 8, 0, 2, 18, 1920, 1080}},
        {"left edge on the right edge", {2020, 60, 2022, 70}, capture, {}},
        {"clipped on the right", {2015, 60, 2030, 70}, capture, {true, 1915, 10, 5, 10, 1920, 1080}},
        {"above the capture", {200, 49, 201, 60}, capture, {}},
        {"capture one pixel wide", {100, 50, 101, 60}, {100, 50, 101, 1130}, {}},
        {"capture too wide", {0, 0, 1, 1}, {0, 0, 65536, 100}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalizeCaret(c.caret, c.capture), c.expected);
    }
}

TEST(CaretMessage, CoalescingSpacesReportsBy66Ms) {
    constexpr std::int64_t ms = 1'000'000;
    CaretCoalescer c;
    const CaretObservation a{true, 1, 1, 1, 10, 100, 100};
    const CaretObservation b{true, 2, 1, 1, 10, 100, 100};
    ASSERT_EQ(c.offer(a, 0), a);  // nothing sent yet: at once
    c.sent(a, 0);
    EXPECT_EQ(c.offer(b, 10 * ms), std::nullopt);
    EXPECT_EQ(c.waitMs(10 * ms), 56);
    EXPECT_EQ(c.due(65 * ms), std::nullopt);
    ASSERT_EQ(c.due(66 * ms), b);
    c.sent(b, 66 * ms);
    EXPECT_EQ(c.offer(b, 200 * ms), std::nullopt) << "the same report is never sent twice";
    EXPECT_EQ(c.waitMs(200 * ms), 40);
}

// A watch thread over a scripted platform: a caret that moves on a test clock.
TEST(CaretTracker, WatchReportsThroughTheSinkAndStartsOneThread) {
    std::mutex mutex;
    std::vector<std::string> sent;
    std::atomic<int> begins{0};
    std::atomic<int> ends{0};
    std::atomic<std::int64_t> clock{0};
    CaretTracker::Platform platform;
    platform.nowNs = [&] { return clock.load(); };
    platform.begin = [&](CaretTracker::Run&) { ++begins; };
    platform.end = [&](CaretTracker::Run&) { ++ends; };
    platform.guiThreadCaret = [] { return std::optional<InputRect>(InputRect{110, 60, 112, 78}); };
    platform.waitAndDispatch = [&](CaretTracker::Run&, std::int64_t) {
        clock += 300'000'000;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    CaretTracker tracker(
        [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(text);
        },
        1500, platform);
    tracker.setTarget("s1", {100, 50, 2020, 1130});
    tracker.setWatching(true);
    tracker.setWatching(true);
    eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !sent.empty();
    });
    tracker.setWatching(false);
    tracker.setWatching(false);
    EXPECT_EQ(begins.load(), 1);
    EXPECT_EQ(ends.load(), 1);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(sent.size(), 1u) << "an unchanged caret is reported once";
    EXPECT_EQ(sent[0], R"({"type":"caret","sessionId":"s1","has":true,"x":10,"y":10,"w":2,"h":18,"sw":1920,"sh":1080})");
}

TEST(CaretTracker, AThreadStuckInThePlatformIsAbandoned) {
    // Outlives the test: the abandoned thread still takes it when it gets going.
    static std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    CaretTracker::Platform platform;
    platform.nowNs = [] { return std::int64_t{0}; };
    platform.begin = [&](CaretTracker::Run&) { std::lock_guard<std::mutex> wait(gate); };
    const std::uint64_t before = CaretTracker::abandonedThreads();
    {
        CaretTracker tracker([](const std::string&) {}, 20, platform);
        tracker.setWatching(true);
        tracker.setWatching(false);
        EXPECT_EQ(CaretTracker::abandonedThreads(), before + 1);
        tracker.setWatching(true);  // a new thread at once
        EXPECT_TRUE(tracker.watching());
        hold.unlock();
    }
}

TEST(SettledRects, Readings) {
    using Reading = std::optional<std::vector<InputRect>>;
    const std::vector<InputRect> a{{0, 0, 10, 10}, {10, 0, 20, 10}};
    const std::vector<InputRect> b{{0, 0, 12, 10}};
    const std::vector<InputRect> swapped{a[1], a[0]};
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        int deadlineMs;
        Reading result;
        int sleeps;
    };
    const Case cases[] = {
        {"second reading", {a, a}, 1000, a, 1},
        {"A, B, B", {a, b, b}, 1000, b, 2},
        {"A, none, A, A", {a, std::nullopt, a, a}, 1000, a, 3},
        {"another order", {a, swapped, swapped}, 1000, swapped, 2},
        {"deadline closer than one interval", {a, a}, 50, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t next = 0;
        int sleeps = 0;
        auto now = std::chrono::steady_clock::time_point{};
        std::atomic<bool> stop{false};
        const Reading result = awaitSettledRects(
            [&] { return next < c.readings.size() ? c.readings[next++] : Reading{}; },
            [&](std::chrono::milliseconds d) {
                ++sleeps;
                now += d;
            },
            [&] { return now; }, now + std::chrono::milliseconds(c.deadlineMs), stop, std::chrono::milliseconds(100));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(sleeps, c.sleeps);
    }
    // Stop set during a sleep ends the wait right after it.
    std::atomic<bool> stop{false};
    int readings = 0;
    const Reading result = awaitSettledRects(
        [&] {
            ++readings;
            return Reading{a};
        },
        [&](std::chrono::milliseconds) { stop = true; }, [] { return std::chrono::steady_clock::time_point{}; },
        std::chrono::steady_clock::time_point{} + std::chrono::seconds(8), stop, std::chrono::milliseconds(100));
    EXPECT_FALSE(result);
    EXPECT_EQ(readings, 1);
}

}  // namespace
}  // namespace host

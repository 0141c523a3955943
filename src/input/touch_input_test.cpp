#include "input/touch_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "foundation/time/wait_testing.h"

namespace host {
namespace {

// A platform that records every injection and answers from a script (0 once it is empty), on a
// clock the test moves.
struct Platform {
    std::mutex mutex;
    std::vector<std::vector<TouchRecord>> calls;
    std::deque<std::uint32_t> answers;
    int initialisations = 0;
    bool initialiseOk = true;
    std::atomic<std::int64_t> now{1'000'000'000};
    std::vector<std::int64_t> sleeps;

    TouchInjectionBackend backend() {
        return {[this] {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++initialisations;
                    return initialiseOk;
                },
                [this](const std::vector<TouchRecord>& records) {
                    std::lock_guard<std::mutex> lock(mutex);
                    calls.push_back(records);
                    if (answers.empty()) return 0u;
                    const std::uint32_t a = answers.front();
                    answers.pop_front();
                    return a;
                }};
    }
    std::unique_ptr<TouchInjector> make(bool keepAlive = false) {
        return std::make_unique<TouchInjector>(
            backend(), [] { return InputRect{0, 0, 1920, 1080}; }, keepAlive, [this] { return now.load(); },
            [this](std::int64_t until) { sleeps.push_back(until - now.load()); });
    }
    std::vector<std::vector<TouchRecord>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(calls, {});
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

const InputRect kRegion{0, 0, 1920, 1080};

std::vector<TouchContactInput> frame(const std::string& contacts) {
    auto parsed = parseTouchEvent(parseControlJson(R"({"type":"input","event":"touch","contacts":)" + contacts + "}"));
    EXPECT_TRUE(parsed.has_value()) << contacts;
    return parsed.value_or(std::vector<TouchContactInput>{});
}

TouchRecord record(std::uint32_t id, std::uint32_t flags, std::int32_t x, std::int32_t y) {
    TouchRecord r;
    r.pointerId = id;
    r.pointerFlags = flags;
    r.x = x;
    r.y = y;
    return r;
}

TEST(TouchFrames, ParseRules) {
    struct Case {
        const char* name;
        std::string message;
        bool valid;
    };
    std::string eleven = "[";
    for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"phase":"down","x":0,"y":0})";
    eleven += "]";
    const Case cases[] = {
        {"one contact", R"([{"id":7,"phase":"down","x":0.5,"y":0.5,"pressure":1,"w":0.01,"h":0.01}])", true},
        {"eleven contacts", eleven, false},
        {"none", "[]", false},
        {"repeated id", R"([{"id":1,"phase":"down","x":0,"y":0},{"id":1,"phase":"move","x":0,"y":0}])", false},
        {"w without h", R"([{"id":1,"phase":"down","x":0,"y":0,"w":0.1}])", false},
        {"zero w", R"([{"id":1,"phase":"down","x":0,"y":0,"w":0,"h":0.1}])", false},
        {"unknown contact member", R"([{"id":1,"phase":"down","x":0,"y":0,"force":1}])", false},
        {"fractional id", R"([{"id":1.5,"phase":"down","x":0,"y":0}])", false},
        {"unknown phase", R"([{"id":1,"phase":"hover","x":0,"y":0}])", false},
        {"x beyond 1", R"([{"id":1,"phase":"down","x":1.0001,"y":0}])", false},
        {"pressure beyond 1", R"([{"id":1,"phase":"down","x":0,"y":0,"pressure":1.5}])", false},
        {"contact not an object", R"([5])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseTouchEvent(parseControlJson(R"({"type":"input","event":"touch","contacts":)" + c.message + "}"))
                      .has_value(),
                  c.valid);
    }
    EXPECT_FALSE(parseTouchEvent(parseControlJson(
                     R"({"type":"input","event":"touch","topologyEpoch":1,"contacts":[{"id":1,"phase":"down","x":0,"y":0}]})"))
                     .has_value());
}

TEST(TouchFrames, DownMoveUpAndTheirRecords) {
    Platform p;
    auto touch = p.make();
    ASSERT_TRUE(touch->apply(frame(R"([{"id":7,"phase":"down","x":0.5,"y":0.5}])"), kRegion, p.now));
    ASSERT_TRUE(touch->apply(frame(R"([{"id":7,"phase":"move","x":0,"y":0}])"), kRegion, p.now));
    ASSERT_TRUE(touch->apply(frame(R"([{"id":7,"phase":"up","x":1,"y":1}])"), kRegion, p.now));
    EXPECT_EQ(p.take(), (std::vector<std::vector<TouchRecord>>{{record(0, kPointerDown, 960, 540)},
                                                                {record(0, kPointerUpdate, 0, 0)},
                                                                {record(0, kPointerUpdate, 1919, 1079)},
                                                                {record(0, kPointerUp, 1919, 1079)}}));
    EXPECT_EQ(touch->activeCount(), 0u);
    EXPECT_EQ(p.initialisations, 1);
    // A move for an unknown id is skipped: nothing to inject, and the frame counts as applied.
    EXPECT_TRUE(touch->apply(frame(R"([{"id":9,"phase":"move","x":0,"y":0}])"), kRegion, p.now));
    EXPECT_TRUE(p.take().empty());
}

TEST(TouchFrames, Refusals) {
    Platform p;
    auto touch = p.make();
    std::string eight = "[";
    for (int i = 0; i < 8; ++i) eight += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"phase":"down","x":0,"y":0})";
    ASSERT_TRUE(touch->apply(frame(eight + "]"), kRegion, p.now));
    p.take();
    EXPECT_FALSE(touch->apply(frame(R"([{"id":20,"phase":"down","x":0,"y":0},{"id":21,"phase":"down","x":0,"y":0},{"id":22,"phase":"down","x":0,"y":0}])"), kRegion, p.now));
    EXPECT_FALSE(touch->apply(frame(R"([{"id":3,"phase":"down","x":0,"y":0}])"), kRegion, p.now));
    EXPECT_FALSE(touch->apply(frame(R"([{"id":30,"phase":"down","x":0,"y":0}])"), {0, 0, 1921, 1080}, p.now));
    EXPECT_TRUE(p.take().empty());
    EXPECT_EQ(touch->activeCount(), 8u);
}

TEST(TouchFrames, PressureAndContactArea) {
    Platform p;
    auto touch = p.make();
    ASSERT_TRUE(touch->apply(frame(R"([{"id":1,"phase":"down","x":0.5,"y":0.5,"pressure":0.3,"w":0.01,"h":0.01}])"),
                             kRegion, p.now));
    ASSERT_TRUE(touch->apply(frame(R"([{"id":1,"phase":"move","x":0,"y":0}])"), kRegion, p.now));
    const auto calls = p.take();
    ASSERT_EQ(calls.size(), 2u);
    TouchRecord down = record(0, kPointerDown, 960, 540);
    down.touchMask = kTouchMaskPressure | kTouchMaskContactArea;
    down.pressure = 307;
    down.contact = {950, 535, 971, 546};
    EXPECT_EQ(calls[0].at(0), down);
    // Without pressure and size the slot keeps its pressure and its half sizes, clipped.
    TouchRecord moved = record(0, kPointerUpdate, 0, 0);
    moved.touchMask = down.touchMask;
    moved.pressure = 307;
    moved.contact = {0, 0, 11, 6};
    EXPECT_EQ(calls[1].at(0), moved);
}

TEST(TouchFrames, NotReadyIsRetriedOtherErrorsLiftEverything) {
    Platform p;
    auto touch = p.make();
    p.answers = {21, 21};
    EXPECT_TRUE(touch->apply(frame(R"([{"id":1,"phase":"down","x":0,"y":0}])"), kRegion, p.now));
    EXPECT_EQ(p.take().size(), 3u);
    EXPECT_EQ(p.sleeps, (std::vector<std::int64_t>{1'000'000, 1'000'000}));
    p.answers = {5};
    EXPECT_FALSE(touch->apply(frame(R"([{"id":2,"phase":"down","x":0,"y":0}])"), kRegion, p.now));
    const auto calls = p.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<TouchRecord>{record(0, kPointerCanceled, 0, 0), record(1, kPointerCanceled, 0, 0)}));
    EXPECT_EQ(touch->activeCount(), 0u);
}

TEST(TouchFrames, FailedInitialisationIsRetriedByTheNextFrame) {
    Platform p;
    auto touch = p.make();
    p.initialiseOk = false;
    EXPECT_FALSE(touch->apply(frame(R"([{"id":1,"phase":"down","x":0,"y":0}])"), kRegion, p.now));
    p.initialiseOk = true;
    EXPECT_TRUE(touch->apply(frame(R"([{"id":1,"phase":"down","x":0,"y":0}])"), kRegion, p.now));
    EXPECT_EQ(p.initialisations, 2);
}

TEST(TouchKeepAlive, ResendsHeldContactsAndLiftsThemAfterThirtySecondsWithoutInput) {
    Platform p;
    auto touch = p.make(true);
    ASSERT_TRUE(touch->apply(frame(R"([{"id":7,"phase":"down","x":0.5,"y":0.5}])"), kRegion, p.now));
    p.take();
    // 1 s without frames: the contact is re-sent as an update.
    p.now += 1'000'000'000;
    ASSERT_TRUE(testing::eventually([&] { return p.count() >= 1; }));
    EXPECT_EQ(p.take().at(0), (std::vector<TouchRecord>{record(0, kPointerUpdate, 960, 540)}));
    // 30 s without touch input: lifted with UP | CANCELED.
    p.now += 29'000'000'000;
    ASSERT_TRUE(testing::eventually([&] { return touch->activeCount() == 0; }));
    const auto calls = p.take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (std::vector<TouchRecord>{record(0, kPointerCanceled, 960, 540)}));
}

TEST(TouchKeepAlive, DestructionLiftsHeldContacts) {
    Platform p;
    auto touch = p.make(true);
    ASSERT_TRUE(touch->apply(frame(R"([{"id":7,"phase":"down","x":0,"y":0}])"), kRegion, p.now));
    p.take();
    touch.reset();
    EXPECT_EQ(p.take(), (std::vector<std::vector<TouchRecord>>{{record(0, kPointerCanceled, 0, 0)}}));
}

}  // namespace
}  // namespace host

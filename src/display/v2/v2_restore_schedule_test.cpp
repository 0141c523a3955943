/*
 * Drives the scheduler with a hand-moved clock and checks at which times attempts start and which
 * of them ask to discard a stale record. World supplies each hook the scheduler needs and records
 * what it calls. One test uses a real thread to cover the hand-over of the busy flag. The last two
 * leave the scheduler aside and check the message exchange with the worker and the reading of its
 * reply.
 */
#include "display/v2/v2_restore_schedule.h"
#include "foundation/time/wait_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

namespace host {
namespace {

using testing::eventually;

// One call of the attempt hook, with the clock value at which it came.
struct Attempt {
    std::int64_t at;
    bool discardStale;
    friend bool operator==(const Attempt&, const Attempt&) = default;
};
void PrintTo(const Attempt& a, std::ostream* os) { *os << "{" << a.at << (a.discardStale ? " discard}" : "}"); }

// The restore thread runs inline so that the injected clock alone decides.
struct World {
    std::int64_t now = 0;
    bool stateExists = true;
    bool blocked = false;
    bool succeed = false;
    bool threadFails = false;
    int archives = 0;
    std::optional<std::uint32_t> console = 1;
    std::vector<Attempt> attempts;

    // The hooks capture this, so a World must outlive its scheduler; the tests declare it first,
    // which destroys it last.
    DisplayV2RestoreHooks hooks() {
        DisplayV2RestoreHooks h;
        h.enabled = [] { return true; };
        h.blocked = [this] { return blocked; };
        h.archiveLegacy = [this] { ++archives; };
        h.stateExists = [this] { return stateExists; };
        h.consoleSession = [this] { return console; };
        h.attempt = [this](std::uint32_t, bool discard) {
            attempts.push_back({now, discard});
            return succeed;
        };
        h.startThread = [this](std::function<void()> body) {
            if (threadFails) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            body();
            // The default-constructed thread is not joinable, so the scheduler's join() has
            // nothing to wait for. As the body has already run, the busy flag is down again when
            // schedule() returns.
            return std::thread();
        };
        return h;
    }
    // The clock keeps its value between calls and ends one step past the limit: after a run to
    // 140000 the next one starts at 141000.
    void runUntil(DisplayV2RestoreScheduler& s, std::int64_t end) {
        for (; now <= end; now += 1000) s.schedule(now);
    }
};

TEST(DisplayV2RestoreSchedule, FailedAttemptsBackOffAndThenAskToDiscardStaleState) {
    World world;
    DisplayV2RestoreScheduler scheduler(world.hooks());
    world.runUntil(scheduler, 140000);
    // The gaps are 5, 10, 20, 40 and 60 s, and the sixth attempt is the first to ask for
    // discarding.
    const std::vector<Attempt> want = {{0, false},     {5000, false},  {15000, false},
                                       {35000, false}, {75000, false}, {135000, true}};
    EXPECT_EQ(world.attempts, want);
    world.attempts.clear();
    world.succeed = true;
    world.runUntil(scheduler, 265000);
    // 60 s after the sixth comes the seventh, still discarding; after its success the plain
    // request comes back, and with it the 5 s delay.
    const std::vector<Attempt> after = {{195000, true}, {255000, false}, {260000, false}, {265000, false}};
    EXPECT_EQ(world.attempts, after);
    // The legacy archive runs on the first unblocked pass only, however many passes follow.
    EXPECT_EQ(world.archives, 1);
    EXPECT_FALSE(scheduler.busy);
}

TEST(DisplayV2RestoreSchedule, NoAttemptWithoutStateOrConsoleOrWhileBlocked) {
    struct Case {
        const char* name;
        std::function<void(World&)> setup;
        int archives;
    };
    // The archive step lies between the checks: a blocked pass ends before it, while a missing
    // state or console is noticed only after it.
    const Case cases[] = {
        {"no state", [](World& w) { w.stateExists = false; }, 1},
        {"console locked or not the active session", [](World& w) { w.console = std::nullopt; }, 1},
        {"blocked", [](World& w) { w.blocked = true; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.setup(world);
        DisplayV2RestoreScheduler scheduler(world.hooks());
        world.runUntil(scheduler, 3000);
        EXPECT_TRUE(world.attempts.empty());
        // A pass that starts nothing uses up no back-off, so an attempt can begin as soon as the
        // obstacle is gone.
        EXPECT_EQ(scheduler.nextRestoreMs, 0);
        EXPECT_EQ(world.archives, c.archives);
    }
}

TEST(DisplayV2RestoreSchedule, AThreadThatCannotStartLeavesNoMaintenanceBehind) {
    World world;
    world.threadFails = true;
    DisplayV2RestoreScheduler scheduler(world.hooks());
    EXPECT_THROW(scheduler.schedule(0), std::system_error);
    EXPECT_FALSE(scheduler.busy);
    // The flag rose and fell again within the call, and the owner still has to hear of it.
    EXPECT_TRUE(scheduler.changed);
    world.threadFails = false;
    // The failed start counts as an attempt, so the next one is due after the first delay of 5000
    // ms.
    world.now = 5000;
    world.runUntil(scheduler, 5000);
    EXPECT_EQ(world.attempts, (std::vector<Attempt>{{5000, false}}));
}

TEST(DisplayV2RestoreSchedule, RealThreadClearsTheFlagWhenDone) {
    World world;
    world.succeed = true;
    DisplayV2RestoreHooks hooks = world.hooks();
    hooks.startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
    DisplayV2RestoreScheduler scheduler(std::move(hooks));
    scheduler.schedule(0);
    // The flag falls on the other thread as its last step, after the success has already set
    // attempts back to 0.
    EXPECT_TRUE(eventually([&] { return !scheduler.busy; }));
    scheduler.join();
    EXPECT_EQ(scheduler.attempts, 0u);
    EXPECT_EQ(world.attempts.size(), 1u);
}

TEST(DisplayV2RestoreSchedule, ExchangeServesDisplayRequestsUntilTheReply) {
    struct Case {
        const char* name;
        std::vector<std::string> fromWorker;
        bool replied;
        std::vector<std::string> sent;
    };
    const std::string restored = R"({"type":"worker.v2.restored","outcome":1})";
    // In the two cases that end early, the final reply stays unread in the queue. A malformed
    // request sends nothing back, so the restore request remains the only text sent.
    const Case cases[] = {
        {"a size request, then the reply",
         {R"({"type":"worker.v2.display.size"})", restored},
         true,
         {R"({"type":"worker.v2.restore","discardStale":true})", "size answered"}},
        {"a malformed request ends it", {R"({"type":"worker.v2.display.bad"})", restored}, false,
         {R"({"type":"worker.v2.restore","discardStale":true})"}},
        {"another message ends it", {R"({"type":"worker.stream.failure"})", restored}, false,
         {R"({"type":"worker.v2.restore","discardStale":true})"}},
        {"silence", {}, false, {R"({"type":"worker.v2.restore","discardStale":true})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<std::string> queue(c.fromWorker.begin(), c.fromWorker.end());
        std::vector<std::string> sent;
        // The stopping hook stays empty, which the exchange takes as not stopping.
        DisplayV2RestoreChannel channel;
        channel.send = [&](const std::string& t) { return sent.push_back(t), true; };
        channel.receive = [&]() -> std::optional<Json> {
            // An empty queue stands for a read that failed or timed out.
            if (queue.empty()) return std::nullopt;
            const std::string t = queue.front();
            queue.pop_front();
            return parseControlJson(t);
        };
        channel.packet = [](const Json& m) -> std::pair<bool, std::string> {
            const std::string type = jsonString(&jsonMember(&m, "type"));
            if (type == "worker.v2.display.size") return {true, "size answered"};
            if (type == "worker.v2.display.bad") return {true, ""};
            return {false, ""};
        };
        const auto reply = exchangeDisplayV2Restore(channel, true);
        EXPECT_EQ(reply.has_value(), c.replied);
        EXPECT_EQ(sent, c.sent);
    }
    EXPECT_EQ(displayV2RestoreRequestJson(false), R"({"type":"worker.v2.restore"})");
}

TEST(DisplayV2RestoreSchedule, EventValuesFromTheReply) {
    struct Case {
        const char* reply;
        bool ok, changed;
        std::uint32_t stage, expected;
    };
    // Values out of range become 0 rather than the nearest limit: 256 exceeds the 255 allowed for
    // stage, and 65 the 64 allowed for a count. Fractions, negative numbers and an outcome given
    // as a string are dropped in the same way.
    const Case cases[] = {
        {R"({"outcome":2,"stage":3,"expected":2})", true, true, 3, 2},
        {R"({"outcome":1,"stage":0,"expected":64})", true, false, 0, 64},
        {R"({"outcome":3,"stage":256,"expected":65})", false, false, 0, 0},
        {R"({"outcome":"1","stage":4.5,"expected":-1})", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto e = displayV2RestoreEvent(parseControlJson(c.reply));
        EXPECT_EQ(e.ok, c.ok);
        EXPECT_EQ(e.changed, c.changed);
        EXPECT_EQ(e.stage, c.stage);
        EXPECT_EQ(e.expected, c.expected);
    }
    const auto consoleFlags = displayV2RestoreEvent(parseControlJson(R"({"consoleExpected":1,"consoleActive":true})"));
    // Only a literal true sets a flag; the number 1 does not.
    EXPECT_FALSE(consoleFlags.consoleExpected);
    EXPECT_TRUE(consoleFlags.consoleActive);
    EXPECT_FALSE(displayV2RestoreEvent(std::nullopt).ok);
}

}  // namespace
}  // namespace host

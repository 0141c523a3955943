#include "host/bridge/session/track_relay_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <vector>

#include "broker/channel/agent_testing.h"
#include "broker/relays/broker_track_relay.h"

namespace host {
namespace {

// A relay whose connections follow a script: each run either connects first or not, then
// ends with the scripted result. Past the script no connection is established.
class ScriptedRelay : public TrackRelay {
public:
    struct Step {
        bool connects;
        int result;
    };

    void open(const TrackRelayOpen&, TrackRelayCallbacks c) override { callbacks = std::move(c); }
    bool waitConnected(std::int64_t) override { return false; }
    bool enqueue(bool, std::vector<std::uint8_t>) override { return false; }
    void closeConnection() override {
        stopping = true;
        closes++;
        { std::lock_guard lock(queueLock); }
        queueReady.notify_all();
    }
    void stop() override {
        stopping = true;
        closeConnection();
        if (thread.joinable()) thread.join();
    }
    int run(const TrackRelayOpen&, TrackRelayStatus& status) override {
        const Step step = runs < script.size() ? script[runs] : Step{false, kTrackRelayNotConnected};
        ++runs;
        if (step.connects) {
            {
                std::lock_guard lock(queueLock);
                reconnecting = false;
                queued = 0;
            }
            status.connected = true;
            status.failing = false;
            status.attempts = 0;
            queueReady.notify_all();
        }
        if (onRun) onRun();
        return step.result;
    }
    void clearQueueLocked() override {
        queued = 0;
        clears++;
    }

    std::vector<Step> script;
    std::function<void()> onRun;
    std::size_t runs = 0;
    int queued = 5;  // frames waiting when a series starts
    std::atomic<int> clears{0}, closes{0}, resets{0}, failures{0};
    std::thread thread;
};

// A tick clock that moves only when the thread waits.
struct FakeClock {
    std::uint64_t now = 1000000;
    std::vector<std::uint32_t> delays;

    TrackRelayThreadAccess access() {
        TrackRelayThreadAccess a;
        a.tickMs = [this] { return now; };
        a.wait = [this](std::unique_lock<std::mutex>& lock, std::condition_variable&, std::uint32_t delayMs,
                        const std::function<bool()>&) {
            EXPECT_TRUE(lock.owns_lock());
            delays.push_back(delayMs);
            now += delayMs;
        };
        return a;
    }
};

TrackRelayOpen resumable(bool resume = true) {
    TrackRelayOpen o;
    o.sessionId = "s";
    o.resume = resume;
    return o;
}

void countCallbacks(ScriptedRelay& relay) {
    relay.callbacks.resetInput = [&relay] { relay.resets++; };
    relay.callbacks.failed = [&relay] { relay.failures++; };
}

TEST(TrackRelayThread, BacksOffDoublingUpTo2000MsForAtMostSixtySeconds) {
    ScriptedRelay relay;
    countCallbacks(relay);
    relay.stopping = false;
    relay.script = {{true, kTrackRelayLost}};  // then nothing connects again
    FakeClock clock;
    trackRelayThread(relay, resumable(), clock.access());

    ASSERT_GE(clock.delays.size(), 5u);
    EXPECT_EQ(std::vector<std::uint32_t>(clock.delays.begin(), clock.delays.begin() + 4),
              (std::vector<std::uint32_t>{250, 500, 1000, 2000}));
    for (std::size_t i = 4; i < clock.delays.size(); ++i) EXPECT_EQ(clock.delays[i], 2000u) << i;
    // The last attempt is the first one at or after 60 s from the loss.
    const std::uint64_t total = std::accumulate(clock.delays.begin(), clock.delays.end(), std::uint64_t{0});
    EXPECT_GE(total, kTrackRelayResumeWindowMs);
    EXPECT_LT(total - clock.delays.back(), kTrackRelayResumeWindowMs);
    EXPECT_EQ(relay.runs, clock.delays.size() + 1);

    EXPECT_EQ(relay.resets.load(), 1) << "one resuming callback per series";
    EXPECT_EQ(relay.clears.load(), 1);
    EXPECT_EQ(relay.failures.load(), 1);
    EXPECT_EQ(relay.closes.load(), 1);
    EXPECT_TRUE(relay.stopping.load());
}

TEST(TrackRelayThread, FirstFailureEmptiesTheQueueBeforeTheResumingCallback) {
    ScriptedRelay relay;
    relay.stopping = false;
    relay.script = {{true, kTrackRelayLost}, {false, kTrackRelayNotConnected}, {false, kTrackRelayStopped}};
    bool reconnectingSeen = false;
    int queuedSeen = -1;
    relay.callbacks.resetInput = [&] {
        std::lock_guard lock(relay.queueLock);
        reconnectingSeen = relay.reconnecting;
        queuedSeen = relay.queued;
        relay.resets++;
    };
    FakeClock clock;
    trackRelayThread(relay, resumable(), clock.access());
    EXPECT_TRUE(reconnectingSeen);
    EXPECT_EQ(queuedSeen, 0);
    EXPECT_EQ(relay.resets.load(), 1);
    EXPECT_EQ(clock.delays, (std::vector<std::uint32_t>{250, 500}));
    EXPECT_EQ(relay.closes.load(), 1);
}

TEST(TrackRelayThread, AReconnectionStartsANewSeries) {
    ScriptedRelay relay;
    countCallbacks(relay);
    relay.stopping = false;
    relay.script = {{true, kTrackRelayLost},
                    {false, kTrackRelayNotConnected},
                    {true, kTrackRelayLost},
                    {false, kTrackRelayNotConnected},
                    {false, kTrackRelayStopped}};
    FakeClock clock;
    trackRelayThread(relay, resumable(), clock.access());
    EXPECT_EQ(clock.delays, (std::vector<std::uint32_t>{250, 500, 250, 500}));
    EXPECT_EQ(relay.resets.load(), 2);
    EXPECT_EQ(relay.clears.load(), 2);
    EXPECT_EQ(relay.failures.load(), 1);
}

TEST(TrackRelayThread, SeriesLongerThanTheWindowEndEvenWhenTheClockJumps) {
    ScriptedRelay relay;
    countCallbacks(relay);
    relay.stopping = false;
    relay.script = {{true, kTrackRelayLost}, {false, kTrackRelayNotConnected}, {false, kTrackRelayNotConnected}};
    FakeClock clock;
    int run = 0;
    relay.onRun = [&] {
        // The second run comes back 59 999 ms after the loss, the third one after a clock
        // that went backwards.
        if (++run == 2) clock.now += 59999 - 250;
        if (run == 3) clock.now -= 100000;
    };
    trackRelayThread(relay, resumable(), clock.access());
    EXPECT_EQ(relay.runs, 3u);
    EXPECT_EQ(clock.delays, (std::vector<std::uint32_t>{250, 500}));
    EXPECT_EQ(relay.failures.load(), 1);
}

TEST(TrackRelayThread, EndsWithoutRetryingWhenNothingCanBeResumed) {
    struct Case {
        const char* name;
        bool resume;
        ScriptedRelay::Step step;
    } cases[] = {
        {"no resume protocol", false, {true, kTrackRelayLost}},
        {"no resume, never connected", false, {false, kTrackRelayNotConnected}},
        {"stopped", true, {true, kTrackRelayStopped}},
        {"broker refused", true, {true, kTrackRelayRefused}},
        {"never connected", true, {false, kTrackRelayNotConnected}},
        {"lost without a connection", true, {false, kTrackRelayLost}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRelay relay;
        countCallbacks(relay);
        relay.stopping = false;
        relay.script = {c.step};
        FakeClock clock;
        trackRelayThread(relay, resumable(c.resume), clock.access());
        EXPECT_EQ(relay.runs, 1u);
        EXPECT_TRUE(clock.delays.empty());
        EXPECT_EQ(relay.resets.load(), 0);
        EXPECT_EQ(relay.clears.load(), 0);
        EXPECT_EQ(relay.closes.load(), 1);
        EXPECT_EQ(relay.failures.load(), 1);
        EXPECT_TRUE(relay.stopping.load());
    }
}

TEST(TrackRelayThread, ARelayThatThrowsStillClosesAndReports) {
    ScriptedRelay relay;
    countCallbacks(relay);
    relay.stopping = false;
    relay.onRun = [] { throw std::runtime_error("broken"); };
    trackRelayThread(relay, resumable(), FakeClock().access());
    EXPECT_EQ(relay.closes.load(), 1);
    EXPECT_EQ(relay.failures.load(), 1);
}

TEST(TrackRelayThread, StopWakesTheBackOffWaitPromptly) {
    ScriptedRelay relay;
    countCallbacks(relay);
    relay.stopping = false;
    relay.script = {{true, kTrackRelayLost}};
    std::promise<void> waiting;
    TrackRelayThreadAccess access;
    // The real wait on the relay's condition variable, stretched to 30 s so that only a wake-up
    // can end it early.
    access.wait = [&waiting, first = true](std::unique_lock<std::mutex>& lock, std::condition_variable& ready,
                                           std::uint32_t delayMs, const std::function<bool()>& stopped) mutable {
        if (first) waiting.set_value();
        first = false;
        ready.wait_for(lock, std::chrono::milliseconds(delayMs) * 120, stopped);
    };
    relay.thread = startTrackRelayThread(relay, resumable(), access);
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto before = std::chrono::steady_clock::now();
    relay.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(relay.runs, 1u);
    EXPECT_EQ(relay.failures.load(), 1);
}

TEST(TrackRelayThread, RealClockRetriesUntilStopped) {
    ScriptedRelay relay;
    countCallbacks(relay);
    relay.stopping = false;
    relay.script = {{true, kTrackRelayLost}};
    std::promise<void> retried;
    relay.onRun = [&relay, &retried] {
        if (relay.runs == 2) retried.set_value();
    };
    relay.thread = startTrackRelayThread(relay, resumable());
    ASSERT_EQ(retried.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    relay.stop();
    EXPECT_GE(relay.runs, 2u);
    EXPECT_EQ(relay.resets.load(), 1);
    EXPECT_EQ(relay.failures.load(), 1);
}

TEST(TrackRelayThread, TheBrokerRelayResumesALostConnectionWithBackOff) {
    testing::FakeChannel channel;
    for (int i = 0; i < 40; ++i) channel.script(testing::FakeConnection{0, i == 0 ? 101u : 503u});
    FakeClock clock;
    std::promise<void> failed;
    std::atomic<int> resets{0};
    TrackRelayLinks links;
    links.credentials = [] { return TrackRelayCredentials{u"https://broker.test", u"", "token"}; };
    links.channel = channel.access();
    links.startThread = [&clock](TrackRelay& relay, TrackRelayOpen connection) {
        return startTrackRelayThread(relay, std::move(connection), clock.access());
    };
    WebSocketTrackRelay relay(std::move(links));
    TrackRelayCallbacks callbacks;
    callbacks.resetInput = [&resets] { resets++; };
    callbacks.failed = [&failed] { failed.set_value(); };
    const std::string session = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    relay.open(TrackRelayOpen{session, "wss://broker.test/api/v1/hosts/sessions/" + session + "/tracks", true, Json()},
               std::move(callbacks));
    ASSERT_TRUE(relay.waitConnected(5000));
    relay.closeConnection();  // the established connection breaks
    ASSERT_EQ(failed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    relay.stop();
    ASSERT_GE(clock.delays.size(), 5u);
    EXPECT_EQ(std::vector<std::uint32_t>(clock.delays.begin(), clock.delays.begin() + 5),
              (std::vector<std::uint32_t>{250, 500, 1000, 2000, 2000}));
    EXPECT_EQ(resets.load(), 1);
    EXPECT_EQ(channel.attempts(), static_cast<int>(clock.delays.size()) + 1);
}

TEST(TrackRelayThread, RetryDelays) {
    const std::uint32_t expected[] = {250, 500, 1000, 2000, 2000, 2000};
    for (std::uint32_t attempts = 0; attempts < 6; ++attempts)
        EXPECT_EQ(trackRelayRetryDelayMs(attempts), expected[attempts]) << attempts;
    EXPECT_EQ(trackRelayRetryDelayMs(0xFFFFFFFFu), 2000u);
}

}  // namespace
}  // namespace host

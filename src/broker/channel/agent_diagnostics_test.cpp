#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "broker/channel/agent.h"
#include "broker/channel/agent_testing.h"

namespace host {
namespace {

using testing::FakeBrokerStatus;
using testing::FakeChannel;
using testing::ManualClock;

const char kAccept[] =
    "{\"type\":\"host.capabilities.ack\",\"accepted\":true,\"diagnosticsProtocol\":\"host-diagnostics-v1\"}";
const char kRequest[] = "{\"type\":\"host.diagnostics.request\"}";

// A bridge whose report can be held back, counting reports and acknowledgements.
class ReportingBridge : public AgentBridge {
public:
    std::string diagnostics() override {
        std::unique_lock<std::mutex> lock(mutex);
        ++reports;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [this] { return !hold; });
        return report;
    }
    bool diagnosticsAcknowledged(bool accepted) override {
        std::lock_guard<std::mutex> lock(mutex);
        acknowledgements.push_back(accepted);
        return more;
    }
    int reportCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    int reports = 0;
    bool hold = false;
    bool more = false;
    std::string report = "{\"protocol\":\"host-diagnostics-v1\"}";
    std::vector<bool> acknowledgements;
};

// An agent that is never started: the test drives the sender's scheduling itself.
struct Scheduler {
    FakeChannel channel;
    ManualClock clock;
    ReportingBridge bridge;
    std::atomic<bool> pending{false};
    std::atomic<int> drains{0};
    std::unique_ptr<Agent> agent;

    explicit Scheduler(bool withBridge = true) {
        AgentPlatform platform = clock.platform(channel);
        platform.observationsPending = [this] { return pending.load(); };
        platform.drainObservations = [this] {
            ++drains;
            pending = false;
        };
        agent = std::make_unique<Agent>(nullptr, withBridge ? &bridge : nullptr, nullptr, nullptr, std::move(platform));
    }
    bool settle() {
        for (int i = 0; i < 1000 && agent->diagnosticsRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !agent->diagnosticsRunning();
    }
    // One pass of the sender at the clock's tick; true when a report was built.
    bool pass() {
        const int before = bridge.reportCount();
        agent->scheduleDiagnostics();
        EXPECT_TRUE(settle());
        return bridge.reportCount() > before;
    }
};

TEST(DiagnosticsScheduler, TimingTable) {
    struct Step {
        const char* name;
        std::int64_t advanceMs;  // the clock moves first (may go back)
        const char* control;     // then this message arrives (may be null)
        bool report;             // then one sender pass builds a report or not
    };
    const Step steps[] = {
        {"never before acceptance", 0, nullptr, false},
        {"a request before acceptance is ignored", 40000, kRequest, false},
        {"first report right after acceptance", 0, kAccept, true},
        {"nothing due after 1 s", 1000, nullptr, false},
        {"a request waits for the 5000 ms floor", 0, kRequest, false},
        {"still inside the floor", 3999, nullptr, false},
        {"the floor reached", 1, nullptr, true},
        {"the request was used up", 5000, nullptr, false},
        {"29 999 ms after the last without a request", 24999, nullptr, false},
        {"30 000 ms after the last", 1, nullptr, true},
        {"a second acceptance does not make a report due", 6000, kAccept, false},
        {"a clock that went back is not a due time", -10000, kRequest, false},
        {"once the clock passes the last report again", 15000, nullptr, true},
        {"withdrawn acceptance stops reports", 40000, "{\"type\":\"host.capabilities.ack\",\"accepted\":true}", false},
        {"a new acceptance reports at once when spaced", 5000, kAccept, true},
    };
    Scheduler s;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        s.clock.tick = static_cast<std::uint64_t>(static_cast<std::int64_t>(s.clock.tick.load()) + step.advanceMs);
        if (step.control) s.agent->control(step.control);
        EXPECT_EQ(s.pass(), step.report);
    }
}

TEST(DiagnosticsScheduler, OneTaskAtATimeAndTheDrainBetweenReports) {
    Scheduler s;
    s.bridge.hold = true;
    s.agent->control(kAccept);
    s.agent->scheduleDiagnostics();
    {
        std::unique_lock<std::mutex> lock(s.bridge.mutex);
        ASSERT_TRUE(s.bridge.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.bridge.reports == 1; }));
    }
    EXPECT_EQ(s.drains.load(), 1) << "the drain runs before every report";
    // While the task runs, neither a due report nor waiting observations start another.
    s.clock.tick += 60000;
    s.agent->control(kRequest);
    s.pending = true;
    s.agent->scheduleDiagnostics();
    EXPECT_TRUE(s.agent->diagnosticsRunning());
    s.bridge.release();
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.bridge.reportCount(), 1);

    // The request is still due: the next pass reports (and drains first).
    EXPECT_TRUE(s.pass());
    EXPECT_EQ(s.drains.load(), 2);
    // Not due, but observations wait: a task only drains.
    s.pending = true;
    EXPECT_FALSE(s.pass());
    EXPECT_EQ(s.drains.load(), 3);
    // Nothing due and nothing waiting: no task.
    EXPECT_FALSE(s.pass());
    EXPECT_EQ(s.drains.load(), 3);
}

TEST(DiagnosticsScheduler, TheWorkersAgentHasNoDiagnostics) {
    Scheduler s(false);
    s.agent->control(kAccept);
    s.pending = true;
    s.agent->scheduleDiagnostics();
    EXPECT_FALSE(s.agent->diagnosticsRunning());
    EXPECT_EQ(s.drains.load(), 0);
}

TEST(DiagnosticsAcknowledgement, OnlyTheBooleanTrueAccepts) {
    struct Case {
        const char* name;
        const char* message;
        bool more;
        bool accepted;
        bool due;
    };
    const Case cases[] = {
        {"accepted", "{\"type\":\"host.diagnostics.ack\",\"accepted\":true}", false, true, false},
        {"accepted with more waiting", "{\"type\":\"host.diagnostics.ack\",\"accepted\":true}", true, true, true},
        {"text true", "{\"type\":\"host.diagnostics.ack\",\"accepted\":\"true\"}", false, false, false},
        {"number 1", "{\"type\":\"host.diagnostics.ack\",\"accepted\":1}", false, false, false},
        {"missing", "{\"type\":\"host.diagnostics.ack\"}", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scheduler s;
        s.agent->control(kAccept);
        ASSERT_TRUE(s.pass());
        s.bridge.more = c.more;
        s.agent->control(c.message);
        ASSERT_EQ(s.bridge.acknowledgements.size(), 1u);
        EXPECT_EQ(s.bridge.acknowledgements[0], c.accepted);
        EXPECT_EQ(s.agent->diagnosticsDue(), c.due);
    }
}

// Through the host channel: the report travels in its envelope; an oversized one stays home.
TEST(DiagnosticsScheduler, ReportGoesOutOnTheHostChannel) {
    FakeChannel channel;
    FakeBrokerStatus broker;
    ManualClock clock;
    ReportingBridge bridge;
    bridge.report = "{\"protocol\":\"host-diagnostics-v1\",\"big\":\"" + std::string(6144, 'x') + "\"}";
    AgentBrokerLinks links = broker.links();
    AgentPlatform platform = clock.platform(channel);
    Agent agent(nullptr, &bridge, nullptr, &links, std::move(platform));
    AgentCredentials credentials;
    credentials.origin = u"https://broker.test";
    credentials.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
    agent.start(credentials);
    ASSERT_TRUE(channel.waitUpgrades(1));
    channel.pushText(kAccept);
    for (int i = 0; i < 1000 && bridge.reportCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(bridge.reportCount(), 1);

    {
        std::lock_guard<std::mutex> lock(bridge.mutex);
        bridge.report = "{\"protocol\":\"host-diagnostics-v1\"}";
    }
    clock.tick += 5000;
    channel.pushText(kRequest);
    // A control message wakes the sender: a ping's answer makes it pass its loop again.
    for (int i = 0; i < 200 && bridge.reportCount() < 2; ++i) {
        channel.pushText("{\"type\":\"ping\",\"id\":\"p\"}");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(channel.waitSent([](const std::vector<std::string>& sent) {
        for (const auto& s : sent)
            if (s.find("host.diagnostics") != std::string::npos) return true;
        return false;
    }));
    agent.stop();
    int diagnosticsMessages = 0;
    for (const std::string& s : channel.sent()) {
        if (s.find("\"type\":\"host.diagnostics\"") == std::string::npos) continue;
        ++diagnosticsMessages;
        EXPECT_EQ(s, "{\"type\":\"host.diagnostics\",\"report\":{\"protocol\":\"host-diagnostics-v1\"}}");
    }
    EXPECT_EQ(diagnosticsMessages, 1) << "the oversized report was not sent";
    EXPECT_FALSE(agent.diagnosticsRunning());
}

}  // namespace
}  // namespace host

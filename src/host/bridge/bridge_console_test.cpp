#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "accounts/local_accounts.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"
#include "foundation/platform/thread_start_testing.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::eventually;
using testing::FakeQemuConsole;
using testing::leaseQemuConsole;
using testing::SinkRecorder;
using namespace std::chrono_literals;

constexpr const char* kConsoleId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kConsoleNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

Json consoleMessage(const char* type, const std::string& extra, const std::string& id = kConsoleId) {
    return parseControlJson(std::string("{\"type\":\"") + type + "\",\"operationId\":" + jsonQuote(id) +
                            ",\"nonce\":" + jsonQuote(kConsoleNonce) + extra + "}");
}

Json prepare(const std::string& confirmed = ",\"userConfirmed\":true") {
    return consoleMessage("host.console.prepare", confirmed);
}

std::string result(const std::string& rest) {
    return std::string("{\"type\":\"host.console.result\",\"operationId\":\"") + kConsoleId + "\",\"nonce\":\"" +
           kConsoleNonce + "\"" + rest + "}";
}

const StreamConsoleBinding kSource{2, 0x1234, 0, *sidFromText(u"S-1-5-21-1-2-3-1001")};

WindowsSessionReadiness eligibleVerdict() {
    WindowsSessionReadiness r;
    r.binding = kSource;
    r.consoleSessionId = 1;
    r.reason = "rdp_session_active";
    r.eligible = true;
    return r;
}

// A bridge whose console readiness and console worker are played by the test.
struct ConsoleHarness {
    BridgeHarness h;
    std::mutex mutex;
    WindowsSessionReadiness verdict = eligibleVerdict();
    bool verdictThrows = false;
    int evaluations = 0;
    std::atomic<bool> gateOpen{true}, holdWorker{false}, moved{false};
    // A QEMU console hand-off that holds the console when the bridge is made.
    bool qemuLease = false;
    FakeQemuConsole qemu;
    SinkRecorder qemuReplies;
    std::atomic<int> launches{0};
    // The worker is started by the bridge's session worker launch instead of launchConsoleWorker.
    bool throughSessionLaunch = false;
    std::weak_ptr<void> lastGateTicket;
    std::vector<std::string> toWorker;

    struct Worker : ConsoleWorkerLink {
        explicit Worker(ConsoleHarness& harness, const std::atomic<bool>& stop) : h(harness), stop(stop) {}
        bool send(const std::string& text) override {
            const Json message = parseControlJson(text);
            const std::string type = jsonString(&jsonMember(&message, "type"));
            {
                std::lock_guard lock(h.mutex);
                h.toWorker.push_back(type);
            }
            if (type == "worker.console.prepare") eventually([&] { return !h.holdWorker.load() || stop.load(); }, 20s);
            if (std::optional<std::string> reply = h.answer(message)) outbox.push_back(*reply);
            return true;
        }
        std::optional<std::string> receive(std::int64_t) override {
            if (outbox.empty()) return std::nullopt;
            std::string text = outbox.front();
            outbox.pop_front();
            return text;
        }
        ConsoleHarness& h;
        const std::atomic<bool>& stop;
        std::deque<std::string> outbox;
    };

    // The worker's answer to a step of the transfer: prepared, then moved onto the console.
    std::optional<std::string> answer(const Json& message) {
        const std::string type = jsonString(&jsonMember(&message, "type"));
        const std::string head = displayOperationCorrelationJson(readDisplayOperationCorrelation(message));
        if (type == "worker.console.prepare")
            return "{\"type\":\"worker.console.prepared\"," + head +
                   R"(,"ok":true,"attempted":false,"reason":"","systemError":0})";
        if (type != "worker.console.apply") return std::nullopt;
        moved = true;
        return "{\"type\":\"worker.console.result\"," + head +
               R"(,"ok":true,"attempted":true,"reason":"","systemError":0})";
    }

    std::unique_ptr<ServiceBridge> make() {
        if (qemuLease) h.qemu = &qemu;
        BridgePlatform p = h.platform();
        if (throughSessionLaunch) {
            // The bridge's own launch: the worker answers over its pipe.
            testing::FakeWorkerPlan plan;
            plan.script = [this](testing::ScriptedWorkerEnd& worker) {
                while (std::optional<std::string> text = worker.readText())
                    if (std::optional<std::string> reply = answer(parseControlJson(*text))) worker.sendText(*reply);
            };
            h.workers.setPlan(plan);
        } else {
            p.launchConsoleWorker = [this](std::uint32_t session, const std::atomic<bool>& stop) {
                EXPECT_EQ(session, 2u);
                ++launches;
                return std::make_unique<Worker>(*this, stop);
            };
        }
        BridgeNeighbours n = h.neighbours();
        n.display.catalogGateEnterExclusive = [this]() -> std::shared_ptr<void> {
            if (!gateOpen.load()) return nullptr;
            auto ticket = std::make_shared<int>(1);
            lastGateTicket = ticket;
            return ticket;
        };
        n.capabilities.readMachineSettings = [] { return Json(); };
        n.capabilities.consoleIdentity = [](std::uint32_t) { return StreamConsoleIdentity{}; };
        n.capabilities.consoleDisplayStatus = [](const ConsoleIdentityFunction&) {
            ConsoleDisplayStatus status;
            status.nativeProviderEnabled = true;
            return status;
        };
        n.capabilities.sessionReadiness = [this](const ConsoleDisplayStatus&) {
            std::lock_guard lock(mutex);
            ++evaluations;
            if (verdictThrows) throw std::runtime_error("sessions unreadable");
            if (moved.load()) {
                WindowsSessionReadiness ready;
                ready.binding = kSource;
                ready.consoleSessionId = 2;
                ready.reason.clear();
                ready.ready = true;
                return ready;
            }
            return verdict;
        };
        auto bridge = std::make_unique<ServiceBridge>(p, std::move(n));
        if (qemuLease) {
            EXPECT_TRUE(leaseQemuConsole(*bridge, qemuReplies));
        }
        return bridge;
    }
};

TEST(ConsoleControl, ImmediateAnswers) {
    struct Case {
        const char* name;
        std::string message;
        std::function<void(ConsoleHarness&)> arrange;
        std::string expected;
        bool evaluates;
    };
    WindowsSessionReadiness inUse;
    inUse.consoleSessionId = 1;
    inUse.reason = "console_in_use";
    WindowsSessionReadiness ready;
    ready.binding = kSource;
    ready.consoleSessionId = 2;
    ready.reason.clear();
    ready.ready = true;
    const std::string cancelled = result(R"(,"ok":false,"attempted":false,"reason":"operation_cancelled")");
    const std::string busy = result(R"(,"ok":false,"attempted":false,"reason":"console_busy")");
    const std::vector<Case> cases = {
        {"userConfirmed missing", "", [](ConsoleHarness&) {}, cancelled, false},
        {"userConfirmed false", R"(,"userConfirmed":false)", [](ConsoleHarness&) {}, cancelled, false},
        {"userConfirmed as text", R"(,"userConfirmed":"true")", [](ConsoleHarness&) {}, cancelled, false},
        {"QEMU hand-off holds the console", R"(,"userConfirmed":true)", [](ConsoleHarness& c) { c.qemuLease = true; },
         busy, false},
        {"activity gate closed", R"(,"userConfirmed":true)", [](ConsoleHarness& c) { c.gateOpen = false; }, busy,
         false},
        {"sessions unreadable", R"(,"userConfirmed":true)", [](ConsoleHarness& c) { c.verdictThrows = true; },
         result(R"(,"ok":false,"attempted":false,"reason":"windows_session_unknown")"), true},
        {"another user at the console", R"(,"userConfirmed":true)", [inUse](ConsoleHarness& c) { c.verdict = inUse; },
         result(R"(,"ok":false,"attempted":false,"reason":"console_in_use")"), true},
        {"already on the console", R"(,"userConfirmed":true)", [ready](ConsoleHarness& c) { c.verdict = ready; },
         result(R"(,"ok":true,"attempted":false,"reason":"")"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleHarness harness;
        c.arrange(harness);
        auto bridge = harness.make();
        bridge->consoleControl(prepare(c.message), harness.h.client.sink());
        EXPECT_EQ(harness.h.client.texts(), std::vector<std::string>{c.expected});
        EXPECT_EQ(harness.evaluations > 0, c.evaluates);
        EXPECT_EQ(harness.launches.load(), 0);
        EXPECT_EQ(bridge->consoleOperationActive(), harness.qemuLease) << "only the lease holds the console";
        EXPECT_TRUE(harness.lastGateTicket.expired());
    }
}

TEST(ConsoleControl, MalformedMessagesAreNotAnswered) {
    ConsoleHarness harness;
    auto bridge = harness.make();
    const Json noNonce = parseControlJson(std::string(R"({"type":"host.console.prepare","operationId":")") +
                                          kConsoleId + R"(","userConfirmed":true})");
    EXPECT_THROW(bridge->consoleControl(noNonce, harness.h.client.sink()), std::runtime_error);
    EXPECT_TRUE(harness.h.client.texts().empty());
    EXPECT_EQ(harness.evaluations, 0);
}

TEST(ConsoleControl, TransferRunsTheWorkerAndAnswersOnce) {
    ConsoleHarness harness;
    auto bridge = harness.make();
    bridge->consoleControl(prepare(), harness.h.client.sink());
    ASSERT_TRUE(eventually([&] { return !bridge->consoleOperationActive() && !harness.h.client.texts().empty(); }, 20s));
    EXPECT_EQ(harness.h.client.texts(),
              std::vector<std::string>{result(R"(,"ok":true,"attempted":true,"reason":"","systemError":0)")});
    EXPECT_EQ(harness.toWorker, (std::vector<std::string>{"worker.console.prepare", "worker.console.apply"}));
    EXPECT_TRUE(harness.lastGateTicket.expired());
}

// A transfer whose thread cannot start (no thread or memory left) is answered, gives its gate
// ticket back and leaves no operation holding the console: the next prepare runs.
TEST(ConsoleControl, ATransferWhoseThreadCannotStartIsAnsweredAndTheNextRuns) {
    ConsoleHarness harness;
    auto bridge = harness.make();
    {
        testing::RefusedThreadStarts refused(ThreadRole::consoleTransfer, 1);
        bridge->consoleControl(prepare(), harness.h.client.sink());
        EXPECT_EQ(refused.left(), 0u);
    }
    EXPECT_EQ(harness.h.client.texts(),
              std::vector<std::string>{result(R"(,"ok":false,"attempted":false,"reason":"worker_failed")")});
    EXPECT_FALSE(bridge->consoleOperationActive());
    EXPECT_TRUE(harness.lastGateTicket.expired());
    EXPECT_EQ(harness.launches.load(), 0);

    SinkRecorder next;
    bridge->consoleControl(prepare(), next.sink());
    ASSERT_TRUE(eventually([&] { return !bridge->consoleOperationActive() && !next.texts().empty(); }, 20s));
    EXPECT_EQ(next.texts(), std::vector<std::string>{result(R"(,"ok":true,"attempted":true,"reason":"","systemError":0)")});
}

// The broker's result waits for the transfer worker's teardown, which gives it the short grace of
// a worker without a session display to give back.
TEST(ConsoleControl, TheTransferWorkerIsTornDownWithTheShortGrace) {
    ConsoleHarness harness;
    harness.throughSessionLaunch = true;
    auto bridge = harness.make();
    bridge->consoleControl(prepare(), harness.h.client.sink());
    ASSERT_TRUE(eventually([&] { return !bridge->consoleOperationActive() && !harness.h.client.texts().empty(); }, 20s));
    EXPECT_EQ(harness.h.client.texts(),
              std::vector<std::string>{result(R"(,"ok":true,"attempted":true,"reason":"","systemError":0)")});
    EXPECT_EQ(harness.h.workers.graces(), (std::vector<std::optional<std::int64_t>>{kShortLivedWorkerGraceMs}));
}

TEST(ConsoleControl, WhileATransferRuns) {
    ConsoleHarness harness;
    harness.holdWorker = true;
    auto bridge = harness.make();
    bridge->consoleControl(prepare(), harness.h.client.sink());
    ASSERT_TRUE(bridge->consoleOperationActive());
    EXPECT_NE(bridge->capabilities().find("\"consoleRecoveryAvailable\":false"), std::string::npos);

    // A prepare of another operation is busy; the same prepare asked again (a broker that lost
    // its answer) is answered by the running transfer alone; a cancel of another operation
    // changes nothing.
    const char* other = "0f8fad5b-d9cb-469f-a165-70867728950f";
    SinkRecorder second;
    bridge->consoleControl(consoleMessage("host.console.prepare", ",\"userConfirmed\":true", other), second.sink());
    ASSERT_EQ(second.texts().size(), 1u);
    EXPECT_NE(second.texts()[0].find(R"("ok":false,"attempted":false,"reason":"console_busy")"), std::string::npos)
        << second.texts()[0];
    SinkRecorder retried;
    bridge->consoleControl(prepare(), retried.sink());
    EXPECT_TRUE(retried.texts().empty()) << "the retry was told " << retried.texts()[0];
    bridge->consoleControl(consoleMessage("host.console.cancel", "", other), second.sink());
    harness.holdWorker = false;
    ASSERT_TRUE(eventually([&] { return !bridge->consoleOperationActive() && !harness.h.client.texts().empty(); }, 20s));
    EXPECT_EQ(harness.h.client.texts(),
              std::vector<std::string>{result(R"(,"ok":true,"attempted":true,"reason":"","systemError":0)")});
    EXPECT_EQ(second.texts().size(), 1u);
    EXPECT_TRUE(retried.texts().empty());
    EXPECT_EQ(harness.launches.load(), 1) << "one transfer ran";
}

TEST(ConsoleControl, MatchingCancelEndsTheTransfer) {
    ConsoleHarness harness;
    harness.holdWorker = true;
    auto bridge = harness.make();
    bridge->consoleControl(prepare(), harness.h.client.sink());
    bridge->consoleControl(consoleMessage("host.console.cancel", ""), harness.h.client.sink());
    ASSERT_TRUE(eventually([&] { return !bridge->consoleOperationActive() && !harness.h.client.texts().empty(); }, 20s));
    EXPECT_EQ(harness.h.client.texts(),
              std::vector<std::string>{
                  result(R"(,"ok":false,"attempted":false,"reason":"operation_cancelled","systemError":0)")});
    EXPECT_FALSE(harness.moved.load());
    EXPECT_TRUE(harness.lastGateTicket.expired());
}

TEST(ConsoleControl, CapabilitiesFollowTheVerdict) {
    ConsoleHarness harness;
    auto bridge = harness.make();
    std::string text = bridge->capabilities();
    EXPECT_NE(text.find(R"("consoleRecoverySupported":true,"consoleRecoveryAvailable":true,"consoleRecoveryReason":"rdp_session_active")"),
              std::string::npos)
        << text;
    harness.verdict.eligible = false;
    harness.verdict.reason = "console_in_use";
    text = bridge->capabilities();
    EXPECT_NE(text.find(R"("consoleRecoveryAvailable":false,"consoleRecoveryReason":"console_in_use")"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace host

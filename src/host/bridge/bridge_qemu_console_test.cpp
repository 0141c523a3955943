// The QEMU console hand-off on the bridge, with the hand-off worker played by the test and a
// hand-driven steady clock: the broker's messages and their answers, the lease and its end, the
// release that frees the console for the next console operation, and a worker that outlives
// its teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::eventually;
using testing::FakeQemuConsole;
using testing::FakeWorkerPlan;
using testing::kQemuNonce;
using testing::kQemuOperationId;
using testing::qemuConsoleMessage;
using testing::qemuConsolePrepare;
using testing::SinkRecorder;

constexpr char kOtherOperation[] = "7c1f9a1b-1d4c-4b9f-8a62-3e5d8a0b2f66";

std::string qemuResult(const char* rest, const char* operationId = kQemuOperationId) {
    return std::string(R"({"type":"host.qemu-console.result","protocol":"qemu-console-v2","operationId":")") +
           operationId + R"(","nonce":")" + kQemuNonce + "\"," + rest + "}";
}

std::string held(std::uint32_t sequence) {
    return std::string(R"({"type":"host.qemu-console.held","protocol":"qemu-console-v2","operationId":")") +
           kQemuOperationId + R"(","nonce":")" + kQemuNonce + R"(","sequence":)" + std::to_string(sequence) +
           R"(,"leaseMs":30000})";
}

Json renew(std::uint32_t sequence) { return qemuConsoleMessage("renew", ",\"sequence\":" + std::to_string(sequence)); }

struct QemuHarness {
    BridgeHarness h;
    FakeQemuConsole qemu;
    SinkRecorder broker;
    std::atomic<std::int64_t> nowMs{5000000};
    std::atomic<bool> gateOpen{true};

    bool pipeWorker = false;  // the bridge's own worker launch over h.workers, not the fake

    std::unique_ptr<ServiceBridge> make() {
        h.qemu = &qemu;
        BridgePlatform p = h.platform();
        if (pipeWorker) p.launchQemuWorker = nullptr;
        p.steadyNs = [this] { return nowMs.load() * 1000000; };
        BridgeNeighbours n = h.neighbours();
        n.display.catalogGateEnterExclusive = [this]() -> std::shared_ptr<void> {
            return gateOpen.load() ? std::make_shared<int>(1) : nullptr;
        };
        return std::make_unique<ServiceBridge>(p, std::move(n));
    }
    std::size_t count() { return broker.texts().size(); }
    std::string last() {
        const auto texts = broker.texts();
        return texts.empty() ? "" : texts.back();
    }
    // Prepares and waits for the hand-off's result.
    void lease(ServiceBridge& bridge) {
        bridge.qemuConsole(qemuConsolePrepare(), broker.sink());
        ASSERT_TRUE(broker.waitForText("host.qemu-console.result"));
        ASSERT_EQ(last(), qemuResult(R"("ok":true,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_restored")"));
        ASSERT_TRUE(bridge.consoleOperationActive());
    }
};

TEST(QemuConsoleBridge, MalformedAndForeignMessagesAreNotAnswered) {
    QemuHarness q;
    auto bridge = q.make();
    const std::string uuid = std::string(",\"machineUuid\":\"") + testing::kQemuMachine + "\"";
    // Prepares that throw (the channel then reconnects), and messages that are only ignored.
    EXPECT_THROW(bridge->qemuConsole(qemuConsoleMessage("prepare", uuid + ",\"model\":\"std\",\"extra\":1"), q.broker.sink()),
                 std::runtime_error);
    EXPECT_THROW(bridge->qemuConsole(qemuConsoleMessage("prepare", uuid + ",\"model\":\"STD\""), q.broker.sink()),
                 std::runtime_error);
    EXPECT_THROW(bridge->qemuConsole(parseControlJson(R"({"type":"host.qemu-console.status","protocol":"qemu-console-v2"})"),
                                     q.broker.sink()),
                 std::runtime_error);
    bridge->qemuConsole(qemuConsoleMessage("status", ",\"extra\":1"), q.broker.sink());
    bridge->qemuConsole(qemuConsoleMessage("cancel", ",\"extra\":1"), q.broker.sink());
    Json otherProtocol = qemuConsolePrepare();
    std::get<JsonObject>(otherProtocol)["protocol"] = Json(std::string("qemu-console-v1"));
    bridge->qemuConsole(otherProtocol, q.broker.sink());
    bridge->qemuConsole(renew(0), q.broker.sink());
    EXPECT_EQ(q.count(), 0u);
    EXPECT_EQ(q.qemu.launches.load(), 0);
    EXPECT_FALSE(bridge->consoleOperationActive());
}

TEST(QemuConsoleBridge, RenewalsHoldTheLeaseAndItsEndReleasesTheConsole) {
    QemuHarness q;
    auto bridge = q.make();
    q.lease(*bridge);
    // Renewals 1, 2, 3; a repeat or a gap is not answered and does not extend the lease.
    for (std::uint32_t s = 1; s <= 3; ++s) {
        q.nowMs += 10000;
        bridge->qemuConsole(renew(s), q.broker.sink());
        EXPECT_EQ(q.last(), held(s));
    }
    const std::size_t answered = q.count();
    bridge->qemuConsole(renew(3), q.broker.sink());
    bridge->qemuConsole(renew(5), q.broker.sink());
    EXPECT_EQ(q.count(), answered);
    // Another hand-off is busy while the lease holds; so is a console transfer.
    bridge->qemuConsole(qemuConsolePrepare(kOtherOperation), q.broker.sink());
    EXPECT_EQ(q.last(), qemuResult(R"("ok":false,"attempted":false,"workerQuiescent":true,"reason":"qemu_console_busy")",
                               kOtherOperation));
    // The lease runs 30 s from the last accepted renewal; the renewal after that ends it.
    q.nowMs += 29999;
    bridge->qemuConsole(qemuConsoleMessage("status"), q.broker.sink());
    EXPECT_EQ(q.last(), qemuResult(R"("ok":true,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_restored")"));
    EXPECT_TRUE(bridge->consoleOperationActive());
    q.nowMs += 1;
    bridge->qemuConsole(renew(4), q.broker.sink());
    EXPECT_EQ(q.last(), qemuResult(R"("ok":false,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_timeout")"));
    // The release is settled: the console is free for the next console operation.
    EXPECT_FALSE(bridge->consoleOperationActive());
    EXPECT_TRUE(bridge->pollQemuConsoleLease(q.nowMs.load()));
    q.qemu.workerReason = "qemu_console_active";
    bridge->qemuConsole(qemuConsolePrepare(kOtherOperation), q.broker.sink());
    ASSERT_TRUE(eventually([&] { return q.last().find(kOtherOperation) != std::string::npos; }));
    EXPECT_EQ(q.last(), qemuResult(R"("ok":true,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_active")",
                               kOtherOperation));
}

TEST(QemuConsoleBridge, APollAfterTheDeadlineSettlesTheRelease) {
    QemuHarness q;
    auto bridge = q.make();
    q.lease(*bridge);
    q.nowMs += 30000;
    EXPECT_TRUE(bridge->consoleOperationActive()) << "nothing runs on a timer";
    EXPECT_TRUE(bridge->workersQuiescent());
    EXPECT_FALSE(bridge->consoleOperationActive());
    bridge->qemuConsole(qemuConsoleMessage("status"), q.broker.sink());
    EXPECT_EQ(q.last(), qemuResult(R"("ok":false,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_timeout")"));
}

TEST(QemuConsoleBridge, WhileTheHandOffRunsOnlyACancelIsAnsweredAtOnce) {
    QemuHarness q;
    q.qemu.holdWorker = true;
    auto bridge = q.make();
    bridge->qemuConsole(qemuConsolePrepare(), q.broker.sink());
    ASSERT_TRUE(eventually([&] { return q.qemu.prepareReached.load(); })) << "the hand-off has attempted";
    bridge->qemuConsole(qemuConsolePrepare(), q.broker.sink());
    bridge->qemuConsole(qemuConsoleMessage("status"), q.broker.sink());
    bridge->qemuConsole(renew(1), q.broker.sink());
    EXPECT_EQ(q.count(), 0u);
    EXPECT_TRUE(bridge->consoleOperationActive());
    // The cancel's own answer, then the thread's, in that order even when the thread ends before
    // the cancel has sent its answer.
    bridge->qemuConsole(qemuConsoleMessage("cancel"), q.broker.sink());
    ASSERT_TRUE(eventually([&] { return q.count() == 2; }));
    const std::vector<std::string> answers = q.broker.texts();
    EXPECT_EQ(answers[0], qemuResult(R"("ok":false,"attempted":false,"workerQuiescent":false,"reason":"qemu_console_cancelled")"));
    EXPECT_EQ(answers[1], qemuResult(R"("ok":false,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_cancelled")"));
    EXPECT_FALSE(bridge->consoleOperationActive());
    // A completed hand-off answers a repeated prepare with its stored result.
    bridge->qemuConsole(qemuConsolePrepare(), q.broker.sink());
    EXPECT_EQ(q.last(), qemuResult(R"("ok":false,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_cancelled")"));
}

TEST(QemuConsoleBridge, AWorkerThatOutlivesItsTeardownKeepsTheConsoleUntilAPollSeesItEnd) {
    QemuHarness q;
    q.qemu.survives = true;
    auto bridge = q.make();
    bridge->qemuConsole(qemuConsolePrepare(), q.broker.sink());
    ASSERT_TRUE(q.broker.waitForText("host.qemu-console.result"));
    EXPECT_EQ(q.last(), qemuResult(R"("ok":false,"attempted":true,"workerQuiescent":false,"reason":"qemu_console_unavailable")"));
    EXPECT_TRUE(bridge->consoleOperationActive());
    EXPECT_FALSE(bridge->workersQuiescent());
    // No second worker beside it.
    bridge->qemuConsole(qemuConsolePrepare(kOtherOperation), q.broker.sink());
    EXPECT_EQ(q.last(), qemuResult(R"("ok":false,"attempted":false,"workerQuiescent":true,"reason":"qemu_console_busy")",
                               kOtherOperation));
    EXPECT_EQ(q.qemu.launches.load(), 1);
    q.qemu.ended = true;
    EXPECT_TRUE(bridge->pollQemuConsoleLease(q.nowMs.load()));
    EXPECT_FALSE(bridge->consoleOperationActive()) << "no lease was granted, so nothing waits for a release";
    EXPECT_TRUE(bridge->workersQuiescent());
}

TEST(QemuConsoleBridge, AWorkerWhoseLaunchFailedButWhichLivesOnKeepsTheConsole) {
    QemuHarness q;
    q.pipeWorker = true;
    FakeWorkerPlan plan;
    plan.failAfterCreate = true;
    plan.exitedAtReap = false;
    plan.retained = 77;
    q.h.workers.setPlan(plan);
    auto bridge = q.make();
    bridge->qemuConsole(qemuConsolePrepare(), q.broker.sink());
    ASSERT_TRUE(q.broker.waitForText("host.qemu-console.result"));
    EXPECT_EQ(q.last(), qemuResult(R"("ok":false,"attempted":false,"workerQuiescent":false,"reason":"qemu_console_unavailable")"));
    EXPECT_TRUE(bridge->consoleOperationActive());
    bridge->qemuConsole(qemuConsolePrepare(kOtherOperation), q.broker.sink());
    EXPECT_EQ(q.last(), qemuResult(R"("ok":false,"attempted":false,"workerQuiescent":true,"reason":"qemu_console_busy")",
                               kOtherOperation));
    EXPECT_EQ(q.h.workers.launches(), 1) << "no second worker beside it";
    q.h.processEnded = true;
    EXPECT_TRUE(bridge->pollQemuConsoleLease(q.nowMs.load()));
    EXPECT_FALSE(bridge->consoleOperationActive());
    EXPECT_EQ(q.h.closedProcesses.load(), 1) << "the kept handle is closed";

    // A launch that failed before creating a process leaves nothing behind.
    QemuHarness none;
    none.pipeWorker = true;
    FakeWorkerPlan failed;
    failed.failLaunch = true;
    none.h.workers.setPlan(failed);
    auto other = none.make();
    other->qemuConsole(qemuConsolePrepare(), none.broker.sink());
    ASSERT_TRUE(none.broker.waitForText("host.qemu-console.result"));
    EXPECT_EQ(none.last(), qemuResult(R"("ok":false,"attempted":false,"workerQuiescent":true,"reason":"qemu_console_unavailable")"));
    EXPECT_FALSE(other->consoleOperationActive());
}

TEST(QemuConsoleBridge, TheHandOffThreadJudgesTheWorker) {
    struct Case {
        const char* name;
        std::function<void(QemuHarness&)> arrange;
        const char* expected;
    };
    const Case cases[] = {
        {"authority with another lease key",
         [](QemuHarness& q) {
             q.qemu.askAuthority = true;
             q.qemu.authorityLeaseKey = "another-key";
         },
         R"("ok":false,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_cancelled")"},
        {"authority granted", [](QemuHarness& q) { q.qemu.askAuthority = true; },
         R"("ok":true,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_restored")"},
        {"ok with a reason that is no success", [](QemuHarness& q) {
             q.qemu.workerReason = "qemu_console_inactive";
             q.qemu.okWithAnyReason = true;
         },
         R"("ok":false,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_unavailable")"},
        {"a reason outside the known ones", [](QemuHarness& q) {
             q.qemu.workerReason = "display_failed";
             q.qemu.okWithAnyReason = true;
         },
         R"("ok":false,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_unavailable")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QemuHarness q;
        auto bridge = q.make();
        c.arrange(q);
        bridge->qemuConsole(qemuConsolePrepare(), q.broker.sink());
        ASSERT_TRUE(q.broker.waitForText("host.qemu-console.result"));
        EXPECT_EQ(q.last(), qemuResult(c.expected));
        EXPECT_EQ(q.qemu.authorityGranted.load(), std::string(c.name) == "authority granted");
    }
}

TEST(QemuConsoleBridge, PrepareRefusals) {
    struct Case {
        const char* name;
        std::function<void(QemuHarness&, BridgeNeighbours&)> arrange;
        const char* reason;
    };
    const Case cases[] = {
        {"no QEMU console", [](QemuHarness&, BridgeNeighbours& n) { n.console.hasQemuConsole = [] { return false; }; },
         "qemu_console_unavailable"},
        {"native display mode off",
         [](QemuHarness&, BridgeNeighbours& n) { n.display.nativeDisplayModeEnabled = [] { return false; }; },
         "qemu_console_unavailable"},
        {"locked session", [](QemuHarness& q, BridgeNeighbours&) { q.h.unlocked = false; }, "qemu_console_unavailable"},
        {"state of another service",
         [](QemuHarness&, BridgeNeighbours& n) {
             n.display.readNativeDisplayState = [] { return parseControlJson(R"({"servicePid":1})"); };
         },
         "qemu_console_identity_changed"},
        {"configuration pending",
         [](QemuHarness&, BridgeNeighbours& n) {
             n.display.readNativeDisplayState = [] {
                 return parseControlJson(R"({"servicePid":4242,"configurationPending":true})");
             };
         },
         "qemu_console_identity_changed"},
        {"state unreadable",
         [](QemuHarness&, BridgeNeighbours& n) {
             n.display.readNativeDisplayState = []() -> Json { throw std::runtime_error("native_display_snapshot_invalid"); };
         },
         "qemu_console_unavailable"},
        {"activity gate closed", [](QemuHarness& q, BridgeNeighbours&) { q.gateOpen = false; }, "qemu_console_busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QemuHarness q;
        q.h.qemu = &q.qemu;
        BridgePlatform p = q.h.platform();
        p.steadyNs = [&q] { return q.nowMs.load() * 1000000; };
        BridgeNeighbours n = q.h.neighbours();
        n.display.catalogGateEnterExclusive = [&q]() -> std::shared_ptr<void> {
            return q.gateOpen.load() ? std::make_shared<int>(1) : nullptr;
        };
        c.arrange(q, n);
        ServiceBridge bridge(p, n);
        bridge.qemuConsole(qemuConsolePrepare(), q.broker.sink());
        EXPECT_EQ(q.broker.texts(), std::vector<std::string>{qemuResult(
                                        (std::string(R"("ok":false,"attempted":false,"workerQuiescent":true,"reason":")") +
                                         c.reason + "\"")
                                            .c_str())});
        EXPECT_EQ(q.qemu.launches.load(), 0);
        EXPECT_FALSE(bridge.consoleOperationActive());
    }
}

}  // namespace
}  // namespace host

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "accounts/local_accounts.h"
#include "foundation/platform/windows_error.h"
#include "host/bridge/session/console_transfer_protocol.h"

namespace host {
namespace {

const char kOperationId[] = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
const char kConsoleTransferProtocolNonce[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One direction of a pipe between service and worker.
struct FrameQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> frames;

    void push(std::string text) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(text));
        changed.notify_all();
    }
    std::optional<std::string> pop(std::int64_t timeoutMs) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !frames.empty(); })) {
            return std::nullopt;
        }
        std::string text = std::move(frames.front());
        frames.pop_front();
        return text;
    }
};

struct PipePair {
    FrameQueue toWorker;
    FrameQueue toService;
    std::vector<std::string> sentToWorker;  // service thread only
};

struct ServiceEnd : ConsoleWorkerLink {
    explicit ServiceEnd(PipePair& p) : pipes(p) {}
    bool send(const std::string& text) override {
        pipes.sentToWorker.push_back(text);
        pipes.toWorker.push(text);
        return true;
    }
    std::optional<std::string> receive(std::int64_t timeoutMs) override { return pipes.toService.pop(timeoutMs); }
    PipePair& pipes;
};

const std::vector<std::uint8_t> kAlice = *sidFromText(u"S-1-5-21-1-2-3-1001");
const StreamConsoleBinding kBinding{2, 0x1234, 0, kAlice};

WindowsSessionReadiness eligible() {
    WindowsSessionReadiness r;
    r.binding = kBinding;
    r.consoleSessionId = 1;
    r.reason = "rdp_session_active";
    r.eligible = true;
    return r;
}

WindowsSessionReadiness readyOnConsole() {
    WindowsSessionReadiness r;
    r.binding = kBinding;
    r.consoleSessionId = 2;
    r.reason = "";
    r.ready = true;
    return r;
}

// The machine as the worker in session 2 sees it: console session 1 until the connect moves it.
struct WorkerMachine {
    std::atomic<bool> moved{false};
    std::atomic<int> connects{0};
    std::uint32_t connectError = 0;

    ConsoleTransferObservation observe() const {
        ConsoleTransferObservation o;
        o.administrator = o.nativeProviderEnabled = o.displayInstalled = o.displayDeviceReady = true;
        o.sourceActive = o.sessionIdentity = o.consoleIdentity = true;
        o.sourceSessionId = 2;
        o.consoleSessionId = moved ? 2 : 1;
        o.sourceProtocol = moved ? 0 : 2;
        return o;
    }
};

// The real worker side, over the pipe pair.
void runWorker(PipePair& pipes, WorkerMachine& machine) {
    const std::optional<std::string> prepare = pipes.toWorker.pop(5000);
    if (!prepare) return;
    StreamConsoleWorkerAccess access;
    access.send = [&](const std::string& text) {
        pipes.toService.push(text);
        return true;
    };
    access.receive = [&](std::int64_t timeoutMs) -> std::optional<Json> {
        const std::optional<std::string> text = pipes.toWorker.pop(timeoutMs);
        if (!text) return std::nullopt;
        return parseControlJson(*text);
    };
    access.currentBinding = [] { return kBinding; };
    access.observe = [&] { return machine.observe(); };
    access.connect = [&](std::uint32_t, std::uint32_t) {
        ++machine.connects;
        if (machine.connectError != 0) throw WindowsOperationError("WTSConnectSessionW", machine.connectError);
        machine.moved = true;
        return true;
    };
    access.now = steadyNow;
    access.wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    access.stopping = [] { return false; };
    try {
        prepareStreamConsoleWorker(parseControlJson(*prepare), access);
    } catch (const std::exception&) {
        // A malformed prepare is not answered.
    }
}

std::string consoleTransferProtocolReply(const char* type, const std::string& rest) {
    return std::string("{\"type\":\"") + type + "\",\"operationId\":\"" + kOperationId + "\",\"nonce\":\"" + kConsoleTransferProtocolNonce +
           "\"" + rest + "}";
}

std::string finalText(const std::string& rest) { return consoleTransferProtocolReply("host.console.result", rest); }

// A valid "prepared" refusal padded with an extra member to `bytes` bytes.
std::string paddedReply(std::size_t bytes) {
    const std::string base =
        consoleTransferProtocolReply("worker.console.prepared", R"(,"ok":false,"attempted":false,"reason":"native_provider_required","systemError":0,"pad":"")");
    return base.substr(0, base.size() - 2) + std::string(bytes - base.size(), 'x') + "\"}";
}

struct TransferRun {
    std::string result;
    std::vector<std::string> sentToWorker;
    int connects = 0;
};

// Runs one transfer: `worker` plays the worker's side; the service's readiness answers
// `afterPrepare` at the re-check and then readyOnConsole once the machine moved.
TransferRun runTransfer(std::int64_t deadlineFromNow, const std::function<void(PipePair&, WorkerMachine&)>& worker,
                WindowsSessionReadiness operationReadiness = eligible(),
                WindowsSessionReadiness afterPrepare = eligible(), std::uint32_t connectError = 0) {
    PipePair pipes;
    WorkerMachine machine;
    machine.connectError = connectError;
    ConsoleOperation op;
    op.correlation = {kOperationId, kConsoleTransferProtocolNonce};
    op.readiness = operationReadiness;
    op.workerDeadline = steadyNow() + deadlineFromNow;
    std::thread workerThread;
    ConsoleTransferServiceAccess access;
    access.launchWorker = [&](std::uint32_t sessionId, const std::atomic<bool>&) -> std::unique_ptr<ConsoleWorkerLink> {
        EXPECT_EQ(sessionId, operationReadiness.binding.sessionId);
        workerThread = std::thread([&] { worker(pipes, machine); });
        return std::make_unique<ServiceEnd>(pipes);
    };
    access.readiness = [&] { return machine.moved ? readyOnConsole() : afterPrepare; };
    access.nowMs = steadyNow;
    access.wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    TransferRun run;
    run.result = runConsoleTransferProtocol(op, access);
    if (workerThread.joinable()) workerThread.join();
    run.sentToWorker = pipes.sentToWorker;
    run.connects = machine.connects;
    return run;
}

TEST(ConsoleWorkerProtocol, HappyPath) {
    const TransferRun run = runTransfer(15000, runWorker);
    EXPECT_EQ(run.result, finalText(R"(,"ok":true,"attempted":true,"reason":"","systemError":0)"));
    EXPECT_EQ(run.connects, 1);
    ASSERT_EQ(run.sentToWorker.size(), 2u);
    const std::string head = consoleTransferProtocolReply("worker.console.prepare", "");
    EXPECT_EQ(run.sentToWorker[0].rfind(head.substr(0, head.size() - 1), 0), 0u);
    EXPECT_NE(run.sentToWorker[0].find(R"("sourceBinding":{"sessionId":2,"authenticationLow":4660,"authenticationHigh":0,"userSid":"S-1-5-21-1-2-3-1001"},"consoleSessionId":1,"workerDeadlineMs":)"),
              std::string::npos);
    EXPECT_EQ(run.sentToWorker[1], consoleTransferProtocolReply("worker.console.apply", ""));
}

TEST(ConsoleWorkerProtocol, WorkerFailures) {
    auto scripted = [](std::string text) {
        return [text](PipePair& pipes, WorkerMachine&) {
            if (pipes.toWorker.pop(5000)) pipes.toService.push(text);
        };
    };
    WindowsSessionReadiness consoleIsSource = eligible();
    consoleIsSource.consoleSessionId = 2;
    struct Case {
        const char* name;
        std::int64_t deadline;
        std::function<void(PipePair&, WorkerMachine&)> worker;
        WindowsSessionReadiness operation;
        std::uint32_t connectError;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"a prepare whose console is the source session is not answered", 400, runWorker, consoleIsSource, 0,
         R"(,"ok":false,"attempted":false,"reason":"console_timeout","systemError":0)"},
        {"a deadline more than 20 s ahead", 25000, runWorker, eligible(), 0,
         R"(,"ok":false,"attempted":false,"reason":"console_timeout","systemError":0)"},
        {"ok with a system error", 15000,
         scripted(consoleTransferProtocolReply("worker.console.prepared", R"(,"ok":true,"attempted":false,"reason":"","systemError":5)")),
         eligible(), 0, R"(,"ok":false,"attempted":false,"reason":"worker_failed","systemError":0)"},
        {"no attempted member", 15000,
         scripted(consoleTransferProtocolReply("worker.console.prepared", R"(,"ok":true,"reason":"","systemError":0)")), eligible(), 0,
         R"(,"ok":false,"attempted":false,"reason":"worker_failed","systemError":0)"},
        {"connect refused with access denied", 15000, runWorker, eligible(), 5,
         R"(,"ok":false,"attempted":true,"reason":"console_transfer_failed","systemError":5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferRun run = runTransfer(c.deadline, c.worker, c.operation, eligible(), c.connectError);
        EXPECT_EQ(run.result, finalText(c.result));
    }
}

TEST(ConsoleWorkerProtocol, ReplySizeLimit) {
    ASSERT_EQ(paddedReply(4096).size(), 4096u);
    auto padded = [](std::size_t bytes) {
        return [bytes](PipePair& pipes, WorkerMachine&) {
            if (pipes.toWorker.pop(5000)) pipes.toService.push(paddedReply(bytes));
        };
    };
    EXPECT_EQ(runTransfer(15000, padded(4096)).result,
              finalText(R"(,"ok":false,"attempted":false,"reason":"native_provider_required","systemError":0)"));
    EXPECT_EQ(runTransfer(15000, padded(4097)).result,
              finalText(R"(,"ok":false,"attempted":false,"reason":"console_timeout","systemError":0)"));
}

TEST(ConsoleWorkerProtocol, LogoffBeforeApply) {
    WindowsSessionReadiness relogged = eligible();
    relogged.binding.authenticationLow = 0x9999;
    const TransferRun run = runTransfer(15000, runWorker, eligible(), relogged);
    EXPECT_EQ(run.result, finalText(R"(,"ok":false,"attempted":false,"reason":"console_binding_changed","systemError":0)"));
    ASSERT_EQ(run.sentToWorker.size(), 1u);  // no apply
    EXPECT_EQ(run.connects, 0);
}

TEST(ConsoleWorkerProtocol, ResultForms) {
    const DisplayOperationCorrelation c{kOperationId, kConsoleTransferProtocolNonce};
    EXPECT_EQ(consoleImmediateResult(c, false, "console_busy"),
              finalText(R"(,"ok":false,"attempted":false,"reason":"console_busy")"));
    EXPECT_EQ(consoleImmediateResult(c, false, "not_a_console_reason"),
              finalText(R"(,"ok":false,"attempted":false,"reason":"worker_failed")"));
    EXPECT_EQ(consoleImmediateResult(c, true, ""), finalText(R"(,"ok":true,"attempted":false,"reason":"")"));
}

TEST(ConsoleWorkerProtocol, BindingJsonRoundTripAndRefusals) {
    const Json parsed = parseControlJson(streamConsoleBindingJson(kBinding));
    EXPECT_TRUE(sameSourceBinding(parseStreamConsoleBinding(parsed), kBinding));
    const char* bad[] = {
        R"({"sessionId":0,"authenticationLow":1,"authenticationHigh":0,"userSid":"S-1-5-21-1-2-3-1001"})",
        R"({"sessionId":2,"authenticationLow":1,"authenticationHigh":2147483648,"userSid":"S-1-5-21-1-2-3-1001"})",
        R"({"sessionId":2,"authenticationLow":1,"authenticationHigh":0,"userSid":"alice"})",
        R"({"sessionId":2,"authenticationLow":1,"userSid":"S-1-5-21-1-2-3-1001"})",
        R"({"sessionId":2,"authenticationLow":1,"authenticationHigh":0,"userSid":"S-1-5-21-1-2-3-1001","x":1})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseStreamConsoleBinding(parseControlJson(text)), std::runtime_error);
    }
}

}  // namespace
}  // namespace host

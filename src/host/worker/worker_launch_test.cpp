#include "host/worker/worker_launch.h"
#include "foundation/platform/error_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform/windows_error.h"
#include "pipe/pipe_testing.h"

namespace host {
namespace {

constexpr std::uint32_t kWorkerLaunchServicePid = 500;
constexpr std::uint64_t kServiceCreated = 0x01d9ffff00001111ull;
constexpr std::uint32_t kWorkerPid = 600;
constexpr KernelValue kProcess = 0x70;
constexpr KernelValue kThread = 0x74;
constexpr KernelValue kJob = 0x78;
const std::string kWorkerLaunchNonce(64, 'e');

// A launch whose operating system is a script: it records every call, fails where told, and
// its "worker" is a thread answering the bind on the other end of a real pipe pair.
struct ScriptedLaunch {
    std::vector<std::string> calls;
    std::string failAt;                 // call name that fails
    std::uint32_t clientPid = kWorkerPid;
    PipeConnectStart connectStart = PipeConnectStart::connected;
    std::function<std::string(const std::string& bind)> answer;  // empty: never answers
    bool answerBinary = false;
    bool exitsDuringGrace = true;
    bool exitsAfterJob = true;
    std::uint32_t exitCode = 0;
    std::vector<std::int64_t> waits;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> crashes;
    PipeHandle serviceEnd;
    PipeHandle workerEnd;
    std::future<void> worker;
    bool jobClosed = false;

    ScriptedLaunch() {
        std::tie(serviceEnd, workerEnd) = testing::makePipePair();
        answer = [](const std::string& bind) {
            const Json message = parseControlJson(bind);
            return serviceBoundMessage({kWorkerLaunchServicePid, kServiceCreated}, jsonString(&jsonMember(&message, "nonce")), kWorkerPid);
        };
    }
    ~ScriptedLaunch() {
        platformPipeIoAccess().cancelAndClose(workerEnd);
        if (worker.valid()) worker.wait();
    }

    void fail(const std::string& name) {
        if (failAt == name) throw WindowsOperationError(name, 5);
    }

    void runWorker() {
        worker = std::async(std::launch::async, [this] {
            std::atomic<bool> stop{false};
            std::mutex writeMutex;
            bool isText = false;
            std::vector<std::uint8_t> payload;
            if (!readPipeMessage(workerEnd, isText, payload, stop, 10000, nullptr, nullptr) || !answer) return;
            const std::string reply = answer(std::string(payload.begin(), payload.end()));
            writePipeMessage(workerEnd, !answerBinary, std::vector<std::uint8_t>(reply.begin(), reply.end()), stop,
                             writeMutex, nullptr);
        });
    }

    WorkerLaunchAccess access() {
        WorkerLaunchAccess a;
        a.workerToken = [this](std::uint32_t session) -> WorkerToken {
            calls.push_back("token " + std::to_string(session));
            fail("token");
            return std::make_shared<int>(1);
        };
        a.userSidText = [this](const WorkerToken&) {
            calls.push_back("sid");
            return std::string("S-1-5-21-1-2-3-1001");
        };
        a.randomToken = [] { return std::u16string(u"0123456789abcdef0123456789abcdef"); };
        a.currentProcessId = [] { return kWorkerLaunchServicePid; };
        a.executablePath = [] { return std::u16string(u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe"); };
        a.createPipe = [this](const std::u16string& name, const std::string& sddl) {
            calls.push_back("pipe " + std::string(name.begin(), name.end()) + " " + sddl);
            fail("pipe");
            return serviceEnd;
        };
        a.beginConnect = [this](const PipeHandle&) {
            calls.push_back("connect");
            return connectStart;
        };
        a.waitConnect = [this](const PipeHandle&, std::int64_t) {
            calls.push_back("connect wait");
            return false;
        };
        a.finishConnect = [](const PipeHandle&) { return false; };
        a.cancelConnect = [this](const PipeHandle&) { calls.push_back("connect cancel"); };
        a.clientProcessId = [this](const PipeHandle&, std::uint32_t&) -> std::optional<std::uint32_t> { return clientPid; };
        a.createJob = [this] {
            calls.push_back("job");
            fail("job");
            return kJob;
        };
        a.launchSuspended = [this](const WorkerToken&, const std::u16string& application, const std::u16string& commandLine,
                                   const std::u16string& directory) {
            calls.push_back("launch " + std::string(application.begin(), application.end()) + " | " +
                            std::string(commandLine.begin(), commandLine.end()) + " | " +
                            std::string(directory.begin(), directory.end()));
            fail("launch");
            return LaunchedWorker{kProcess, kThread, kWorkerPid};
        };
        a.assignToJob = [this](KernelValue, KernelValue, std::uint32_t& error) {
            calls.push_back("assign");
            error = 5;
            return failAt != "assign";
        };
        a.terminate = [this](KernelValue, std::uint32_t code) { calls.push_back("terminate " + std::to_string(code)); };
        a.resume = [this](KernelValue thread, std::uint32_t&) {
            calls.push_back("resume");
            EXPECT_EQ(thread, kThread);
            runWorker();
            return true;
        };
        a.waitProcess = [this](KernelValue, std::int64_t ms) {
            waits.push_back(ms);
            return jobClosed ? exitsAfterJob : exitsDuringGrace;
        };
        a.closeJob = [this](KernelValue) {
            calls.push_back("close job");
            jobClosed = true;
            return true;
        };
        a.closeThread = [this](KernelValue) { calls.push_back("close thread"); };
        a.closeProcess = [this](KernelValue) { calls.push_back("close process"); };
        a.duplicateQuery = [this](KernelValue) -> std::optional<KernelValue> {
            calls.push_back("retain");
            return KernelValue{0x99};
        };
        a.exitCode = [this](KernelValue) -> std::optional<std::uint32_t> { return exitCode; };
        a.runTimeMs = [](KernelValue) -> std::optional<std::uint64_t> { return 61500; };
        a.logWorkerCrash = [this](std::uint32_t code, std::uint64_t seconds) { crashes.push_back({code, seconds}); };
        a.bind.selfIdentity = [] { return NativeStreamProcessIdentity{kWorkerLaunchServicePid, kServiceCreated}; };
        a.bind.processId = [](std::uintptr_t) { return kWorkerPid; };
        a.bind.stillRunning = [](std::uintptr_t) { return true; };
        a.bind.makeNonce = [] { return kWorkerLaunchNonce; };
        a.bind.delegateSelf = [this](std::uintptr_t, std::uint32_t&) -> std::optional<std::uint64_t> {
            calls.push_back("delegate");
            return 0x44;
        };
        a.io = platformPipeIoAccess();
        return a;
    }
};

TEST(UserWorker, StartsBindsAndEndsInOrder) {
    ScriptedLaunch script;
    std::atomic<bool> stop{false};
    std::atomic<bool> launched{false};
    bool exited = false;
    WorkerExitReport report;
    {
        UserWorker worker(script.access(), 3, stop, &exited, &launched, nullptr, &report);
        EXPECT_TRUE(launched.load());
        EXPECT_EQ(worker.processId(), kWorkerPid);
        const std::vector<std::string> started = {
            "token 3",
            "sid",
            "pipe \\\\.\\pipe\\ZorvaneHost.Worker.500.0123456789abcdef0123456789abcdef "
            "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;S-1-5-21-1-2-3-1001)",
            "job",
            "launch C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe | \"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe\" "
            "--worker --pipe \\\\.\\pipe\\ZorvaneHost.Worker.500.0123456789abcdef0123456789abcdef --service-pid 500 | "
            "C:\\Program Files\\Zorvane\\Host",
            "assign",
            "delegate",
            "resume",
            "connect",
            "close thread",
        };
        EXPECT_EQ(script.calls, started);
        script.calls.clear();
    }
    EXPECT_EQ(script.calls, (std::vector<std::string>{"close job", "close process"}));
    EXPECT_EQ(script.waits, std::vector<std::int64_t>{kBoundWorkerGraceMs});
    EXPECT_TRUE(exited);
    EXPECT_TRUE(report.exitCodeKnown);
    EXPECT_TRUE(report.exitedBeforeJobClose);
    EXPECT_EQ(report.runTimeMs, 61500u);
    // The reap broke the pipe: the worker end sees it.
    std::atomic<bool> stopRead{false};
    bool isText = false;
    std::vector<std::uint8_t> payload;
    EXPECT_FALSE(readPipeMessage(script.workerEnd, isText, payload, stopRead, 2000, nullptr, nullptr));
}

TEST(UserWorker, FailuresTearDownWhatWasMade) {
    struct Case {
        const char* name;
        std::function<void(ScriptedLaunch&)> arrange;
        std::string error;
        bool processMade;
    };
    const Case cases[] = {
        {"no user token", [](ScriptedLaunch& s) { s.failAt = "token"; }, "token (Windows 5)", false},
        {"second pipe", [](ScriptedLaunch& s) { s.failAt = "pipe"; }, "pipe (Windows 5)", false},
        {"launch refused", [](ScriptedLaunch& s) { s.failAt = "launch"; }, "launch (Windows 5)", false},
        {"job refuses the process", [](ScriptedLaunch& s) { s.failAt = "assign"; }, "Isolate owned worker (Windows 5)", true},
        {"another process connected", [](ScriptedLaunch& s) { s.clientPid = kWorkerPid + 1; }, "Worker process mismatch", true},
        {"bind answered in binary", [](ScriptedLaunch& s) { s.answerBinary = true; }, "Worker service binding not acknowledged",
         true},
        {"bind answered for another nonce",
         [](ScriptedLaunch& s) {
             s.answer = [](const std::string&) {
                 return serviceBoundMessage({kWorkerLaunchServicePid, kServiceCreated}, std::string(64, 'f'), kWorkerPid);
             };
         },
         "Worker service binding not acknowledged", true},
        {"bind answer over 4096 bytes",
         [](ScriptedLaunch& s) {
             auto base = s.answer;
             s.answer = [base](const std::string& bind) { return base(bind) + std::string(4097, ' '); };
         },
         "Worker service binding not acknowledged", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLaunch script;
        c.arrange(script);
        std::atomic<bool> stop{false};
        bool exited = true;
        KernelValue retained = 0;
        EXPECT_EQ(errorOf([&] { UserWorker worker(script.access(), 1, stop, &exited, nullptr, &retained); }), c.error);
        const auto has = [&](const std::string& call) {
            return std::find(script.calls.begin(), script.calls.end(), call) != script.calls.end();
        };
        EXPECT_EQ(has("close process"), c.processMade);
        // Nothing to retain: no process, or one that ended.
        EXPECT_FALSE(has("retain"));
        EXPECT_EQ(retained, 0u);
        if (c.processMade) {
            // Never bound: no grace before the job closes.
            ASSERT_FALSE(script.waits.empty());
            EXPECT_EQ(script.waits.front(), 0);
            EXPECT_TRUE(has("close job"));
        }
        if (std::string(c.name) == "job refuses the process") {
            EXPECT_TRUE(has("terminate 1"));
        }
    }
}

TEST(UserWorker, ConnectionWaitIsBounded) {
    ScriptedLaunch script;
    script.connectStart = PipeConnectStart::pending;
    script.answer = nullptr;
    std::atomic<bool> stop{false};
    EXPECT_EQ(errorOf([&] { UserWorker worker(script.access(), 1, stop); }), "Worker connection timeout");
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "connect wait"), kWorkerConnectSteps);
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "connect cancel"), 1);
}

TEST(UserWorker, EndingsAndWhatTheyReport) {
    struct Case {
        const char* name;
        bool duringGrace;
        bool afterJob;
        std::uint32_t exitCode;
        bool withSlot;
        bool withReport;
        bool exited;
        bool retained;
        std::size_t crashes;
    };
    const Case cases[] = {
        {"ends by itself", true, true, 0, false, true, true, false, 0},
        {"killed by the job", false, true, 1, false, true, true, false, 0},
        {"survives the job, slot given", false, false, 0, true, true, false, true, 0},
        {"survives the job, no slot", false, false, 0, false, true, false, false, 0},
        {"crashes during the session", true, true, 0xC0000005u, false, false, true, false, 1},
        {"exits with 1", true, true, 1, false, false, true, false, 0},
        {"crash status after the job closed", false, true, 0xC0000005u, false, false, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLaunch script;
        script.exitsDuringGrace = c.duringGrace;
        script.exitsAfterJob = c.afterJob;
        script.exitCode = c.exitCode;
        std::atomic<bool> stop{false};
        bool exited = !c.exited;
        KernelValue retained = 0;
        WorkerExitReport report;
        report.exitCode = 12345;
        {
            UserWorker worker(script.access(), 1, stop, &exited, nullptr, c.withSlot ? &retained : nullptr,
                              c.withReport ? &report : nullptr);
            worker.reap();
            EXPECT_EQ(script.crashes.size(), c.crashes);
            if (c.withReport && c.exited) {
                EXPECT_EQ(report.exitedBeforeJobClose, c.duringGrace);
                EXPECT_EQ(report.exitCode, c.exitCode);
            } else if (c.withReport) {
                EXPECT_EQ(report.exitCode, 12345u);  // no report for a worker that would not end
            }
            // A second reap waits again and reports nothing.
            report.exitCode = 12345;
            script.crashes.clear();
            worker.reap();
            EXPECT_EQ(report.exitCode, 12345u);
            EXPECT_TRUE(script.crashes.empty());
            worker.reap();
        }
        EXPECT_EQ(exited, c.exited);
        EXPECT_EQ(retained != 0, c.retained);
    }
}

TEST(UserWorker, ABoundWorkerGetsItsOwnersGraceBeforeTheJobEndsIt) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> grace;
        std::vector<std::int64_t> waits;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"the launch's own", std::nullopt, {kBoundWorkerGraceMs, kWorkerAfterJobWaitMs}},
             {"an exchange's", 8000, {8000, kWorkerAfterJobWaitMs}},
         }) {
        SCOPED_TRACE(c.name);
        ScriptedLaunch script;
        script.exitsDuringGrace = false;
        std::atomic<bool> stop{false};
        bool exited = false;
        {
            UserWorker worker(script.access(), 1, stop, &exited);
            if (c.grace) worker.setBoundGrace(*c.grace);
        }
        EXPECT_EQ(script.waits, c.waits);
        EXPECT_TRUE(exited) << "the job ended it";
    }
}

TEST(UserWorker, CrashWithoutReportSlotIsLoggedOnce) {
    ScriptedLaunch script;
    script.exitCode = 0xC0000409u;
    std::atomic<bool> stop{false};
    { UserWorker worker(script.access(), 1, stop); }
    ASSERT_EQ(script.crashes.size(), 1u);
    EXPECT_EQ(script.crashes[0].first, 0xC0000409u);
    EXPECT_EQ(script.crashes[0].second, 61u);
}

}  // namespace
}  // namespace host

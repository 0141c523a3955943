// The service side of a worker run against the real ZorvaneHost program: a launch into a
// simulated session, the bind, a session start and stop, and the exit report; and a worker that
// never connects. Each test checks that no worker process is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "host/worker/worker_launch.h"
#include "host/worker/worker_launch_testing.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "display/profile/process_identity.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "host/service/linux/service_e2e_testing.h"
#include "host/worker/linux/worker_process_linux.h"
#endif

namespace host {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32

bool processExists(std::uint32_t pid) { return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

class WorkerRunE2e : public LinuxRootTest {
protected:
    void SetUp() override {
        writeSimulatedSessions({{1, SessionState::Active, "alice", true, false}, {2, SessionState::Disconnected, "", false, false}});
        // This process plays the host service, registered under a name of its own.
        ASSERT_TRUE(testing::registerSelfAsHostService(root, builtProgram("ZorvaneHost")));
        access = platformWorkerLaunchAccess();
        access.executablePath = [] { return toWide(builtProgram("ZorvaneHost").string()); };
        testing::watchWorkerLaunches(access, [this](const std::u16string& commandLine, std::uint32_t pid) {
            commandLines.push_back(toUtf8(commandLine));
            workerPid = pid;
        });
    }

    // A stand-in that serves the start gate like a worker, then never connects.
    void useSilentWorker() {
        const auto script = root.path() / "silent-worker";
        {
            std::ofstream out(script);
            out << "#!/usr/bin/python3\n"
                   "import os, socket, struct, sys, time\n"
                   "s = socket.socket(fileno=int(os.environ['ZORVANE_WORKER_GATE']))\n"
                   "while True:\n"
                   "    msg, fds, flags, addr = socket.recv_fds(s, 1, 1)\n"
                   "    if not msg: sys.exit(1)\n"
                   "    if msg == b'R': break\n"
                   "    s.sendall(struct.pack('<Q', fds[0] if fds else 2**64 - 1))\n"
                   "time.sleep(120)\n";
        }
        ::chmod(script.c_str(), 0700);
        access.executablePath = [script] { return toWide(script.string()); };
    }

    std::optional<std::string> receive(UserWorker& worker) {
        std::atomic<bool> stop{false};
        bool isText = false;
        std::vector<std::uint8_t> payload;
        if (!readPipeMessage(worker.pipe(), isText, payload, stop, 10000, nullptr, nullptr) || !isText) return std::nullopt;
        return std::string(payload.begin(), payload.end());
    }

    // The first text of the given type; what the worker's stream says before it is passed over
    // (this machine may have no desktop to stream, which the worker reports first).
    std::optional<std::string> receiveType(UserWorker& worker, const std::string& type) {
        for (int i = 0; i < 4096; ++i) {
            std::atomic<bool> stop{false};
            bool isText = false;
            std::vector<std::uint8_t> payload;
            if (!readPipeMessage(worker.pipe(), isText, payload, stop, 10000, nullptr, nullptr)) return std::nullopt;
            if (!isText) continue;
            std::string text(payload.begin(), payload.end());
            if (text.find("\"type\":\"" + type + "\"") != std::string::npos) return text;
        }
        return std::nullopt;
    }

    WorkerLaunchAccess access;
    std::vector<std::string> commandLines;
    std::uint32_t workerPid = 0;
};

TEST_F(WorkerRunE2e, SessionRunsAndEndsBeforeItsJobCloses) {
    std::atomic<bool> stop{false};
    std::atomic<bool> launched{false};
    bool exited = false;
    WorkerExitReport report;
    {
        UserWorker worker(access, 1, stop, &exited, &launched, nullptr, &report);
        EXPECT_TRUE(launched.load());
        ASSERT_EQ(commandLines.size(), 1u);
        std::string expectedStart = "\"";
        expectedStart += builtProgram("ZorvaneHost").string();
        expectedStart += "\" --worker --pipe \\\\.\\pipe\\ZorvaneHost.Worker.";
        expectedStart += std::to_string(::getpid());
        expectedStart += '.';
        EXPECT_EQ(commandLines[0].rfind(expectedStart, 0), 0u) << commandLines[0];
        EXPECT_NE(commandLines[0].find(" --service-pid " + std::to_string(::getpid())), std::string::npos);
        EXPECT_TRUE(processExists(workerPid));

        std::mutex writeMutex;
        ASSERT_TRUE(writePipeText(worker.pipe(), "{\"type\":\"session.start\",\"sessionId\":\"e2e-1\"}", stop, writeMutex, nullptr));
        ASSERT_TRUE(writePipeText(worker.pipe(), "{\"type\":\"session.stop\",\"sessionId\":\"e2e-1\"}", stop, writeMutex, nullptr));
        EXPECT_EQ(receiveType(worker, "worker.session.stopped"),
                  "{\"type\":\"worker.session.stopped\",\"sessionId\":\"e2e-1\",\"profileRequired\":false,\"profileRestored\":true}");
        worker.reap();
        EXPECT_TRUE(exited);
        EXPECT_TRUE(report.exitCodeKnown);
        EXPECT_TRUE(report.exitedBeforeJobClose);
        EXPECT_EQ(report.exitCode, 0u);
    }
    EXPECT_FALSE(processExists(workerPid));
}

// The job's terminator ends a running worker from another thread at once, and signals nothing
// once the job is closed.
TEST_F(WorkerRunE2e, TheJobTerminatorEndsTheWorkerFromAnyThreadUntilTheJobCloses) {
    std::atomic<bool> stop{false};
    bool exited = false;
    WorkerExitReport report;
    std::function<void(std::uint32_t)> terminator;
    {
        UserWorker worker(access, 1, stop, &exited, nullptr, nullptr, &report);
        ASSERT_TRUE(processExists(workerPid));
        std::uint32_t error = 0;
        terminator = worker.jobTerminator(error);
        ASSERT_TRUE(terminator) << error;
        std::thread([&] { terminator(1223); }).join();
        EXPECT_TRUE(access.waitProcess(worker.process(), 10000)) << "ended before its teardown";
        worker.reap();
        EXPECT_TRUE(exited);
        EXPECT_TRUE(report.exitedBeforeJobClose);
        EXPECT_EQ(report.exitCode, 1u) << "killed";
    }
    EXPECT_FALSE(processExists(workerPid));
    terminator(1223);  // the job is closed: nothing left to signal
}

TEST_F(WorkerRunE2e, AdministratorAndPlainUsersBothGetAWorker) {
    writeSimulatedSessions({{1, SessionState::Active, "root-admin", true, true}});
    std::atomic<bool> stop{false};
    {
        UserWorker worker(access, 1, stop);
        EXPECT_TRUE(processExists(workerPid));
    }
    EXPECT_FALSE(processExists(workerPid));
}

TEST_F(WorkerRunE2e, SessionsWithoutAUserGetNoWorker) {
    struct Case {
        const char* name;
        std::uint32_t session;
        std::string error;
    };
    writeSimulatedSessions({{1, SessionState::Active, "alice", true, false},
                            {2, SessionState::Disconnected, "", false, false},
                            {3, SessionState::Active, "SYSTEM", false, false}});
    const Case cases[] = {
        {"no user signed in", 2, "Interactive user token (Windows 1008)"},
        {"unknown session", 9, "Interactive user token (Windows 1008)"},
        {"local system", 3, "Interactive worker requires a logged-on user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        try {
            UserWorker worker(access, c.session, stop);
            ADD_FAILURE() << "worker started";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_TRUE(commandLines.empty());
    }
}

TEST_F(WorkerRunE2e, WorkerThatNeverConnectsTimesOutAndIsGone) {
    useSilentWorker();
    std::atomic<bool> stop{false};
    bool exited = false;
    const auto start = std::chrono::steady_clock::now();
    try {
        UserWorker worker(access, 1, stop, &exited);
        ADD_FAILURE() << "worker connected";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Worker connection timeout");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 7500ms);
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(exited);
    ASSERT_NE(workerPid, 0u);
    EXPECT_FALSE(processExists(workerPid));
    // The pipe's socket is gone with it.
    EXPECT_TRUE(std::filesystem::is_empty(root.path() / "run"));
}

TEST_F(WorkerRunE2e, StopFlagEndsTheConnectionWait) {
    useSilentWorker();
    std::atomic<bool> stop{false};
    auto resume = access.resume;
    auto start = std::chrono::steady_clock::now();
    access.resume = [&](KernelValue thread, std::uint32_t& error) {
        const bool ok = resume(thread, error);
        start = std::chrono::steady_clock::now();
        stop = true;
        return ok;
    };
    try {
        UserWorker worker(access, 1, stop);
        ADD_FAILURE() << "worker connected";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Worker connection timeout");
    }
    // One wait tick and the job's kill, far below the 8 s connection time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(processExists(workerPid));
}

TEST_F(WorkerRunE2e, WorkerRefusesAServiceItCannotVerify) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
        std::string services;  // machine/services.json when set
    };
    const std::string pid = std::to_string(::getpid());
    // This process running as the spooler: a registered service, but not the host.
    const int self = openPidfd(::getpid());
    ASSERT_GE(self, 0);
    const std::uint64_t started = processIdentity(static_cast<std::uintptr_t>(self)).creationTime;
    ::close(self);
    const std::string foreign = "{\"services\":{\"Spooler\":{\"command\":[\"/usr/sbin/spoolsv\"],\"startType\":2,"
                                "\"state\":4,\"controlsAccepted\":5,\"processId\":" + pid +
                                ",\"processStart\":" + std::to_string(started) + "}}}";
    const std::string name = "\\\\.\\pipe\\ZorvaneHost.Worker." + pid + ".0123456789abcdef0123456789abcdef";
    const Case cases[] = {
        {"pipe name of 161 characters", {"--worker", "--pipe", name + std::string(161 - name.size(), '0'), "--service-pid", pid},
         "Invalid worker pipe\n", ""},
        {"other prefix", {"--worker", "--pipe", "\\\\.\\pipe\\Other", "--service-pid", pid}, "Invalid worker pipe\n", ""},
        {"no such pipe", {"--worker", "--pipe", name, "--service-pid", pid}, "Wait for host service pipe (Windows 2)\n",
         ""},
        {"pipe served by another process", {"--worker", "--pipe", name, "--service-pid", "1"},
         "Unexpected worker server process\n", ""},
        {"server is no registered service", {"--worker", "--pipe", name, "--service-pid", pid},
         "Worker peer is not the registered host service\n", "{\"services\":{}}"},
        {"server is a foreign service", {"--worker", "--pipe", name, "--service-pid", pid},
         "Worker peer is not the registered host service\n", foreign},
    };
    PipeHandle pipe;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.err.rfind("Unexpected", 0) == 0 || c.err.rfind("Worker peer", 0) == 0) {
            pipe.reset();  // a fresh pipe for each worker that gets as far as connecting
            pipe = access.createPipe(toWide(name), workerPipeSecurity("S-1-5-18"));
        }
        if (!c.services.empty()) root.writeFile("machine/services.json", c.services);
        const ProgramRun run = runProgram(builtProgram("ZorvaneHostTool"), c.args, {}, 30s);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, c.err);
    }
}

#else

// The Windows launch needs the service's privilege to ask for a session's user token; Wine
// hands one out, so under Wine the launch runs as far as Wine goes: a real suspended process in
// a kill-on-close job, the private pipe, the delegated handle. The started worker then finds no
// registered service behind the pipe and ends, so the bind is never acknowledged (or, when the
// worker has already closed the pipe, never even written).
TEST(WorkerRunE2e, LaunchRunsAsFarAsThePlatformAllows) {
    if (!runningUnderWine()) GTEST_SKIP() << "a worker launch needs the service account (SeTcbPrivilege)";
    WorkerLaunchAccess access = platformWorkerLaunchAccess();
    access.executablePath = [] { return toWide(builtProgram("ZorvaneHost").string()); };
    std::uint32_t workerPid = 0;
    testing::watchWorkerLaunches(access, [&](const std::u16string&, std::uint32_t pid) { workerPid = pid; });
    std::atomic<bool> stop{false};
    bool exited = false;
    std::string error;
    try {
        UserWorker worker(access, 1, stop, &exited);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (workerPid == 0) GTEST_SKIP() << "Wine stops before the process exists: " << error;
    EXPECT_TRUE(error == "Worker service binding not acknowledged" || error == "Worker service binding unavailable")
        << error;
    EXPECT_TRUE(exited);
}

#endif

// The worker pipe is made as the first instance of its name; a second one is refused with the
// error Windows gives for that flag (ERROR_ACCESS_DENIED), which both builds report.
TEST(WorkerPipe, SecondPipeOfTheSameNameIsRefused) {
    ScopedLinuxRoot root;
    const WorkerLaunchAccess access = platformWorkerLaunchAccess();
    const std::u16string name = workerPipeName(4242, randomHexToken());
    const PipeHandle first = access.createPipe(name, workerPipeSecurity("S-1-5-18"));
    ASSERT_TRUE(first);
    std::string refusal;
    try {
        access.createPipe(name, workerPipeSecurity("S-1-5-18"));
        ADD_FAILURE() << "second instance made";
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    if (runningUnderWine()) {
        EXPECT_EQ(refusal.rfind("Worker pipe (Windows ", 0), 0u) << refusal;
        GTEST_SKIP() << "Wine refuses with ERROR_PIPE_BUSY (231) where Windows answers ERROR_ACCESS_DENIED (5)";
    }
    EXPECT_EQ(refusal, "Worker pipe (Windows 5)");
}

}  // namespace
}  // namespace host

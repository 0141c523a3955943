// The script runner and the service update with the real pipe and process code: the script is
// tools/fake_install_script.py, which replays the scenario written as "Install.ps1".
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/crypto/crypto.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/unix_socket_address.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "setup/engine/service_update.h"
#include "setup/engine/setup_entry.h"
#include "setup/engine/update_handoff.h"

namespace host::setup {
namespace {

using host::testing::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process that has ended (a zombie included) or is gone.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

class SetupRunnerTest : public LinuxRootTest {
protected:
    fs::path program = root.path() / "setup";
    fs::path stage = root.path() / "stage";
    fs::path log = root.path() / "script-log.jsonl";

    void SetUp() override {
        fs::create_directories(program);
        fs::create_directories(stage);
        ::chmod(stage.c_str(), 0700);
        ::setenv("ZORVANE_FAKE_SCRIPT_LOG", log.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZORVANE_FAKE_SCRIPT_LOG"); }

    void scenario(const std::string& text) { std::ofstream(program / "Install.ps1") << text; }

    ServiceUpdateEnvironment environment() {
        ServiceUpdateEnvironment e;
        e.programFolder = program;
        e.resultFolder = stage;
        e.programFiles = root.path() / "ProgramFiles";
        e.resultProtocol2 = true;
        e.interpreter = fs::path(ZORVANE_SOURCE_DIR) / "tools" / "fake_install_script.py";
        e.system = platformSetupSystemAccess();
        e.run = platformScriptRunAccess();
        e.crypto = &sharedCryptoAccess();
        e.driverCertificateTrusted = [] { return false; };
        return e;
    }

    // The runs the fake script logged: each run's arguments.
    std::vector<std::vector<std::string>> runs() {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            const Json entry = parseControlJson(line);
            std::vector<std::string> arguments;
            for (const Json& argument : std::get<JsonArray>(jsonMember(&entry, "argv"))) arguments.push_back(jsonString(&argument));
            out.push_back(arguments);
        }
        return out;
    }

    ScriptRunResult runDirect(const ScriptRunLimits& limits, pid_t* childPid = nullptr) {
        ScriptRunAccess access = platformScriptRunAccess();
        if (childPid != nullptr) {
            access.startProcess = [base = access.startProcess, childPid](const ScriptStart& start) {
                std::unique_ptr<ScriptProcess> process = base(start);
                if (process) *childPid = static_cast<pid_t>(process->id());
                return process;
            };
        }
        const std::u16string name = makeSetupPipeName(sharedCryptoAccess());
        std::unique_ptr<SetupPipe> pipe = access.createPipe(name);
        EXPECT_TRUE(pipe);
        ScriptStart start;
        start.application = environment().interpreter;
        start.workingFolder = program;
        start.arguments = buildScriptArgumentsForTest(name);
        std::unique_ptr<SetupChannel> channel = makeSetupChannel();
        return runScriptAndServe(access, start, std::move(pipe), *channel, limits);
    }

    std::u16string buildScriptArgumentsForTest(const std::u16string& name) {
        return u"-File \"" + (program / "Install.ps1").u16string() + u"\" -ProgressPipe " + name;
    }
};

TEST_F(SetupRunnerTest, ServiceUpdateRunsTheScriptToCompletion) {
    scenario("send 0|start\nsend -5|diagnostic-v1|phase|payload_copy\nsend 3|files\nsend 6|\\xec\\x99\\x84\\xeb\\xa3\\x8c\\r\nexit 0\n");
    EXPECT_EQ(runServiceUpdate(environment()), 0);
    EXPECT_EQ(readText(stage / "result.json"),
              "{\"schema\":1,\"product\":\"host\",\"version\":\"1.0.0\",\"outcome\":\"completed\",\"completed\":6,"
              "\"rebootRequired\":false,\"attention\":false,\"code\":\"\"}");
    EXPECT_FALSE(fs::exists(stage / "failure-diagnostic.json"));
    const auto started = runs();
    ASSERT_EQ(started.size(), 1u);
    const std::vector<std::string> expected = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                               (program / "Install.ps1").string(), "-Elevated",
                                               "-InstallVirtualDisplay", "-Unattended", "-ProgressPipe"};
    ASSERT_EQ(started[0].size(), expected.size() + 1);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), started[0].begin()));
    EXPECT_EQ(started[0].back().rfind("ZorvaneHostSetup-", 0), 0u);
}

// Under a root deeper than a socket address holds (a long TMPDIR), the pipe is still made and
// the script still connects to it.
TEST_F(SetupRunnerTest, ServiceUpdateUnderARootTooDeepForASocketAddress) {
    root.deepen(120);
    ASSERT_GE((root.path() / "run" / "setup-pipes").native().size(), sizeof(sockaddr_un{}.sun_path));
    program = root.path() / "setup";
    stage = root.path() / "stage";
    fs::create_directories(program);
    fs::create_directories(stage);
    ::chmod(stage.c_str(), 0700);
    scenario("send 0|start\nsend 3|files\nsend 6|done\nexit 0\n");
    EXPECT_EQ(runServiceUpdate(environment()), 0);
    EXPECT_NE(readText(stage / "result.json").find("\"outcome\":\"completed\",\"completed\":6"), std::string::npos)
        << readText(stage / "result.json");
    EXPECT_FALSE(fs::exists(stage / "failure-diagnostic.json"));
    EXPECT_TRUE(fs::is_empty(root.path() / "run" / "setup-pipes")) << "the socket is removed once connected";
}

// A pipe name that no socket address can hold is refused with a failure of its own, which the
// failure diagnostic carries beside the result's "launch_failed".
TEST_F(SetupRunnerTest, APipeNameNoAddressHoldsIsItsOwnFailure) {
    ScriptRunAccess access = platformScriptRunAccess();
    EXPECT_FALSE(access.createPipe(std::u16string(120, u'p')));
    EXPECT_EQ(access.lastPipeError(), 206u);
    EXPECT_TRUE(access.createPipe(makeSetupPipeName(sharedCryptoAccess())));
    EXPECT_EQ(access.lastPipeError(), 0u);

    scenario("send 6|done\nexit 0\n");
    ServiceUpdateEnvironment e = environment();
    e.run.createPipe = [base = e.run.createPipe](const std::u16string& name) { return base(name + std::u16string(100, u'x')); };
    EXPECT_EQ(runServiceUpdate(e), 1);
    EXPECT_NE(readText(stage / "result.json").find("\"code\":\"launch_failed\""), std::string::npos);
    EXPECT_EQ(readText(stage / "failure-diagnostic.json"),
              "{\"schema\":1,\"kind\":\"host-install-failure\",\"version\":\"1.0.0\",\"phase\":\"unknown\","
              "\"completed\":0,\"childExitCode\":null,\"errorObserved\":false,\"hresult\":0,\"win32\":206}");
    EXPECT_TRUE(runs().empty());
}

TEST_F(SetupRunnerTest, FailuresBeforeTheScript) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string code;
    };
    const fs::path real = root.path() / "real-Install.ps1";
    std::ofstream(real) << "exit 0\n";
    const Case cases[] = {
        {"missing", [] {}, "stage_failed"},
        {"a link", [&] { fs::create_symlink(real, program / "Install.ps1"); }, "stage_failed"},
        {"a folder", [&] { fs::create_directory(program / "Install.ps1"); }, "stage_failed"},
        {"newer installed",
         [&] {
             scenario("exit 0\n");
             fs::create_directories(root.path() / "ProgramFiles" / "Zorvane" / "Host" / "1.0.1");
             std::ofstream(root.path() / "ProgramFiles" / "Zorvane" / "Host" / "1.0.1" / "zorvane-host.json")
                 << "{\"product\":\"ZorvaneHost\",\"version\":\"1.0.1\"}";
         },
         "not_newer"},
        {"driver not trusted",
         [&] {
             scenario("exit 0\n");
             fs::create_directories(program / "bin" / "native-display-driver");
             std::ofstream(program / "bin" / "native-display-driver" / "LarkspurVirtualDisplayDriver.inf") << "x";
         },
         "certificate_trust_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(program);
        fs::create_directories(program);
        fs::remove_all(root.path() / "ProgramFiles");
        fs::remove(stage / "result.json");
        fs::remove(stage / "failure-diagnostic.json");
        c.arrange();
        EXPECT_EQ(runServiceUpdate(environment()), 1);
        EXPECT_EQ(readText(stage / "result.json"),
                  "{\"schema\":1,\"product\":\"host\",\"version\":\"1.0.0\",\"outcome\":\"failed\",\"completed\":0,"
                  "\"rebootRequired\":false,\"attention\":false,\"code\":\"" + c.code + "\"}");
        EXPECT_EQ(readText(stage / "failure-diagnostic.json"),
                  "{\"schema\":1,\"kind\":\"host-install-failure\",\"version\":\"1.0.0\",\"phase\":\"unknown\","
                  "\"completed\":0,\"childExitCode\":null,\"errorObserved\":false,\"hresult\":0,\"win32\":0}");
        EXPECT_TRUE(runs().empty());
    }
}

TEST_F(SetupRunnerTest, InterruptedRunGetsOneRecoveryAndAFailureRecordNone) {
    struct Case {
        const char* name;
        std::string script;
        std::size_t runs;
        std::string code;
        std::string diagnostic;
    };
    const Case cases[] = {
        {"exit 0 at step 5", "send 5|almost\nexit 0\nrecovery:\nsend 6|undone\nexit 0\n", 2, "install_failed",
         "\"phase\":\"unknown\",\"completed\":5,\"childExitCode\":0,"},
        {"failure record", "send 2|x\nsend -4|driver_install_required\nsend -1|Host installation failed: d\nexit 1\n", 1,
         "driver_install_required", "\"phase\":\"unknown\",\"completed\":2,\"childExitCode\":1,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        fs::remove(stage / "result.json");
        fs::remove(stage / "failure-diagnostic.json");
        scenario(c.script);
        EXPECT_EQ(runServiceUpdate(environment()), 1);
        EXPECT_NE(readText(stage / "result.json").find("\"outcome\":\"failed\""), std::string::npos);
        EXPECT_NE(readText(stage / "result.json").find("\"code\":\"" + c.code + "\""), std::string::npos);
        EXPECT_NE(readText(stage / "failure-diagnostic.json").find(c.diagnostic), std::string::npos);
        const auto started = runs();
        ASSERT_EQ(started.size(), c.runs);
        if (c.runs == 2) {
            const std::vector<std::string> recovery = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                       "-File", (program / "Install.ps1").string(), "-Elevated",
                                                       "-InstallVirtualDisplay", "-RecoverOnly", "-ProgressPipe"};
            ASSERT_EQ(started[1].size(), recovery.size() + 1);
            EXPECT_TRUE(std::equal(recovery.begin(), recovery.end(), started[1].begin()));
            EXPECT_NE(started[0].back(), started[1].back());
        }
    }
}

// A script still running at the deadline is ended, with what it started, before the runner
// returns: nothing else (a recovery run) may run beside it.
TEST_F(SetupRunnerTest, DeadlineEndsTheScriptAndItsGroup) {
    const fs::path grandchild = root.path() / "grandchild.pid";
    scenario("send 5|working\nspawn-hang " + grandchild.string() + "\nhang\n");
    ScriptRunLimits limits;
    limits.runMs = 1500;
    pid_t child = 0;
    const ScriptRunResult result = runDirect(limits, &child);
    EXPECT_TRUE(result.connected);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.summary.step, 5);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(processEnded(child));
    const pid_t spawned = static_cast<pid_t>(std::stoi(readText(grandchild)));
    EXPECT_TRUE(processEnded(spawned));
    if (!processEnded(child)) ::kill(-child, SIGKILL);
}

// Reading ends at a line of 20 000 bytes; the pipe closes then, so the script's next write
// fails and it ends instead of blocking until the deadline.
TEST_F(SetupRunnerTest, ReaderEndClosesThePipe) {
    scenario("send 4|before\nflood 20000\nwrite-until-closed 7\n");
    ScriptRunLimits limits;
    limits.runMs = 60000;
    const ScriptRunResult result = runDirect(limits);
    EXPECT_TRUE(result.connected);
    EXPECT_EQ(result.summary.step, 4);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 7u);

    // The window's reader on its own thread does the same.
    ScriptRunAccess access = platformScriptRunAccess();
    const std::u16string name = makeSetupPipeName(sharedCryptoAccess());
    std::unique_ptr<SetupPipe> pipe = access.createPipe(name);
    ASSERT_TRUE(pipe);
    ScriptStart start{environment().interpreter, buildScriptArgumentsForTest(name), program};
    std::unique_ptr<ScriptProcess> process = access.startProcess(start);
    ASSERT_TRUE(process);
    std::vector<ProgressRecord> records;
    std::thread reader([&] { runPipeReader(*pipe, process->id(), [&](ProgressRecord r) { records.push_back(r); }); });
    const std::optional<std::uint32_t> code = process->wait(60000);
    pipe->cancel();
    reader.join();
    EXPECT_EQ(code, std::optional<std::uint32_t>(7));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, u"before");
}

TEST_F(SetupRunnerTest, ImpostorIsNotRead) {
    scenario("no-connect\nhang\n");
    ScriptRunLimits limits;
    limits.connectMs = 20000;
    limits.runMs = 500;
    std::thread impostor([&] {
        const fs::path folder = root.path() / "run" / "setup-pipes";
        fs::path socketPath;
        eventually([&] {
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) socketPath = it->path();
            return !socketPath.empty();
        }, 20s);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const std::optional<UnixSocketAddress> address = UnixSocketAddress::of(socketPath);
        if (address && ::connect(fd, address->get(), address->size()) == 0) {
            const std::string line = "6|done\n";
            [[maybe_unused]] const ssize_t ignored = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    });
    const ScriptRunResult result = runDirect(limits);
    impostor.join();
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.connected);
    EXPECT_EQ(result.summary.step, 0);
}

// The program itself, started by something other than a staged outer installer: an
// administrator gets exit 5 and no files, anyone else 740.
TEST_F(SetupRunnerTest, ForeignParentWritesNothing) {
    scenario("send 6|done\nexit 0\n");
    const std::string command = std::string(ZORVANE_BIN_DIR) + "/ZorvaneHostSetup --service-update";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 0xff, ::geteuid() == 0 ? 5 : (740 & 0xff));
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(fs::exists(stage / "result.json"));
}

// The record in the simulated registry: the FILETIME survives exactly, and removing a
// self-test key takes its empty parents but leaves "Software".
TEST_F(SetupRunnerTest, HandoffRecordInTheSimulatedRegistry) {
    const HandoffRegistry registry = platformHandoffRegistry();
    UpdateHandoffRecord record;
    record.fromVersion = "0.9.0";
    record.toVersion = "1.0.0";
    record.token = u"0123456789abcdef0123456789abcdef";
    record.created = currentFiletime() - 1;
    record.hasBounds = true;
    record.bounds = {-1, 2, 300, 400};
    const std::u16string key = u"Software\\Zorvane\\QA\\UpdateHandoff." + toWide(std::to_string(::getpid()));
    ASSERT_TRUE(writeHandoffRecord(registry, key, record));
    const std::optional<UpdateHandoffRecord> read = readHandoffRecord(registry, key);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->created, record.created);
    EXPECT_EQ(read->bounds, record.bounds);
    EXPECT_TRUE(handoffIsAcceptable(*read, currentFiletime()));
    EXPECT_TRUE(removeHandoffKey(registry, key));
    EXPECT_FALSE(registry.keyExists(u"Software\\Zorvane"));
    EXPECT_TRUE(registry.keyExists(u"Software"));
}

}  // namespace
}  // namespace host::setup

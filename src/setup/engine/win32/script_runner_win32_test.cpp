// The Win32 pipe and process of the script runner: a first-instance pipe, the client's process
// id, the reader's close after an over-long line, a child's exit code through the job, and whole
// runs of the install script's replayer (tools/fake_install_script_win32.cpp, the Windows build
// of the Python replayer) through the real runner.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "foundation/crypto/crypto.h"
#include "setup/engine/script_runner.h"
#include "setup/engine/setup_arguments.h"
#include "setup/engine/setup_entry.h"

namespace host::setup {
namespace {

HANDLE openClient(const std::u16string& name) {
    const std::wstring path = L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
    for (int i = 0; i < 500; ++i) {
        const HANDLE client = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE) return client;
        ::Sleep(10);
    }
    return INVALID_HANDLE_VALUE;
}

TEST(SetupPipeWin32, FirstInstanceAndClientIdentity) {
    const ScriptRunAccess access = platformScriptRunAccess();
    const std::u16string name = makeSetupPipeName(sharedCryptoAccess());
    std::unique_ptr<SetupPipe> pipe = access.createPipe(name);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(access.lastPipeError(), 0u);
    EXPECT_FALSE(access.createPipe(name));
    // A name in use is refused with its Windows error: ERROR_ACCESS_DENIED for a second first
    // instance, or ERROR_PIPE_BUSY for an instance past the limit of one (Wine's answer).
    const std::uint32_t refused = access.lastPipeError();
    EXPECT_TRUE(refused == 5u || refused == 231u) << refused;
    HANDLE client = INVALID_HANDLE_VALUE;
    std::thread connector([&] { client = openClient(name); });
    EXPECT_TRUE(pipe->connect(nullptr, 20000u));
    connector.join();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(pipe->clientProcessId(), std::optional<std::uint32_t>(::GetCurrentProcessId()));
    DWORD wrote = 0;
    ASSERT_TRUE(::WriteFile(client, "6|done\n", 7, &wrote, nullptr));
    char bytes[64];
    std::size_t count = 0;
    EXPECT_EQ(pipe->read(bytes, count, 20000u), PipeRead::Data);
    EXPECT_EQ(std::string(bytes, count), "6|done\n");
    pipe->close();
    EXPECT_FALSE(::WriteFile(client, "x\n", 2, &wrote, nullptr));
    ::CloseHandle(client);
}

// An over-long line ends the window's reader, which closes the pipe: the client's next write
// fails instead of blocking.
TEST(SetupPipeWin32, ReaderEndClosesThePipe) {
    const ScriptRunAccess access = platformScriptRunAccess();
    const std::u16string name = makeSetupPipeName(sharedCryptoAccess());
    std::unique_ptr<SetupPipe> pipe = access.createPipe(name);
    ASSERT_TRUE(pipe);
    std::vector<ProgressRecord> records;
    std::thread reader([&] { runPipeReader(*pipe, ::GetCurrentProcessId(), [&](ProgressRecord r) { records.push_back(r); }); });
    const HANDLE client = openClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    ASSERT_TRUE(::WriteFile(client, "4|before\n", 9, &wrote, nullptr));
    const std::string flood(20000, 'x');
    bool failed = false;
    for (int i = 0; i < 100000 && !failed; ++i) failed = !::WriteFile(client, flood.data(), 1000, &wrote, nullptr);
    EXPECT_TRUE(failed);
    pipe->cancel();
    reader.join();
    ::CloseHandle(client);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, u"before");
}

TEST(SetupProcessWin32, ExitCodeOfTheChild) {
    const ScriptRunAccess access = platformScriptRunAccess();
    ScriptStart start;
    start.application = scriptInterpreterPath().parent_path().parent_path().parent_path() / L"cmd.exe";
    start.arguments = u"/c exit 3";
    start.workingFolder = runningProgramFolder();
    std::unique_ptr<ScriptProcess> process = access.startProcess(start);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->wait(60000), std::optional<std::uint32_t>(3));
}

class SetupScriptWin32 : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("zorvane-setup-script-" + std::to_string(::GetCurrentProcessId()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::SetEnvironmentVariableW(L"ZORVANE_FAKE_SCRIPT_LOG", (folder / "runs.jsonl").wstring().c_str());
    }
    void TearDown() override {
        ::SetEnvironmentVariableW(L"ZORVANE_FAKE_SCRIPT_LOG", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    ScriptRunResult run(const std::string& scenario, const ScriptRunLimits& limits) {
        std::ofstream(folder / "Install.ps1", std::ios::binary) << scenario;
        const ScriptRunAccess access = platformScriptRunAccess();
        const std::u16string name = makeSetupPipeName(sharedCryptoAccess());
        ScriptStart start;
        start.application = runningProgramFolder() / L"fake_install_script.exe";
        start.arguments = buildScriptArguments(false, false, true, false, (folder / "Install.ps1").u16string(), name);
        start.workingFolder = folder;
        std::unique_ptr<SetupPipe> pipe = access.createPipe(name);
        if (!pipe) return {};
        std::unique_ptr<SetupChannel> channel = makeSetupChannel();
        return runScriptAndServe(access, start, std::move(pipe), *channel, limits);
    }

    // The process id the replayer logged at its start.
    DWORD scriptProcessId() {
        std::ifstream in(folder / "runs.jsonl");
        std::string line;
        std::getline(in, line);
        const std::size_t at = line.find("\"pid\":");
        return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(line.substr(at + 6)));
    }

    std::filesystem::path folder;
};

TEST_F(SetupScriptWin32, ProgressLinesOfARunToItsEnd) {
    const ScriptRunResult result =
        run("send 0|start\nsend 3|files\nsend -3|reboot-required-v1\\r\nsend 6|done\nexit 0\n", {20000, 60000});
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.connected);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.summary.step, 6);
    EXPECT_TRUE(result.summary.rebootRequired);
    EXPECT_FALSE(result.summary.failed);
}

// A script still running at the deadline is ended, with its job, before the run returns.
TEST_F(SetupScriptWin32, DeadlineEndsAScriptThatIgnoresIt) {
    const ScriptRunResult result = run("send 2|files\nhang\n", {20000, 1500});
    EXPECT_TRUE(result.connected);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.summary.step, 2);
    const DWORD pid = scriptProcessId();
    ASSERT_NE(pid, 0u);
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process != nullptr) {
        EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0) << "the script still runs";
        ::CloseHandle(process);
    }
}

// Reading ends at an over-long line and the pipe is closed at once: the script's next write
// fails and it ends by itself, long before the deadline.
TEST_F(SetupScriptWin32, OverLongLineClosesThePipeAndTheScriptEnds) {
    const ScriptRunResult result = run("send 1|start\nflood 20000\nwrite-until-closed 7\n", {20000, 120000});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 7u);
    EXPECT_EQ(result.summary.step, 1);
}

}  // namespace
}  // namespace host::setup

// The Win32 pipe and process of the script runner: a first-instance pipe, the client's process
// id, the reader's close after an over-long line, and a child's exit code through the job.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "foundation/crypto/crypto.h"
#include "setup/engine/script_runner.h"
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
    EXPECT_FALSE(access.createPipe(name));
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

}  // namespace
}  // namespace host::setup

// The worker job's terminator: it ends the job's processes with the given exit code through a
// handle of its own, so it still works once the launch's handle of the job is closed.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/worker/worker_launch.h"

namespace host {
namespace {

// This test program, started suspended (it never runs) and placed in the job.
HANDLE suspendedChildIn(const WorkerLaunchAccess& access, KernelValue job) {
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return nullptr;
    std::wstring commandLine = L"\"" + std::wstring(path) + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info))
        return nullptr;
    CloseHandle(info.hThread);
    std::uint32_t error = 0;
    if (!access.assignToJob(job, reinterpret_cast<KernelValue>(info.hProcess), error)) {
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hProcess);
        return nullptr;
    }
    return info.hProcess;
}

TEST(WorkerJobTerminator, EndsTheJobsProcessesWithTheCodeAfterTheLaunchClosedItsHandle) {
    const WorkerLaunchAccess access = platformWorkerLaunchAccess();
    struct Case {
        const char* name;
        bool closeFirst;  // the launch's own handle of the job is closed before the terminator runs
    };
    for (const Case& c : {Case{"while the job is open", false}, Case{"after its handle closed", true}}) {
        SCOPED_TRACE(c.name);
        const KernelValue job = access.createJob();
        const HANDLE child = suspendedChildIn(access, job);
        ASSERT_NE(child, nullptr) << GetLastError();
        std::uint32_t error = 0;
        std::function<void(std::uint32_t)> terminator = access.jobTerminator(job, error);
        ASSERT_TRUE(terminator) << error;
        if (c.closeFirst) {
            ASSERT_TRUE(access.closeJob(job));
            EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "its handle keeps the job";
        }
        terminator(1223);
        EXPECT_EQ(WaitForSingleObject(child, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(child, &code));
        EXPECT_EQ(code, 1223u);
        terminator = nullptr;
        if (!c.closeFirst) access.closeJob(job);
        CloseHandle(child);
    }
}

}  // namespace
}  // namespace host

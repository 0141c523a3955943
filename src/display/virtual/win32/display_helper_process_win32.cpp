// The helper inherits exactly the pipe's write end and NUL (an explicit handle list); it runs in
// a job that ends with it, so a time-out also ends anything it started.
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "display/virtual/win32/display_helper_process_win32.h"
#include "foundation/platform/windows_error.h"
#include "foundation/platform/thread_start.h"

namespace host {

const char* displayHelperFileName() { return "ZorvaneDisplay.exe"; }

namespace {

struct Handle {
    HANDLE value = nullptr;
    ~Handle() { reset(); }
    void reset() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
        value = nullptr;
    }
};

[[noreturn]] void fail(const char* what) { throw WindowsOperationError(what, GetLastError()); }

}  // namespace

WindowsHelperProcessAccess windowsHelperProcessAccess() {
    WindowsHelperProcessAccess access;
    access.assignProcessToJobObject = ::AssignProcessToJobObject;
    return access;
}

HelperProcessRun runHelperPlatformProcess(const std::u16string& path, const std::u16string& arguments,
                                          std::uint32_t timeoutMs) {
    return runHelperPlatformProcess(path, arguments, timeoutMs, windowsHelperProcessAccess());
}

HelperProcessRun runHelperPlatformProcess(const std::u16string& path, const std::u16string& arguments,
                                          std::uint32_t timeoutMs, const WindowsHelperProcessAccess& access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd, writeEnd, nul, job;
    if (!CreatePipe(&readEnd.value, &writeEnd.value, &inherit, 16384)) fail("Display helper pipe");
    if (!SetHandleInformation(readEnd.value, HANDLE_FLAG_INHERIT, 0)) fail("Display helper pipe inheritance");
    nul.value = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (nul.value == INVALID_HANDLE_VALUE) fail("Display helper input");
    job.value = CreateJobObjectW(nullptr, nullptr);
    if (job.value == nullptr) fail("Display helper job");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        fail("Display helper job");

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributeBytes(size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) fail("Display helper attributes");
    HANDLE inherited[2] = {writeEnd.value, nul.value};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        fail("Display helper inherited handles");
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.value;
    startup.StartupInfo.hStdOutput = writeEnd.value;
    startup.StartupInfo.hStdError = writeEnd.value;
    startup.lpAttributeList = attributes;
    std::u16string commandLine = u"\"" + path + u"\" " + arguments;
    std::u16string directory = path.substr(0, path.find_last_of(u"\\/") == std::u16string::npos ? 0 : path.find_last_of(u"\\/"));
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(reinterpret_cast<LPCWSTR>(path.c_str()), reinterpret_cast<LPWSTR>(commandLine.data()),
                                        nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                                        nullptr, directory.empty() ? nullptr : reinterpret_cast<LPCWSTR>(directory.c_str()),
                                        &startup.StartupInfo, &process);
    const DWORD startError = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    writeEnd.reset();
    if (!started) throw WindowsOperationError("Start display helper", startError);
    Handle processHandle{process.hProcess};
    Handle thread{process.hThread};
    // Outside the job, what the helper starts would outlive a time-out and keep the pipe: such a
    // helper is ended before it ran, as a start that failed.
    if (!access.assignProcessToJobObject(job.value, process.hProcess)) {
        const DWORD assignError = GetLastError();
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        throw WindowsOperationError("Start display helper", assignError);
    }
    HelperProcessRun run;
    std::thread reader;
    try {
        reader = startThread(ThreadRole::displayHelperOutput, [&] {
            char chunk[4096];
            DWORD got = 0;
            while (ReadFile(readEnd.value, chunk, sizeof chunk, &got, nullptr) && got != 0) {
                // From the first chunk past the cap on nothing is kept (no hole in the bytes kept).
                if (!run.overflow && run.bytes.size() + got <= kDisplayHelperOutputCap)
                    run.bytes.append(chunk, got);
                else
                    run.overflow = true;
            }
        });
    } catch (const std::exception&) {
        // Nothing would read its output: the helper is ended before it ran, as a start that failed.
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        throw WindowsOperationError("Start display helper", ERROR_NOT_ENOUGH_MEMORY);
    }
    ResumeThread(process.hThread);
    if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        run.timedOut = true;
        TerminateProcess(process.hProcess, 1460);
        WaitForSingleObject(process.hProcess, 5000);
    }
    DWORD code = 1;
    if (GetExitCodeProcess(process.hProcess, &code)) run.exitCode = code;
    // Whatever the helper started ends with the job, so the pipe breaks.
    TerminateJobObject(job.value, 1460);
    reader.join();
    return run;
}

}  // namespace host

// The script's pipe and process with Win32: a first-instance named pipe, local clients only,
// open to SYSTEM, Administrators and the owner; overlapped I/O with an event that cancels every
// wait; PowerShell started suspended into a job object so that ending it ends everything it
// started.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <mutex>

#include "foundation/platform/win32/handles.h"
#include "setup/engine/script_runner.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

DWORD waitLimit(std::optional<std::uint32_t> limitMs) {
    if (!limitMs) return INFINITE;
    return *limitMs >= INFINITE ? INFINITE - 1 : *limitMs;
}

class WindowsScriptProcess final : public ScriptProcess {
public:
    WindowsScriptProcess(WinHandle process, WinHandle job, DWORD id)
        : process_(std::move(process)), job_(std::move(job)), id_(id) {}

    std::uint32_t id() override { return id_; }
    HANDLE handle() const { return process_.get(); }

    std::optional<std::uint32_t> wait(std::uint32_t limitMs) override {
        if (::WaitForSingleObject(process_.get(), waitLimit(limitMs)) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code) || code == STILL_ACTIVE) return std::nullopt;
        return code;
    }

    void terminate() override {
        if (job_) {
            ::TerminateJobObject(job_.get(), 1);
        } else {
            ::TerminateProcess(process_.get(), 1);
        }
        ::WaitForSingleObject(process_.get(), INFINITE);
        // The job's other processes end with it; wait until none is left (bounded).
        for (int i = 0; job_ && i < 500; ++i) {
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
            if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info, sizeof(info),
                                             nullptr) ||
                info.ActiveProcesses == 0)
                break;
            ::Sleep(10);
        }
    }

private:
    WinHandle process_;
    WinHandle job_;
    DWORD id_;
};

class WindowsSetupPipe final : public SetupPipe {
public:
    WindowsSetupPipe(HANDLE pipe, WinHandle cancel) : pipe_(pipe), cancel_(std::move(cancel)) {}
    ~WindowsSetupPipe() override { close(); }

    bool connect(ScriptProcess* process, std::optional<std::uint32_t> limitMs) override {
        const HANDLE pipe = current();
        WinHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (pipe == INVALID_HANDLE_VALUE || !event) return false;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        if (::ConnectNamedPipe(pipe, &overlapped)) return true;
        const DWORD error = ::GetLastError();
        // A script that connected, wrote and closed before this call (ERROR_NO_DATA) still left
        // its lines and its process id in the pipe.
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) return true;
        if (error != ERROR_IO_PENDING) return false;
        HANDLE handles[3] = {event.get(), cancel_.get(), nullptr};
        DWORD count = 2;
        if (auto* child = dynamic_cast<WindowsScriptProcess*>(process)) handles[count++] = child->handle();
        const DWORD waited = ::WaitForMultipleObjects(count, handles, FALSE, waitLimit(limitMs));
        DWORD ignored = 0;
        if (waited == WAIT_OBJECT_0) return ::GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != 0;
        ::CancelIoEx(pipe, &overlapped);
        ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
        return false;
    }

    std::optional<std::uint32_t> clientProcessId() override {
        ULONG id = 0;
        if (!::GetNamedPipeClientProcessId(current(), &id)) return std::nullopt;
        return static_cast<std::uint32_t>(id);
    }

    PipeRead read(std::span<char> buffer, std::size_t& count, std::optional<std::uint32_t> limitMs) override {
        count = 0;
        const HANDLE pipe = current();
        WinHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (pipe == INVALID_HANDLE_VALUE || !event) return PipeRead::Failed;
        if (::WaitForSingleObject(cancel_.get(), 0) == WAIT_OBJECT_0) return PipeRead::Failed;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        DWORD got = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kPipeReadBytes));
        if (!::ReadFile(pipe, buffer.data(), size, &got, &overlapped)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) return PipeRead::End;
            if (error != ERROR_IO_PENDING) return PipeRead::Failed;
            HANDLE handles[2] = {event.get(), cancel_.get()};
            const DWORD waited = ::WaitForMultipleObjects(2, handles, FALSE, waitLimit(limitMs));
            if (waited != WAIT_OBJECT_0) {
                ::CancelIoEx(pipe, &overlapped);
                ::GetOverlappedResult(pipe, &overlapped, &got, TRUE);
                return waited == WAIT_TIMEOUT ? PipeRead::TimedOut : PipeRead::Failed;
            }
            if (!::GetOverlappedResult(pipe, &overlapped, &got, FALSE)) {
                return ::GetLastError() == ERROR_BROKEN_PIPE ? PipeRead::End : PipeRead::Failed;
            }
        }
        if (got == 0) return PipeRead::End;
        count = got;
        return PipeRead::Data;
    }

    bool write(std::string_view bytes) override {
        const HANDLE pipe = current();
        WinHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (pipe == INVALID_HANDLE_VALUE || !event) return false;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        DWORD wrote = 0;
        if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, &overlapped)) {
            if (::GetLastError() != ERROR_IO_PENDING) return false;
            HANDLE handles[2] = {event.get(), cancel_.get()};
            if (::WaitForMultipleObjects(2, handles, FALSE, 30000) != WAIT_OBJECT_0) {
                ::CancelIoEx(pipe, &overlapped);
                ::GetOverlappedResult(pipe, &overlapped, &wrote, TRUE);
                return false;
            }
            if (!::GetOverlappedResult(pipe, &overlapped, &wrote, FALSE)) return false;
        }
        return wrote == bytes.size();
    }

    void cancel() override { ::SetEvent(cancel_.get()); }

    void close() override {
        std::lock_guard lock(mutex_);
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        ::DisconnectNamedPipe(pipe_);
        ::CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE current() {
        std::lock_guard lock(mutex_);
        return pipe_;
    }

    std::mutex mutex_;
    HANDLE pipe_;
    WinHandle cancel_;
};

// The Windows error of this thread's last pipe that could not be made.
thread_local std::uint32_t lastPipeFailure = 0;

std::nullptr_t pipeFailed() {
    lastPipeFailure = ::GetLastError();
    return nullptr;
}

std::unique_ptr<SetupPipe> createWindowsPipe(const std::u16string& name) {
    lastPipeFailure = 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)",
                                                                SDDL_REVISION_1, &descriptor, nullptr))
        return pipeFailed();
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const std::wstring path = L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
    const HANDLE pipe = ::CreateNamedPipeW(
        path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, &attributes);
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) {
        ::SetLastError(error);
        return pipeFailed();
    }
    WinHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!cancel) {
        pipeFailed();
        ::CloseHandle(pipe);
        return nullptr;
    }
    return std::make_unique<WindowsSetupPipe>(pipe, std::move(cancel));
}

std::unique_ptr<ScriptProcess> startWindowsProcess(const ScriptStart& start) {
    std::wstring commandLine = L"\"" + start.application.wstring() + L"\" " +
                               std::wstring(start.arguments.begin(), start.arguments.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(start.application.wstring().c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, start.workingFolder.wstring().c_str(),
                          &startup, &info))
        return nullptr;
    WinHandle process(info.hProcess);
    WinHandle thread(info.hThread);
    WinHandle job(::CreateJobObjectW(nullptr, nullptr));
    // Without a job (one the setup program's own job forbids) the script alone can be ended.
    if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ::ResumeThread(thread.get());
    return std::make_unique<WindowsScriptProcess>(std::move(process), std::move(job), info.dwProcessId);
}

}  // namespace

ScriptRunAccess platformScriptRunAccess() {
    ScriptRunAccess access;
    access.createPipe = createWindowsPipe;
    access.lastPipeError = [] { return lastPipeFailure; };
    access.startProcess = startWindowsProcess;
    access.tickMs = [] { return static_cast<std::uint64_t>(::GetTickCount64()); };
    return access;
}

}  // namespace host::setup

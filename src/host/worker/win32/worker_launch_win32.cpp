#include <windows.h>
#include <sddl.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"
#include "foundation/platform/win32/handles.h"
#include "foundation/text/win32/wide_text.h"
#include "foundation/platform/windows_error.h"
#include "host/worker/user_worker.h"
#include "pipe/win32/win32_pipe.h"
#include "host/worker/worker_launch.h"

namespace host {
namespace {

constexpr DWORD kMaxTokenInformation = 1048576;

struct WorkerTokenHolder {
    WinHandle token;
};

HANDLE handleOf(KernelValue value) { return reinterpret_cast<HANDLE>(value); }
KernelValue valueOf(HANDLE handle) { return reinterpret_cast<KernelValue>(handle); }

std::vector<std::uint8_t> tokenInformationBytes(HANDLE token, TOKEN_INFORMATION_CLASS type) {
    DWORD size = 0;
    GetTokenInformation(token, type, nullptr, 0, &size);
    if (size == 0 || size > kMaxTokenInformation) throw std::runtime_error("Invalid interactive token information");
    std::vector<std::uint8_t> bytes(size);
    if (!GetTokenInformation(token, type, bytes.data(), size, &size)) {
        throw WindowsOperationError("Interactive token information", GetLastError());
    }
    bytes.resize(size);
    return bytes;
}

template <typename Value>
Value tokenFixedValue(HANDLE token, TOKEN_INFORMATION_CLASS type) {
    Value value{};
    DWORD returned = 0;
    if (!GetTokenInformation(token, type, &value, sizeof value, &returned)) {
        throw WindowsOperationError("Interactive token value", GetLastError());
    }
    if (returned != sizeof value) throw std::runtime_error("Invalid interactive token value");
    return value;
}

DWORD tokenDwordValue(HANDLE token, TOKEN_INFORMATION_CLASS type) { return tokenFixedValue<DWORD>(token, type); }

std::vector<std::uint8_t> sidBytes(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return {};
    const auto* first = static_cast<const std::uint8_t*>(sid);
    return std::vector<std::uint8_t>(first, first + GetLengthSid(sid));
}

std::vector<std::uint8_t> tokenUserSid(HANDLE token) {
    const std::vector<std::uint8_t> bytes = tokenInformationBytes(token, TokenUser);
    return sidBytes(reinterpret_cast<const TOKEN_USER*>(bytes.data())->User.Sid);
}

// A limited administrator gets the linked full token at high integrity; everyone else keeps
// their own. Either way the worker gets a fresh primary token.
HANDLE interactiveWorkerToken(HANDLE userToken, std::uint32_t sessionId) {
    const std::uint32_t tokenSession = tokenDwordValue(userToken, TokenSessionId);
    const std::vector<std::uint8_t> userSid = tokenUserSid(userToken);
    checkInteractiveWorkerUser(sessionId, tokenSession, userSid);

    WinHandle linkedToken;
    HANDLE chosen = userToken;
    if (tokenDwordValue(userToken, TokenElevationType) == kTokenElevationTypeLimited) {
        linkedToken.reset(tokenFixedValue<TOKEN_LINKED_TOKEN>(userToken, TokenLinkedToken).LinkedToken);
        LinkedTokenFacts linked;
        const std::vector<std::uint8_t> label = tokenInformationBytes(linkedToken.get(), TokenIntegrityLevel);
        linked.integritySid = sidBytes(reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid);
        linked.userSid = tokenUserSid(linkedToken.get());
        linked.sessionId = tokenDwordValue(linkedToken.get(), TokenSessionId);
        linked.elevationType = tokenDwordValue(linkedToken.get(), TokenElevationType);
        linked.elevation = tokenFixedValue<TOKEN_ELEVATION>(linkedToken.get(), TokenElevation).TokenIsElevated;
        checkLinkedWorkerToken(userSid, sessionId, linked);
        chosen = linkedToken.get();
    }
    HANDLE primary = nullptr;
    if (!DuplicateTokenEx(chosen,
                          TOKEN_ADJUST_SESSIONID | TOKEN_ADJUST_DEFAULT | TOKEN_QUERY | TOKEN_DUPLICATE |
                              TOKEN_ASSIGN_PRIMARY,
                          nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
        throw WindowsOperationError("Interactive worker primary token", GetLastError());
    }
    return primary;
}

HANDLE workerTokenHandle(const WorkerToken& token) { return static_cast<WorkerTokenHolder*>(token.get())->token.get(); }

WinPipeEndpoint& endpointOf(const PipeHandle& pipe) {
    WinPipeEndpoint* end = winPipeEndpoint(pipe);
    if (end == nullptr) throw std::invalid_argument("not a Windows pipe end");
    return *end;
}

std::uint64_t fileTimeValue(const FILETIME& time) {
    return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

}  // namespace

WorkerLaunchAccess windowsWorkerLaunchAccess() {
    WorkerLaunchAccess a;
    a.workerToken = [](std::uint32_t sessionId) -> WorkerToken {
        WinHandle userToken;
        if (!WTSQueryUserToken(sessionId, userToken.put())) {
            throw WindowsOperationError("Interactive user token", GetLastError());
        }
        auto holder = std::make_shared<WorkerTokenHolder>();
        holder->token.reset(interactiveWorkerToken(userToken.get(), sessionId));
        return holder;
    };
    a.userSidText = [](const WorkerToken& token) {
        HANDLE handle = workerTokenHandle(token);
        DWORD size = 0;
        GetTokenInformation(handle, TokenUser, nullptr, 0, &size);
        std::vector<std::uint8_t> bytes(size == 0 ? 1 : size);
        if (size == 0 || !GetTokenInformation(handle, TokenUser, bytes.data(), size, &size)) {
            throw WindowsOperationError("Worker user identity", GetLastError());
        }
        LPWSTR text = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(bytes.data())->User.Sid, &text)) {
            throw WindowsOperationError("Worker SID", GetLastError());
        }
        const std::string sid = toUtf8(fromWide(text));
        LocalFree(text);
        return sid;
    };
    a.randomToken = [] { return randomHexToken(); };
    a.currentProcessId = [] { return static_cast<std::uint32_t>(GetCurrentProcessId()); };
    a.executablePath = [] { return hostExecutablePath(); };
    a.createPipe = [](const std::u16string& name, const std::string& sddl) -> PipeHandle {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(asWide(toWide(sddl)), SDDL_REVISION_1, &descriptor,
                                                                  nullptr)) {
            throw WindowsOperationError("Worker pipe ACL", GetLastError());
        }
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        HANDLE pipe = CreateNamedPipeW(asWide(name), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       kWorkerPipeOutBuffer, kWorkerPipeInBuffer, 0, &attributes);
        const DWORD error = GetLastError();
        LocalFree(descriptor);
        if (pipe == INVALID_HANDLE_VALUE) throw WindowsOperationError("Worker pipe", error);
        return makeWinPipeEndpoint(pipe);
    };
    a.beginConnect = [](const PipeHandle& pipe) {
        WinPipeEndpoint& end = endpointOf(pipe);
        if (end.connectEvent == nullptr) end.connectEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (end.connectEvent == nullptr) return PipeConnectStart::failed;
        end.connect = OVERLAPPED{};
        end.connect.hEvent = end.connectEvent;
        if (ConnectNamedPipe(end.handle, &end.connect)) return PipeConnectStart::connected;
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) return PipeConnectStart::connected;
        return error == ERROR_IO_PENDING ? PipeConnectStart::pending : PipeConnectStart::failed;
    };
    a.waitConnect = [](const PipeHandle& pipe, std::int64_t ms) {
        return WaitForSingleObject(endpointOf(pipe).connectEvent, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
    };
    a.finishConnect = [](const PipeHandle& pipe) {
        WinPipeEndpoint& end = endpointOf(pipe);
        DWORD ignored = 0;
        return GetOverlappedResult(end.handle, &end.connect, &ignored, FALSE) != FALSE;
    };
    a.cancelConnect = [](const PipeHandle& pipe) {
        WinPipeEndpoint& end = endpointOf(pipe);
        DWORD ignored = 0;
        CancelIoEx(end.handle, &end.connect);
        GetOverlappedResult(end.handle, &end.connect, &ignored, TRUE);
    };
    a.clientProcessId = [](const PipeHandle& pipe, std::uint32_t& error) -> std::optional<std::uint32_t> {
        ULONG pid = 0;
        if (!GetNamedPipeClientProcessId(endpointOf(pipe).handle, &pid)) {
            error = GetLastError();
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(pid);
    };
    a.createJob = [] {
        WinHandle job(CreateJobObjectW(nullptr, nullptr));
        if (!job) throw WindowsOperationError("Owned worker job", GetLastError());
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            throw WindowsOperationError("Owned worker job limits", GetLastError());
        }
        return valueOf(job.release());
    };
    a.launchSuspended = [](const WorkerToken& token, const std::u16string& application, const std::u16string& commandLine,
                           const std::u16string& directory) {
        HANDLE handle = workerTokenHandle(token);
        void* environment = nullptr;
        if (!CreateEnvironmentBlock(&environment, handle, FALSE)) {
            throw WindowsOperationError("Worker environment", GetLastError());
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        wchar_t desktop[] = L"winsta0\\default";
        startup.lpDesktop = desktop;
        std::u16string mutableLine = commandLine;
        PROCESS_INFORMATION info{};
        const BOOL ok = CreateProcessAsUserW(
            handle, asWide(application), reinterpret_cast<wchar_t*>(mutableLine.data()), nullptr, nullptr, FALSE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment,
            directory.empty() ? nullptr : asWide(directory), &startup, &info);
        const DWORD error = GetLastError();
        DestroyEnvironmentBlock(environment);
        if (!ok) throw WindowsOperationError("Launch interactive worker", error);
        LaunchedWorker launched;
        launched.process = valueOf(info.hProcess);
        launched.thread = valueOf(info.hThread);
        launched.processId = info.dwProcessId;
        return launched;
    };
    a.assignToJob = [](KernelValue job, KernelValue process, std::uint32_t& error) {
        if (AssignProcessToJobObject(handleOf(job), handleOf(process))) return true;
        error = GetLastError();
        return false;
    };
    a.terminate = [](KernelValue process, std::uint32_t exitCode) { TerminateProcess(handleOf(process), exitCode); };
    a.resume = [](KernelValue thread, std::uint32_t& error) {
        if (ResumeThread(handleOf(thread)) != static_cast<DWORD>(-1)) return true;
        error = GetLastError();
        return false;
    };
    a.waitProcess = [](KernelValue process, std::int64_t ms) {
        return WaitForSingleObject(handleOf(process), static_cast<DWORD>(ms < 0 ? 0 : ms)) == WAIT_OBJECT_0;
    };
    a.closeJob = [](KernelValue job) { return CloseHandle(handleOf(job)) != FALSE; };
    a.jobTerminator = [](KernelValue job, std::uint32_t& error) -> std::function<void(std::uint32_t)> {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), handleOf(job), GetCurrentProcess(), &copy, JOB_OBJECT_TERMINATE,
                             FALSE, 0)) {
            error = GetLastError();
            return {};
        }
        std::shared_ptr<void> held(copy, [](HANDLE h) { CloseHandle(h); });
        return [held](std::uint32_t exitCode) { TerminateJobObject(held.get(), exitCode); };
    };
    a.closeThread = [](KernelValue thread) { CloseHandle(handleOf(thread)); };
    a.closeProcess = [](KernelValue process) { CloseHandle(handleOf(process)); };
    a.duplicateQuery = [](KernelValue process) -> std::optional<KernelValue> {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), handleOf(process), GetCurrentProcess(), &copy,
                             SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
            return std::nullopt;
        }
        return valueOf(copy);
    };
    a.exitCode = [](KernelValue process) -> std::optional<std::uint32_t> {
        DWORD code = 0;
        if (WaitForSingleObject(handleOf(process), 0) != WAIT_OBJECT_0 || !GetExitCodeProcess(handleOf(process), &code)) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(code);
    };
    a.pollProcess = [](KernelValue process, std::uint32_t& error) -> std::uint32_t {
        const DWORD result = WaitForSingleObject(handleOf(process), 0);
        if (result == WAIT_FAILED) error = GetLastError();
        return result;
    };
    a.queryExitCode = [](KernelValue process, std::uint32_t& code, std::uint32_t& error) {
        DWORD value = 0;
        if (!GetExitCodeProcess(handleOf(process), &value)) {
            error = GetLastError();
            return false;
        }
        code = value;
        return true;
    };
    a.runTimeMs = [](KernelValue process) -> std::optional<std::uint64_t> {
        FILETIME created{}, exited{}, kernel{}, user{};
        if (!GetProcessTimes(handleOf(process), &created, &exited, &kernel, &user)) return std::nullopt;
        const std::uint64_t start = fileTimeValue(created);
        const std::uint64_t end = fileTimeValue(exited);
        if (end < start) return std::uint64_t{0};
        return (end - start) / 10000;
    };
    a.logWorkerCrash = logWorkerCrashEvent;
    a.bind = platformServiceBindAccess();
    a.io = platformPipeIoAccess();
    return a;
}

WorkerLaunchAccess platformWorkerLaunchAccess() { return windowsWorkerLaunchAccess(); }

bool processImageMatches(KernelValue process, const std::u16string& path) {
    std::vector<wchar_t> buffer(32768);
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!QueryFullProcessImageNameW(handleOf(process), 0, buffer.data(), &size)) return false;
    return CompareStringOrdinal(buffer.data(), static_cast<int>(size), asWide(path), static_cast<int>(path.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace host

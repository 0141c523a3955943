// The user-session helper's Windows calls: the session user's primary token, two anonymous
// pipes of which the helper inherits only its own ends (an explicit handle list), the user's
// environment, a kill-on-close job, and the helper created suspended, put into the job and
// resumed.
#include <windows.h>

#include <userenv.h>
#include <wtsapi32.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "drive/helpers/user_helper.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/windows_error.h"

namespace host::drive {
namespace {

constexpr DWORD kPieceLimit = 1048576;

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
        value = nullptr;
    }
    HANDLE release() { return std::exchange(value, nullptr); }
};

[[noreturn]] void fail(const char* step) { throw WindowsOperationError(step, GetLastError()); }

class WindowsUserProcess : public fs::UserProcess {
public:
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    HANDLE input = nullptr;
    HANDLE output = nullptr;

    ~WindowsUserProcess() override {
        if (output != nullptr) CloseHandle(output);
        if (input != nullptr) CloseHandle(input);
        closeJob();
        if (process != nullptr) CloseHandle(process);
    }
    std::size_t read(void* buffer, std::size_t capacity) override {
        DWORD got = 0;
        if (output == nullptr ||
            !ReadFile(output, buffer, static_cast<DWORD>(std::min<std::size_t>(capacity, kPieceLimit)), &got, nullptr)) {
            return 0;
        }
        return got;
    }
    bool write(const void* data, std::size_t size) override {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            DWORD wrote = 0;
            if (input == nullptr ||
                !WriteFile(input, bytes, static_cast<DWORD>(std::min<std::size_t>(size, kPieceLimit)), &wrote, nullptr) ||
                wrote == 0) {
                return false;
            }
            bytes += wrote;
            size -= wrote;
        }
        return true;
    }
    void closeInput() override {
        if (input != nullptr) CloseHandle(input);
        input = nullptr;
    }
    bool wait(std::uint32_t ms) override { return WaitForSingleObject(process, ms) == WAIT_OBJECT_0; }
    void terminate() override { terminateWith(1); }
    void terminateWith(std::uint32_t exitCode) override { TerminateProcess(process, exitCode); }
    std::optional<std::uint32_t> exitCode() override {
        DWORD code = 0;
        if (!GetExitCodeProcess(process, &code) || code == STILL_ACTIVE) return std::nullopt;
        return code;
    }
    void closeJob() override {
        if (job != nullptr) CloseHandle(job);
        job = nullptr;
    }
};

std::unique_ptr<fs::UserProcess> startWindowsHelper(const std::u16string& executablePath, std::uint32_t sessionId, std::u16string_view helperSwitch,
                                                    std::uint32_t pipeBuffer, const HelperStepTexts& texts) {
    Handle userToken;
    if (!WTSQueryUserToken(sessionId, &userToken.value)) throw std::runtime_error("no_interactive_session");
    Handle primary;
    if (!DuplicateTokenEx(userToken.value,
                          TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT |
                              TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary, &primary.value)) {
        fail(texts.token);
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle inputRead, inputWrite, outputRead, outputWrite;
    if (!CreatePipe(&inputRead.value, &inputWrite.value, &inheritable, pipeBuffer)) fail(texts.input);
    if (!CreatePipe(&outputRead.value, &outputWrite.value, &inheritable, pipeBuffer)) fail(texts.output);
    if (!SetHandleInformation(inputWrite.value, HANDLE_FLAG_INHERIT, 0) ||
        !SetHandleInformation(outputRead.value, HANDLE_FLAG_INHERIT, 0)) {
        fail(texts.inheritance);
    }
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<std::uint8_t> listMemory(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (listSize == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &listSize)) fail(texts.attributes);
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } listGuard{list};
    HANDLE inherited[2] = {inputRead.value, outputWrite.value};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
        fail(texts.handles);
    }
    void* environment = nullptr;
    if (!CreateEnvironmentBlock(&environment, primary.value, FALSE)) fail(texts.environment);
    struct EnvironmentGuard {
        void* block;
        ~EnvironmentGuard() { DestroyEnvironmentBlock(block); }
    } environmentGuard{environment};

    auto helper = std::make_unique<WindowsUserProcess>();
    helper->job = CreateJobObjectW(nullptr, nullptr);
    if (helper->job == nullptr) fail(texts.job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(helper->job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        fail(texts.jobLimits);
    }

    const std::u16string& executable = executablePath;
    const std::u16string folder = executable.substr(0, executable.find_last_of(u'\\') + 1);
    std::u16string commandLine = u"\"" + executable + u"\" " + std::u16string(helperSwitch);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.lpDesktop = const_cast<LPWSTR>(L"winsta0\\default");
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inputRead.value;
    startup.StartupInfo.hStdOutput = outputWrite.value;
    startup.StartupInfo.hStdError = outputWrite.value;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION created{};
    if (!CreateProcessAsUserW(primary.value, reinterpret_cast<LPCWSTR>(executable.c_str()),
                              reinterpret_cast<LPWSTR>(commandLine.data()), nullptr, nullptr, TRUE,
                              CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                  CREATE_NO_WINDOW,
                              environment, folder.empty() ? nullptr : reinterpret_cast<LPCWSTR>(folder.c_str()),
                              &startup.StartupInfo, &created)) {
        fail(texts.start);
    }
    Handle thread(created.hThread);
    helper->process = created.hProcess;
    if (!AssignProcessToJobObject(helper->job, helper->process)) {
        const DWORD error = GetLastError();
        TerminateProcess(helper->process, 1);
        throw WindowsOperationError(texts.isolate, error);
    }
    inputRead.reset();
    outputWrite.reset();
    helper->input = inputWrite.release();
    helper->output = outputRead.release();
    if (ResumeThread(thread.value) == static_cast<DWORD>(-1) && texts.resume != nullptr) fail(texts.resume);
    return helper;
}

}  // namespace

UserHelperStarter platformUserHelperStarter(std::u16string executable) {
    return [executable = std::move(executable)](std::uint32_t sessionId, std::u16string_view helperSwitch,
                                                std::uint32_t pipeBuffer, const HelperStepTexts& texts) {
        return startWindowsHelper(executable, sessionId, helperSwitch, pipeBuffer, texts);
    };
}

UserHelperStarter platformUserHelperStarter() {
    return [](std::uint32_t sessionId, std::u16string_view helperSwitch, std::uint32_t pipeBuffer,
              const HelperStepTexts& texts) {
        return startWindowsHelper(hostExecutablePath(), sessionId, helperSwitch, pipeBuffer, texts);
    };
}

}  // namespace host::drive

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "broker/status/broker_status_pipe.h"
#include "foundation/platform/process_times.h"
#include "foundation/time/clocks.h"
#include "pipe/native_pipe.h"

namespace host {
namespace {

struct WinStatusServer {
    PipeHandle pipe;  // the one instance, reused for every client
    HANDLE stopEvent = nullptr;
    ~WinStatusServer() {
        if (stopEvent != nullptr) CloseHandle(stopEvent);
    }
};

struct WinProcess {
    HANDLE handle = nullptr;
    ~WinProcess() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

HANDLE processHandle(const BrokerStatusPipeAccess::Process& process) {
    return static_cast<WinProcess*>(process.get())->handle;
}

HANDLE pipeHandle(const PipeHandle& pipe) { return reinterpret_cast<HANDLE>(nativePipeOf(pipe).value_or(0)); }

}  // namespace

BrokerStatusPipeAccess windowsBrokerStatusPipeAccess() {
    BrokerStatusPipeAccess access;
    access.io = platformPipeIoAccess();
    access.createServer = [](const std::u16string& name,
                             const std::u16string& securityDescriptor) -> BrokerStatusPipeAccess::Server {
        std::wstring sddl(securityDescriptor.begin(), securityDescriptor.end());
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
            return nullptr;
        }
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        std::wstring pipeName(name.begin(), name.end());
        HANDLE pipe = CreateNamedPipeW(pipeName.c_str(),
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       4096, 4096, 0, &attributes);
        LocalFree(descriptor);
        if (pipe == INVALID_HANDLE_VALUE) return nullptr;
        auto server = std::make_shared<WinStatusServer>();
        server->pipe = adoptNativePipe(reinterpret_cast<NativePipe>(pipe));
        server->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (server->stopEvent == nullptr) return nullptr;
        return server;
    };
    access.acceptClient = [](const BrokerStatusPipeAccess::Server& handle, const std::atomic<bool>& stop) -> PipeHandle {
        auto* server = static_cast<WinStatusServer*>(handle.get());
        HANDLE pipe = pipeHandle(server->pipe);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) return nullptr;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        bool connected = false;
        if (ConnectNamedPipe(pipe, &overlapped)) {
            connected = true;
        } else {
            DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (error == ERROR_IO_PENDING) {
                HANDLE waits[2] = {event, server->stopEvent};
                while (true) {
                    DWORD waited = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(kStatusPipePollMs));
                    if (waited == WAIT_OBJECT_0) {
                        DWORD ignored = 0;
                        connected = GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != FALSE;
                        break;
                    }
                    if (waited == WAIT_OBJECT_0 + 1 || stop.load() || waited == WAIT_FAILED) {
                        CancelIoEx(pipe, &overlapped);
                        DWORD ignored = 0;
                        GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
                        break;
                    }
                }
            }
        }
        CloseHandle(event);
        if (!connected) {
            DisconnectNamedPipe(pipe);
            return nullptr;
        }
        return server->pipe;
    };
    access.signalStop = [](const BrokerStatusPipeAccess::Server& handle) {
        SetEvent(static_cast<WinStatusServer*>(handle.get())->stopEvent);
    };
    access.disconnect = [](const BrokerStatusPipeAccess::Server& handle, const PipeHandle&) {
        auto* server = static_cast<WinStatusServer*>(handle.get());
        DisconnectNamedPipe(pipeHandle(server->pipe));
    };
    access.openClient = [](const std::u16string& name, std::uint32_t waitMs) -> PipeHandle {
        std::wstring pipeName(name.begin(), name.end());
        if (!WaitNamedPipeW(pipeName.c_str(), waitMs)) return nullptr;
        HANDLE pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return nullptr;
        return adoptNativePipe(reinterpret_cast<NativePipe>(pipe));
    };
    access.serverProcessId = [](const PipeHandle& pipe) -> std::optional<std::uint32_t> {
        ULONG id = 0;
        if (!GetNamedPipeServerProcessId(pipeHandle(pipe), &id)) return std::nullopt;
        return static_cast<std::uint32_t>(id);
    };
    access.openProcess = [](std::uint32_t pid) -> BrokerStatusPipeAccess::Process {
        HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (handle == nullptr) return nullptr;
        auto process = std::make_shared<WinProcess>();
        process->handle = handle;
        return process;
    };
    access.processCreationTime = [](const BrokerStatusPipeAccess::Process& process) -> std::uint64_t {
        return processCreationTime(reinterpret_cast<std::uintptr_t>(processHandle(process)));
    };
    access.processImagePath = [](const BrokerStatusPipeAccess::Process& process) -> std::u16string {
        std::wstring buffer(32768, L'\0');
        DWORD size = 32768;
        if (!QueryFullProcessImageNameW(processHandle(process), 0, buffer.data(), &size) || size > 32767) return {};
        return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), size);
    };
    access.processIsRunning = [](const BrokerStatusPipeAccess::Process& process) {
        DWORD code = 0;
        return GetExitCodeProcess(processHandle(process), &code) && code == STILL_ACTIVE;
    };
    access.processRunsAsLocalSystem = [](const BrokerStatusPipeAccess::Process& process) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(processHandle(process), TOKEN_QUERY, &token)) return false;
        bool system = false;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size >= 1 && size <= 16384) {
            std::vector<BYTE> buffer(size);
            if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
                auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
                system = IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
            }
        }
        CloseHandle(token);
        return system;
    };
    access.tickMs = [] { return machineTickMilliseconds(); };
    access.currentProcessId = [] { return static_cast<std::uint32_t>(GetCurrentProcessId()); };
    return access;
}

BrokerStatusPipeAccess platformBrokerStatusPipeAccess() { return windowsBrokerStatusPipeAccess(); }

}  // namespace host

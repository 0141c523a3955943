#include <windows.h>

#include "foundation/text/win32/wide_text.h"
#include "foundation/platform/process_facts.h"
#include "servicecontrol/service_control.h"
#include "pipe/win32/win32_pipe.h"
#include "host/worker/worker_main_loop.h"

namespace host {

WorkerConnectAccess windowsWorkerConnectAccess() {
    WorkerConnectAccess a;
    // Started suspended by the service: by the time this runs, the job and the delegated handle
    // are in place.
    a.awaitStartGate = [] {};
    a.waitPipe = [](const std::u16string& name, std::int64_t ms, std::uint32_t& error) {
        if (WaitNamedPipeW(asWide(name), static_cast<DWORD>(ms))) return true;
        error = GetLastError();
        return false;
    };
    a.openPipe = [](const std::u16string& name, std::uint32_t& error) -> PipeHandle {
        // Identification only: the service may learn who the worker is, never act as it.
        HANDLE pipe = CreateFileW(asWide(name), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            return nullptr;
        }
        return makeWinPipeEndpoint(pipe);
    };
    a.serverProcessId = [](const PipeHandle& pipe, std::uint32_t& error) -> std::optional<std::uint32_t> {
        WinPipeEndpoint* end = winPipeEndpoint(pipe);
        ULONG pid = 0;
        if (end == nullptr || !GetNamedPipeServerProcessId(end->handle, &pid)) {
            error = end == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(pid);
    };
    a.serviceOfProcess = [](std::uint32_t pid) -> std::optional<RegisteredServiceProcess> {
        const std::optional<InstalledService> service = host::serviceOfProcess(pid);
        if (!service) return std::nullopt;
        return RegisteredServiceProcess{service->name, service->processId, service->currentState, service->binaryPath};
    };
    a.executablePath = [] { return hostExecutablePath(); };
    a.bind = platformServiceBindAccess();
    a.io = platformPipeIoAccess();
    return a;
}

WorkerConnectAccess platformWorkerConnectAccess() { return windowsWorkerConnectAccess(); }

}  // namespace host

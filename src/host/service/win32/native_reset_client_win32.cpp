#include <windows.h>

#include <filesystem>

#include "accounts/console_sessions.h"
#include "broker/status/broker_status_pipe.h"
#include "foundation/platform/process_facts.h"
#include "host/service/native_reset_host.h"

namespace host {

NativeResetClientFacts platformNativeResetClientFacts() {
    NativeResetClientFacts facts;
    facts.clientProcessId = [](const PipeHandle& client) { return platformNativeResetPipeAccess().clientProcessId(client); };
    facts.processSessionId = [](std::uint32_t pid) -> std::optional<std::uint32_t> {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process == nullptr) return std::nullopt;
        DWORD session = 0;
        const BOOL read = ProcessIdToSessionId(pid, &session);
        CloseHandle(process);
        if (!read) return std::nullopt;
        return static_cast<std::uint32_t>(session);
    };
    facts.activeConsoleSessionId = [] { return static_cast<std::uint32_t>(WTSGetActiveConsoleSessionId()); };
    facts.processImagePath = [](std::uint32_t pid) -> std::u16string {
        const BrokerStatusPipeAccess processes = platformBrokerStatusPipeAccess();
        const BrokerStatusPipeAccess::Process process = processes.openProcess(pid);
        return process ? processes.processImagePath(process) : std::u16string();
    };
    facts.toolPath = [] {
        return (std::filesystem::path(hostExecutablePath()).parent_path() / "ZorvaneHostTool.exe").u16string();
    };
    return facts;
}

}  // namespace host

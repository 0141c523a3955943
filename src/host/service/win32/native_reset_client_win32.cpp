#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "display/profile/native_reset_server.h"
#include "foundation/platform/process_facts.h"
#include "host/service/native_reset_host.h"

namespace host {

NativeResetClientFacts platformNativeResetClientFacts() {
    using Process = NativeResetClientFacts::Process;
    NativeResetClientFacts facts;
    facts.openClientProcess = [](const PipeHandle& client) -> Process {
        const std::optional<std::uint32_t> pid = platformNativeResetPipeAccess().clientProcessId(client);
        if (!pid || *pid == 0) return nullptr;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
        if (process == nullptr) return nullptr;
        return Process(process, [](void* handle) { CloseHandle(handle); });
    };
    // The session its token names: read through the handle, never by the id again.
    facts.processSessionId = [](const Process& process) -> std::optional<std::uint32_t> {
        HANDLE token = nullptr;
        if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return std::nullopt;
        DWORD session = 0;
        DWORD size = 0;
        const BOOL read = GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size);
        CloseHandle(token);
        if (!read) return std::nullopt;
        return static_cast<std::uint32_t>(session);
    };
    facts.activeConsoleSessionId = [] { return static_cast<std::uint32_t>(WTSGetActiveConsoleSessionId()); };
    facts.processImagePath = [](const Process& process) -> std::u16string {
        std::wstring buffer(32768, L'\0');
        DWORD size = 32768;
        if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size) || size > 32767) return {};
        return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), size);
    };
    facts.toolPath = [] {
        return (std::filesystem::path(hostExecutablePath()).parent_path() / "ZorvaneHostTool.exe").u16string();
    };
    return facts;
}

}  // namespace host

#include "broker/channel/win32/wine_peer_testing.h"
#include "foundation/platform/build_dirs_testing.h"

#include <windows.h>

#include <cstdlib>

namespace host::testing {

std::wstring widenAscii(const std::string& text) { return std::wstring(text.begin(), text.end()); }

WinePeerFolder::WinePeerFolder(const std::string& prefix)
    : unixPath("/tmp/" + prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64())),
      path(L"Z:" + widenAscii(unixPath)) {
    std::filesystem::create_directories(path);
}

std::vector<std::string> winePeerOwnerArguments(const WinePeerFolder& folder) {
    std::vector<std::string> arguments = {"--owner-folder", folder.unixPath};
    const char* run = std::getenv("ZORVANE_WINE_RUN_PID");
    if (run != nullptr && *run != '\0' && std::string(run).find_first_not_of("0123456789") == std::string::npos) {
        arguments.push_back("--owner-pid");
        arguments.push_back(run);
    }
    return arguments;
}

std::string startWinePeer(const std::string& tool, const std::vector<std::string>& arguments,
                          const WinePeerFolder& folder) {
    auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    std::wstring command = L"/usr/bin/python3 " + widenAscii(quoted(std::string(ZORVANE_SOURCE_DIR) + "/tools/" + tool));
    for (const std::string& argument : arguments) command += L" " + widenAscii(quoted(argument));
    for (const std::string& argument : winePeerOwnerArguments(folder)) command += L" " + widenAscii(quoted(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"/usr/bin/python3", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return "python3 could not be started: error " + std::to_string(GetLastError());
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    return {};
}

}  // namespace host::testing

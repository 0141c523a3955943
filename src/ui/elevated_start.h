// Starting the installed settings program with administrator rights, for the settings RPC's
// "elevate" and the tray's menu. Only a file that passes the trusted-path test is started
// elevated: a file a user could have replaced must never receive an administrator's token.
#pragma once

#include <functional>
#include <string>

namespace host {

inline constexpr char16_t kSettingsProgramName[] = u"ZorvaneHostSettings.exe";

// ShellExecuteExW with the verb "runas" and SW_SHOWNORMAL; the process handle is closed at once.
// False when the start failed or the user declined. The Linux binding starts the program
// detached (there is no elevation prompt to simulate).
bool startProgramElevated(const std::u16string& path, const std::u16string& parameters);

struct ElevatedStartAccess {
    std::function<std::u16string()> executablePath;  // hostExecutablePath
    std::function<bool(const std::u16string&)> trusted;  // isTrustedSystemPath
    std::function<bool(const std::u16string& path, const std::u16string& parameters)> start;
};

ElevatedStartAccess platformElevatedStartAccess();

enum class ElevatedStart { kStarted, kUntrusted, kFailed };

// <folder of the running executable>\ZorvaneHostSettings.exe with "--host-settings", started
// only when trusted.
ElevatedStart startSettingsProgramElevated(const ElevatedStartAccess& access);

}  // namespace host

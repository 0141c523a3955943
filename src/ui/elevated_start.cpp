#include "ui/elevated_start.h"

#include <filesystem>

#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"

namespace host {

ElevatedStartAccess platformElevatedStartAccess() {
    ElevatedStartAccess access;
    access.executablePath = [] { return hostExecutablePath(); };
    access.trusted = [](const std::u16string& path) { return isTrustedSystemPath(std::filesystem::path(path)); };
    access.start = startProgramElevated;
    return access;
}

ElevatedStart startSettingsProgramElevated(const ElevatedStartAccess& access) {
    const std::filesystem::path executable(access.executablePath());
    const std::u16string path = (executable.parent_path() / kSettingsProgramName).u16string();
    if (!access.trusted(path)) return ElevatedStart::kUntrusted;
    return access.start(path, u"--host-settings") ? ElevatedStart::kStarted : ElevatedStart::kFailed;
}

}  // namespace host

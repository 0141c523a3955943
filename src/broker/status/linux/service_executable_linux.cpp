// The service's configuration on the simulated machine, in the Windows form the checks read:
// the simulated manager's command line with its program named as Windows names it. The
// machine's "C:\Program Files" is $ROOT/ProgramFiles, and a program file there carries no
// ".exe" (ZorvaneHost.exe is $ROOT/ProgramFiles/Zorvane/Host/ZorvaneHost). Every service of the
// simulated manager runs as the machine's service account, LocalSystem. A program outside that
// folder keeps its Linux path, which the executable rules refuse.
#include <filesystem>
#include <optional>
#include <string>

#include "accounts/service_identity.h"
#include "broker/status/service_executable.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/text.h"
#include "servicecontrol/linux/simulated_scm.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr std::u16string_view kProgramFiles = u"C:\\Program Files";
constexpr std::u16string_view kProgramSuffix = u".exe";

fs::path programFilesFolder() { return linuxRoot() / "ProgramFiles"; }

char16_t folded(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool sameIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (folded(a[i]) != folded(b[i])) return false;
    return true;
}

std::u16string windowsFormOf(const std::string& program) {
    const fs::path relative = fs::path(program).lexically_normal().lexically_relative(programFilesFolder());
    if (relative.empty() || *relative.begin() == "..") return toWide(program);
    std::u16string text(kProgramFiles);
    for (const fs::path& part : relative) {
        text += u'\\';
        text += toWide(part.string());
    }
    text += kProgramSuffix;
    return text;
}

// Back from the Windows form; nothing for a path outside the machine's Program Files.
std::optional<fs::path> linuxFormOf(const std::u16string& windows) {
    if (windows.size() < kProgramFiles.size() || !sameIgnoringCase(windows.substr(0, kProgramFiles.size()), kProgramFiles))
        return std::nullopt;
    std::u16string rest = windows.substr(kProgramFiles.size());
    if (!rest.empty() && rest.front() != u'\\') return std::nullopt;
    if (rest.size() > kProgramSuffix.size() &&
        sameIgnoringCase(rest.substr(rest.size() - kProgramSuffix.size()), kProgramSuffix))
        rest.resize(rest.size() - kProgramSuffix.size());
    fs::path path = programFilesFolder();
    std::size_t start = 1;
    while (start < rest.size()) {
        std::size_t end = rest.find(u'\\', start);
        if (end == std::u16string::npos) end = rest.size();
        const std::u16string part = rest.substr(start, end - start);
        if (part.empty() || part == u"." || part == u"..") return std::nullopt;
        path /= toUtf8(part);
        start = end + 1;
    }
    return path;
}

// Appends a part of a command line, quoted when it holds a blank. Built by appending: GCC 12
// at -O3 warns falsely (-Wrestrict) about some chains of string concatenation.
void appendQuoted(std::u16string& line, const std::u16string& part, bool always) {
    const bool quoted = always || part.find_first_of(u" \t") != std::u16string::npos;
    if (quoted) line += u'"';
    line += part;
    if (quoted) line += u'"';
}

}  // namespace

ServiceExecutableAccess linuxServiceExecutableAccess() {
    ServiceExecutableAccess access;
    access.queryConfig = [](const ScHandle& service) -> std::optional<ServiceConfig> {
        const std::optional<std::vector<std::string>> command = simulatedServiceCommand(service);
        if (!command || command->empty()) return std::nullopt;
        ServiceConfig config;
        config.serviceType = kServiceWin32OwnProcess;
        config.startAccount = u"LocalSystem";
        appendQuoted(config.commandLine, windowsFormOf(command->front()), true);
        for (std::size_t i = 1; i < command->size(); ++i) {
            config.commandLine += u' ';
            appendQuoted(config.commandLine, toWide((*command)[i]), false);
        }
        return config;
    };
    access.programFilesDirectory = [] { return std::u16string(kProgramFiles); };
    access.isTrustedSystemPath = [](const std::u16string& path) {
        const std::optional<fs::path> local = linuxFormOf(path);
        return local && isTrustedSystemPath(*local);
    };
    return access;
}

ServiceExecutableAccess platformServiceExecutableAccess() { return linuxServiceExecutableAccess(); }

std::u16string simulatedWindowsProgramPath(const std::string& linuxPath) { return windowsFormOf(linuxPath); }

}  // namespace host

#include "settings/installed_tool_path.h"

#include <fstream>

#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/json.h"

namespace host {
namespace {

// The simulated machine's programs carry no ".exe" (see the Linux layout of Program Files).
#ifdef _WIN32
constexpr const char* kProgramSuffix = ".exe";
#else
constexpr const char* kProgramSuffix = "";
#endif

constexpr std::size_t kManifestMaxBytes = 8192;

[[noreturn]] void refuse() { throw autologon::Failure("installed_host_required"); }

bool isString(const Json& object, std::string_view key, std::string_view expected) {
    const Json& member = jsonMember(&object, key);
    return member.isString() && jsonString(&member) == expected;
}

}  // namespace

InstalledToolAccess platformInstalledToolAccess() {
    InstalledToolAccess access;
    access.executablePath = [] { return hostExecutablePath(); };
    access.programFilesDirectory = [] { return programFilesDirectory(); };
    access.isTrusted = [](const std::filesystem::path& path) { return isTrustedSystemPath(path); };
    access.readFile = [](const std::filesystem::path& path, std::size_t limit) -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string bytes(limit, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(limit));
        if (in.bad()) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        return bytes;
    };
    return access;
}

std::filesystem::path installedHostToolPath(const InstalledToolAccess& access) {
    std::u16string running;
    std::filesystem::path programFiles;
    try {
        running = access.executablePath();
        programFiles = access.programFilesDirectory();
    } catch (const std::exception&) {
        refuse();
    }
    const std::filesystem::path product = programFiles / "Zorvane";
    const std::filesystem::path hostFolder = product / "Host";
    const std::filesystem::path version = hostFolder / "1.0.0";
    const std::filesystem::path bin = version / "bin";
    const std::filesystem::path installedHost = bin / (std::string("ZorvaneHost") + kProgramSuffix);
    if (!pathsEqualIgnoringCase(running, installedHost.u16string())) refuse();

    for (const std::filesystem::path& folder : {product, hostFolder, version, bin}) {
        if (!access.isTrusted(folder)) refuse();
    }
    const std::filesystem::path manifestPath = version / "zorvane-host.json";
    if (!access.isTrusted(manifestPath)) refuse();
    std::optional<std::string> manifest = access.readFile(manifestPath, kManifestMaxBytes + 1);
    if (!manifest || manifest->empty() || manifest->size() > kManifestMaxBytes) refuse();
    if (manifest->rfind("\xEF\xBB\xBF", 0) == 0) manifest->erase(0, 3);
    const Json parsed = parseControlJson(*manifest);
    if (!isString(parsed, "product", "ZorvaneHost") || !isString(parsed, "version", "1.0.0") ||
        !isString(parsed, "service", "ZorvaneHost")) {
        refuse();
    }

    std::filesystem::path tool = bin / (std::string("ZorvaneHostTool") + kProgramSuffix);
    if (!access.isTrusted(installedHost) || !access.isTrusted(tool)) refuse();
    return tool;
}

std::filesystem::path installedHostToolPath() { return installedHostToolPath(platformInstalledToolAccess()); }

}  // namespace host

#include "broker/status/service_executable.h"

#include <stdexcept>

#include "foundation/text/text.h"

#include "accounts/service_identity.h"

namespace host {
namespace {

// "C:\a\b" -> "C:\a"; "C:\a" -> "C:\"; "C:\" stays (its parent is itself).
std::u16string parentOf(const std::u16string& path) {
    std::size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos) return path;
    if (slash <= 2) return path.substr(0, 3);
    return path.substr(0, slash);
}

}  // namespace

std::u16string verifiedServiceExecutablePath(const ScHandle& service, const ServiceExecutableAccess& access) {
    std::optional<ServiceConfig> config = access.queryConfig(service);
    if (!config || config->commandLine.empty() || config->startAccount.empty()) {
        throw std::runtime_error("Local broker service configuration unavailable");
    }
    const std::u16string executable =
        serviceExecutableFromConfig(config->serviceType, config->startAccount, config->commandLine);
    std::u16string installDirectory = access.programFilesDirectory();
    while (!installDirectory.empty() && installDirectory.back() == u'\\') installDirectory.pop_back();
    installDirectory += u"\\Zorvane\\Host";
    const std::u16string prefix = installDirectory + u"\\";
    if (executable.size() <= prefix.size() || !equalsIgnoringAsciiCase(executable.substr(0, prefix.size()), prefix)) {
        throw std::runtime_error("Local broker service installation unavailable");
    }
    std::u16string current = executable;
    while (true) {
        if (!access.isTrustedSystemPath(current)) {
            throw std::runtime_error("Local broker service installation permissions unavailable");
        }
        if (equalsIgnoringAsciiCase(current, installDirectory)) return executable;
        const std::u16string parent = parentOf(current);
        if (parent == current) throw std::runtime_error("Local broker service installation boundary unavailable");
        current = parent;
    }
}

std::u16string verifiedServiceExecutablePath(const ScHandle& service) {
    return verifiedServiceExecutablePath(service, platformServiceExecutableAccess());
}

}  // namespace host

#include "setup/engine/winfsp_requests.h"

#include "foundation/text/text.h"

namespace host::setup {

namespace fs = std::filesystem;

namespace {

std::string winFspErrorReply(std::string_view code, bool rebootRequired) {
    return "payload-v1|error|" + std::string(code) + (rebootRequired ? "|reboot-required-v1\n" : "\n");
}

bool below(const WinFspVersion& installed, const DottedVersion& target) {
    if (installed.major != target.major) return installed.major < target.major;
    if (installed.minor != target.minor) return installed.minor < target.minor;
    return installed.build < target.build;
}

}  // namespace

DottedVersion parseDottedVersion(std::string_view text) {
    DottedVersion out;
    std::vector<std::uint64_t> groups;
    std::uint64_t value = 0;
    bool digits = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (!digits) return out;
            groups.push_back(value);
            value = 0;
            digits = false;
            continue;
        }
        if (text[i] < '0' || text[i] > '9') return out;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > 0xFFFFFFFFull) return out;
        digits = true;
    }
    if (groups.size() < 3 || groups.size() > 4 || (groups.size() == 4 && groups[3] != 0)) return out;
    out.major = static_cast<std::uint32_t>(groups[0]);
    out.minor = static_cast<std::uint32_t>(groups[1]);
    out.build = static_cast<std::uint32_t>(groups[2]);
    out.valid = true;
    return out;
}

WinFspState winFspStateOf(const WinFspVersion& installed, const DottedVersion& target) {
    if (!installed.installed) return WinFspState::None;
    if (installed.known && below(installed, target)) return WinFspState::Older;
    return WinFspState::Current;
}

WinFspInstallResult installWinFsp(WinFspInstaller& backend, const fs::path& package) {
    WinFspInstallResult result;
    const WinFspState state = winFspStateOf(backend.installedVersion(), parseDottedVersion(kWinFspTargetVersion));
    if (state == WinFspState::Current) {
        result.error = backend.checkRuntime();
        return result;
    }
    if (!backend.verifyInstaller(package)) {
        result.error = "winfsp_package_mismatch";
        return result;
    }
    const std::int32_t code = backend.runInstaller(package);
    switch (code) {
        case 0:
        case 3010:
            result.outcome = state == WinFspState::Older ? "upgraded" : "installed";
            result.rebootRequired = code == 3010;
            break;
        case 1618:
            result.error = "winfsp_busy";
            return result;
        case 1625:
        case 1643:
            result.error = "winfsp_blocked";
            return result;
        default:
            result.error = code < 0 ? "winfsp_unavailable" : "winfsp_install_failed";
            return result;
    }
    result.error = backend.checkRuntime();
    if (result.error.empty() && state == WinFspState::None) backend.recordInstall(kWinFspTargetVersion);
    return result;
}

// The drive redirection's WinFsp machine is not part of this build yet: without it every
// request answers "winfsp_unavailable".
WinFspInstaller* machineWinFspInstaller() { return nullptr; }

fs::path WinFspRequestHandler::packagePath() const {
    return paths_.programFiles / "Zorvane" / "Host" / productVersion_ / "bin" / "winfsp" / "winfsp-2.1.25156.msi";
}

bool WinFspRequestHandler::handle(const std::vector<std::string>& fields, std::string& reply) {
    if (fields.size() < 2 || !fields[1].starts_with("winfsp-")) return false;
    const std::string& kind = fields[1];
    if (kind == "winfsp-status-v1" && fields.size() == 2) {
        if (!backend_) {
            reply = winFspErrorReply("winfsp_unavailable", false);
            return true;
        }
        static constexpr const char* kStates[] = {"none", "older", "current"};
        const WinFspState state = winFspStateOf(backend_->installedVersion(), parseDottedVersion(kWinFspTargetVersion));
        reply = std::string("payload-v1|ok|") + kStates[static_cast<int>(state)] + "\n";
    } else if (kind == "winfsp-install-v1" && fields.size() == 3) {
        const std::optional<std::u16string> path = tryToWide(fields[2]);
        reply = path ? installFromPackage(*path) : winFspErrorReply("payload_request_invalid", false);
    } else {
        reply = winFspErrorReply("payload_request_invalid", false);
    }
    return true;
}

std::string WinFspRequestHandler::installFromPackage(const std::u16string& requested) {
    if (!isSetupVersionText(productVersion_) || !isCanonicalDrivePath_ || !isCanonicalDrivePath_(paths_.programFiles))
        return winFspErrorReply("payload_unavailable", false);
    const fs::path package = packagePath();
    if (!pathTextEqualIgnoringCase(fs::path(requested), package)) return winFspErrorReply("winfsp_path_invalid", false);
    if (!backend_) return winFspErrorReply("winfsp_unavailable", false);
    const WinFspInstallResult result = installWinFsp(*backend_, package);
    if (!result.error.empty()) return winFspErrorReply(result.error, result.rebootRequired);
    return "payload-v1|ok|" + result.outcome + "|" + (result.rebootRequired ? "1" : "0") + "\n";
}

}  // namespace host::setup

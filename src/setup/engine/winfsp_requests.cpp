#include "setup/engine/winfsp_requests.h"

#include "foundation/text/text.h"
#include "winfsp/winfsp_install.h"

namespace host::setup {

namespace fs = std::filesystem;
namespace winfsp = zorvane::winfsp;

namespace {

std::string winFspErrorReply(std::string_view code, bool rebootRequired) {
    return "payload-v1|error|" + std::string(code) + (rebootRequired ? "|reboot-required-v1\n" : "\n");
}

}  // namespace

winfsp::Backend& machineWinFspBackend() {
    static winfsp::Machine machine;
    return machine;
}

WinFspState installedWinFspState(winfsp::Backend& backend) {
    bool present = false;
    winfsp::WinFspVersion installed;
    backend.installedVersion(present, installed);
    if (!present) return WinFspState::None;
    const winfsp::WinFspVersion target = winfsp::parseWinFspVersion(winfsp::kRequiredWinFspVersion);
    return installed.valid && winfsp::versionLess(installed, target) ? WinFspState::Older : WinFspState::Current;
}

fs::path WinFspRequestHandler::packagePath() const {
    return paths_.programFiles / "Zorvane" / "Host" / productVersion_ / "bin" / "winfsp" /
           fs::path(std::u16string(winfsp::kWinFspInstallerName));
}

bool WinFspRequestHandler::handle(const std::vector<std::string>& fields, std::string& reply) {
    if (fields.size() < 2 || !fields[1].starts_with("winfsp-")) return false;
    const std::string& kind = fields[1];
    if (kind == "winfsp-status-v1" && fields.size() == 2) {
        static constexpr const char* kStates[] = {"none", "older", "current"};
        reply = backend_ ? std::string("payload-v1|ok|") + kStates[static_cast<int>(installedWinFspState(*backend_))] + "\n"
                         : winFspErrorReply("winfsp_unavailable", false);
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
    // The package that was checked is the one the backend holds and installs.
    const winfsp::WinFspInstallOutcome outcome = winfsp::ensureWinFsp(*backend_, package.u16string());
    if (!outcome.error.empty()) return winFspErrorReply(outcome.error, outcome.restart);
    return "payload-v1|ok|" + outcome.action + "|" + (outcome.restart ? "1" : "0") + "\n";
}

}  // namespace host::setup

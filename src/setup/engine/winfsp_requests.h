// The "winfsp-" requests of the install script: how the installed WinFsp compares with the
// version the host ships, and its installation or upgrade from the package installed with the
// host. The installer itself is the drive redirection's WinFsp backend; this side decides
// whether to run it, maps the installer's exit codes and records a fresh installation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/engine/payload_engine.h"

namespace host::setup {

inline constexpr std::string_view kWinFspTargetVersion = "2.1.25156";

struct WinFspVersion {
    bool installed = false;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    bool known = false;
};

// What the setup program needs of the WinFsp installer backend. The package stays verified
// from verifyInstaller until runInstaller has ended: the backend holds it open without write or
// delete sharing for that long.
class WinFspInstaller {
public:
    virtual ~WinFspInstaller() = default;
    virtual WinFspVersion installedVersion() = 0;
    virtual bool verifyInstaller(const std::filesystem::path& package) = 0;
    // msiexec's exit code; negative when it could not start.
    virtual std::int32_t runInstaller(const std::filesystem::path& package) = 0;
    // Empty when the WinFsp DLL loads and its driver answers, else a reason code.
    virtual std::string checkRuntime() = 0;
    virtual void recordInstall(std::string_view version) = 0;
};

// The process-wide backend of this build; null until the drive redirection's WinFsp machine is
// part of it.
WinFspInstaller* machineWinFspInstaller();

struct DottedVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    bool valid = false;
};
// Three or four groups of decimal digits (each at most 4294967295), a fourth group 0.
DottedVersion parseDottedVersion(std::string_view text);

enum class WinFspState { None, Older, Current };
WinFspState winFspStateOf(const WinFspVersion& installed, const DottedVersion& target);

struct WinFspInstallResult {
    std::string error;
    std::string outcome = "skipped";
    bool rebootRequired = false;
};

WinFspInstallResult installWinFsp(WinFspInstaller& backend, const std::filesystem::path& package);

class WinFspRequestHandler {
public:
    WinFspRequestHandler(SetupPaths paths, std::string productVersion, WinFspInstaller* backend,
                         std::function<bool(const std::filesystem::path&)> isCanonicalDrivePath)
        : paths_(std::move(paths)),
          productVersion_(std::move(productVersion)),
          backend_(backend),
          isCanonicalDrivePath_(std::move(isCanonicalDrivePath)) {}

    bool handle(const std::vector<std::string>& fields, std::string& reply);
    std::string installFromPackage(const std::u16string& requested);
    std::filesystem::path packagePath() const;

private:
    SetupPaths paths_;
    std::string productVersion_;
    WinFspInstaller* backend_;
    std::function<bool(const std::filesystem::path&)> isCanonicalDrivePath_;
};

}  // namespace host::setup

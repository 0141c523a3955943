// The one seam to the WinFsp installation on this machine: which WinFsp is present, whether the
// shipped installer package is the pinned one, running that installer, whether the runtime is
// usable, and the record that the host installed it. ZorvaneHost's install on request and
// ZorvaneHostSetup's setup engine both install WinFsp through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/payload_digest.h"

namespace zorvane::winfsp {

struct WinFspVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    bool valid = false;
};

// Major, then minor, then build; validity is not compared.
bool versionLess(const WinFspVersion& a, const WinFspVersion& b);

// Three or four dot-separated groups of decimal digits, each at most 4294967295, a fourth
// group 0; anything else is invalid.
WinFspVersion parseWinFspVersion(std::string_view text);

class Backend {
public:
    virtual ~Backend() = default;
    // Never fails: unreadable product information leaves the version invalid.
    virtual void installedVersion(bool& present, WinFspVersion& version) = 0;
    // True only for a regular file of the pinned size and digest with a trusted signature.
    virtual bool verifyInstaller(const std::u16string& path) = 0;
    // msiexec's exit code, 1460 after the time limit, 4294967295 when it could not start.
    virtual std::uint32_t runInstaller(const std::u16string& path) = 0;
    // Empty when usable, else "winfsp_dll_missing", "winfsp_load_failed" or "winfsp_driver_missing".
    virtual std::string checkRuntime() = 0;
    // Failures are ignored.
    virtual void recordInstall(const std::string& version) = 0;
};

inline constexpr std::uint32_t kInstallerNotStarted = 0xFFFFFFFFu;
inline constexpr std::uint32_t kInstallerTimedOut = 1460;
inline constexpr std::uint32_t kInstallerBusy = 1618;
inline constexpr std::uint32_t kInstallerTimeLimitMs = 600000;
inline constexpr std::uint32_t kInstallerBusyPauseMs = 5000;
inline constexpr int kInstallerRuns = 3;
inline constexpr char16_t kWinFspUpgradeCode[] = u"{5466A3D8-3AA1-4240-B6A0-3A051940A3EC}";
inline constexpr char16_t kWinFspInstallKey[] = u"SOFTWARE\\WOW6432Node\\WinFsp";
inline constexpr char16_t kInstallRecordKey[] = u"SOFTWARE\\Zorvane\\Host\\WinFsp";

// The installer package the product ships: its exact size and SHA-256 (64 lower-case hex
// digits). Size 0 names no package, which nothing matches.
struct PinnedPackage {
    std::uint64_t size = 0;
    std::string sha256;
};
// The build's pin (build settings ZORVANE_WINFSP_PACKAGE_SIZE and ZORVANE_WINFSP_PACKAGE_SHA256).
PinnedPackage builtInWinFspPackage();

// GetFileAttributesW's view: a link to a file is a ReparsePoint, a link to a folder a Directory.
enum class PathKind { Missing, Directory, File, ReparsePoint };

// The installer package held open for reading, shared for reading only: nobody can write,
// rename or delete it while a copy of `owner` lives.
struct HeldFile {
    std::shared_ptr<void> owner;
    bool directory = false;
    bool reparsePoint = false;
    std::uint64_t size = 0;
    host::payload::FileBlocks blocks;
};

// The machine calls behind Machine.
struct MachineAccess {
    // The VersionString of each product related to the WinFsp upgrade code, nothing for one
    // whose value cannot be read.
    std::function<std::vector<std::optional<std::string>>()> relatedProductVersions;
    // "InstallDir" under the WinFsp installation key (REG_SZ, at most 260 characters).
    std::function<std::optional<std::u16string>()> installDir;
    std::function<PathKind(const std::u16string& path)> pathKind;
    // The fixed file version of the file's version resource, nothing without one.
    std::function<std::optional<WinFspVersion>(const std::u16string& path)> fileVersion;
    // Opened without following a reparse point; nothing when it cannot be opened or its
    // attribute tag and size cannot be read.
    std::function<std::optional<HeldFile>(const std::u16string& path)> openHeld;
    // Authenticode of the held file (WinVerifyTrust, no UI, no revocation checks).
    std::function<bool(const HeldFile& file, const std::u16string& path)> signatureTrusted;
    std::function<std::optional<std::u16string>()> systemDirectory;
    // A folder only SYSTEM and Administrators may write, created when missing; nothing when it
    // cannot be made or is a reparse point.
    std::function<std::optional<std::u16string>()> privateLogFolder;
    std::function<std::u16string()> randomName;  // 32 hex digits
    // CreateProcessW without inheritance, windowless; the exit code, kInstallerTimedOut after
    // the limit (the process terminated with 1), nothing when it did not start.
    std::function<std::optional<std::uint32_t>(const std::u16string& application, const std::u16string& commandLine,
                                               const std::u16string& directory, std::uint32_t limitMs)>
        runProcess;
    std::function<void(std::uint32_t ms)> sleep;
    std::function<void(const std::u16string& path)> deleteFile;
    // LoadLibraryExW, the three file-system exports and FspFsctlServiceVersion: "" or a reason.
    std::function<std::string(const std::u16string& dll)> checkDll;
    // "InstalledByHost" = 1 and "Version" under the install record key; failures ignored.
    std::function<void(const std::u16string& version)> writeInstallRecord;
};

MachineAccess platformMachineAccess();

// The host data directory's private folder (SYSTEM and Administrators only), created and
// re-protected; nothing when that fails or a reparse point stands in its place. Both bindings'
// installer log folder.
std::optional<std::u16string> privateInstallerLogFolder();

// The backend on the real machine (the simulated one in the Linux build). verifyInstaller keeps
// the verified package open, without write or delete sharing, until the next runInstaller of the
// same path has ended, so msiexec installs the bytes that were checked; runInstaller of a path
// this object has not verified starts nothing.
class Machine : public Backend {
public:
    Machine();
    Machine(MachineAccess access, PinnedPackage pin);

    void installedVersion(bool& present, WinFspVersion& version) override;
    bool verifyInstaller(const std::u16string& path) override;
    std::uint32_t runInstaller(const std::u16string& path) override;
    std::string checkRuntime() override;
    void recordInstall(const std::string& version) override;

    // The WinFsp DLL's path when the file exists and is not a directory, else empty.
    std::u16string existingWinFspDll();

private:
    MachineAccess access_;
    PinnedPackage pin_;
    std::mutex lock_;
    std::optional<HeldFile> verified_;
    std::u16string verifiedPath_;
};

// InstallDir with "\" ensured, then "bin\winfsp-x64.dll"; empty when InstallDir is missing or
// empty. The file is not looked at.
std::u16string winFspDllPathFrom(const std::optional<std::u16string>& installDir);

// The msiexec command line: quoted program, "/i", quoted package, the quiet options and the
// quoted log path.
std::u16string msiexecCommandLine(const std::u16string& msiexec, const std::u16string& package,
                                  const std::u16string& log);

}  // namespace zorvane::winfsp

// ZorvaneHostSetup's unattended road: the service's update. The parent proof, the checks before
// the script, the run and its one recovery, and the result files for the host's updater.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/crypto.h"
#include "setup/engine/script_runner.h"
#include "setup/engine/setup_progress.h"

namespace host::setup {

enum class SetupPathKind { Missing, File, Directory, Link, Other };

// The entry names of a folder (std::filesystem serves both platforms); nothing when it cannot be
// listed.
std::optional<std::vector<std::filesystem::path>> folderEntryNames(const std::filesystem::path& folder);

// The system calls of the setup engine; tests build their own.
struct SetupSystemAccess {
    // The object itself, links not followed: symbolic links and junctions are Link, other
    // reparse points count as what they are. Missing also when it cannot be queried.
    std::function<SetupPathKind(const std::filesystem::path&)> kindOf;
    // The whole file, links followed, when it is at most maxBytes long.
    std::function<std::optional<std::string>(const std::filesystem::path&, std::size_t maxBytes)> readSmallFile;
    // The entry names of a folder; nothing when it cannot be listed.
    std::function<std::optional<std::vector<std::filesystem::path>>(const std::filesystem::path&)> listFolder;
    // The image path of this process's parent.
    std::function<std::optional<std::filesystem::path>()> parentImagePath;
    // A directory, not a link, owned by Administrators with only SYSTEM and Administrators
    // entries (the staging folders' protection).
    std::function<bool(const std::filesystem::path&)> isProtectedDirectory;
    // result.json through result.json.new and one replacing move; false leaves no partial file.
    std::function<bool(const std::filesystem::path& folder, std::string_view text)> writeResultFile;
    // failure-diagnostic.json created new (never replaced) and readable by SYSTEM and
    // Administrators only.
    std::function<bool(const std::filesystem::path& folder, std::string_view text)> createDiagnosticFile;
    std::function<std::optional<std::u16string>(std::string_view name)> environmentVariable;
};

SetupSystemAccess platformSetupSystemAccess();

// Install.ps1 is there as a regular file, not a link.
bool scriptIsPresent(const SetupSystemAccess& system, const std::filesystem::path& script);

// The manifest is at most 4096 bytes and names the product and exactly this version.
bool manifestMatches(const SetupSystemAccess& system, const std::filesystem::path& manifest,
                     std::string_view product, std::string_view version);
// The highest version folder below root\Zorvane\Host with a matching manifest.
std::optional<std::string> findInstalledVersion(const SetupSystemAccess& system, const std::filesystem::path& root);
// An installed host newer than this program.
bool installedHostIsNewer(const SetupSystemAccess& system, const std::filesystem::path& programFiles);

// The braced-GUID staging folder of the parent when the parent is the outer installer
// `installerName` staged below `stagingRoot`, both folders protected and the image a plain
// file; nothing otherwise.
std::optional<std::filesystem::path> parentIsStagedInstaller(const SetupSystemAccess& system,
                                                             std::u16string_view installerName,
                                                             const std::filesystem::path& stagingRoot);
// "{" 8-4-4-4-12 hexadecimal digits of either case "}".
bool isBracedGuidName(std::u16string_view name);

// The native display driver's package beside the program.
bool isDriverPackagePresent(const SetupSystemAccess& system, const std::filesystem::path& programFolder);

bool writeFailureDiagnostic(const SetupSystemAccess& system, const std::filesystem::path& folder,
                            const FailureDiagnostic& diagnostic, std::int32_t step,
                            std::optional<std::uint32_t> childExitCode);

struct ServiceUpdateEnvironment {
    std::filesystem::path programFolder;  // holds Install.ps1
    std::filesystem::path resultFolder;   // the outer installer's staging folder
    std::filesystem::path programFiles;
    bool allowDowngrade = false;
    bool resultProtocol2 = false;
    // Windows PowerShell of the system folder; on the simulated machine its stand-in.
    std::filesystem::path interpreter;
    SetupSystemAccess system;
    ScriptRunAccess run;
    ScriptRunLimits limits;
    const CryptoAccess* crypto = nullptr;
    // Whether the driver's signing certificate is trusted on this machine.
    std::function<bool()> driverCertificateTrusted;
};

// The context's one ending: the files, then 0 or 1.
struct ServiceUpdateContext {
    ProgressSummary summary;
    std::optional<std::uint32_t> childExitCode;
};
int finishServiceUpdate(const ServiceUpdateEnvironment& environment, const ServiceUpdateContext& context,
                        bool succeeded);

// 0 when the update succeeded, else 1; result.json (and failure-diagnostic.json after a
// failure) are in the result folder.
int runServiceUpdate(const ServiceUpdateEnvironment& environment);

}  // namespace host::setup

// The update staging folders and the installer's start. Only SYSTEM and Administrators can
// touch the staging root "Zorvane-Updates" under ProgramData and the braced-GUID staging folder
// of each update; the outer installer starts from there and the host keeps no handle to it.
//
// What the outer installer must do (it is not part of this product): stay in its staging folder
// under its own file name "Zorvane-Host-<version>-windows-x64.exe" (the setup program checks
// that its parent is exactly that file); run ZorvaneHostSetup as its own child with
// "--service-update" (and "--allow-downgrade" after " /ZorvaneDowngrade") for the service's
// update, or "--update" for one the settings program asked for, passing its environment on,
// so that TEMP, TMP and ZORVANE_HOST_UPDATE_RESULT_PROTOCOL=2 reach the setup program, which
// writes result.json (and failure-diagnostic.json after a failure) into the staging folder.
// The installation script Install.ps1 leaves the installed host in
// <Program Files>\Zorvane\Host\<version>\bin with the manifest zorvane-host.json ("product"
// "ZorvaneHost", "version", "service" "ZorvaneHost") in the version folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

inline constexpr std::uint32_t kWindowsAccessDenied = 5;
inline constexpr std::uint32_t kWindowsAlreadyExists = 183;

// The two access lists of the staging folders: the root's entries are not inherited
// ("O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"), a staging folder's and its temp folder's are
// ("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").
enum class StagingProtection { Root, Inherited };

// Link: a symbolic link, junction or other reparse point, as the entry itself (never followed).
enum class StagedPathKind { Missing, Directory, Other, Link };

// One entry of a folder, judged without following it.
struct StagedEntry {
    std::filesystem::path name;
    StagedPathKind kind = StagedPathKind::Other;
};

// The system calls of the staging operations; tests build their own.
struct StagingAccess {
    // CreateDirectoryW with the protection's descriptor: 0, or the Windows error.
    std::function<std::uint32_t(const std::filesystem::path&, StagingProtection)> createDirectory;
    // A directory, no reparse point, meeting AccessPolicy::ProtectedDirectory.
    std::function<bool(const std::filesystem::path&)> isProtectedDirectory;
    std::function<bool(const std::filesystem::path&)> removeDirectory;  // empty folders only
    std::function<bool(const std::filesystem::path&)> deleteFile;
    std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)> moveFile;
    // A new GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; nothing on failure.
    std::function<std::optional<std::string>()> newBracedGuid;
    // The path's kind, links followed; Missing also when it cannot be read.
    std::function<StagedPathKind(const std::filesystem::path&)> kindOf;
    // The folder's entries without "." and "..", each judged as itself (a link is Link, never
    // its target); nothing when the folder cannot be listed to its end.
    std::function<std::optional<std::vector<StagedEntry>>(const std::filesystem::path&)> listFolder;
    // A directory, no reparse point, that nobody but SYSTEM and Administrators can change
    // (owner one of them, no write right for anyone else), whatever it inherits.
    std::function<bool(const std::filesystem::path&)> isTrustedDirectory;
    // The service's own environment, entry by entry in its order.
    std::function<std::vector<std::u16string>()> environmentStrings;
    // CreateProcessW(application, command line, no inherited handles, CREATE_NO_WINDOW |
    // CREATE_UNICODE_ENVIRONMENT, plus CREATE_BREAKAWAY_FROM_JOB when `breakaway`, the block,
    // the current directory); both handles closed at once. 0, or the Windows error.
    std::function<std::uint32_t(const std::filesystem::path& application, const std::u16string& commandLine,
                                bool breakaway, const std::u16string& environment,
                                const std::filesystem::path& currentDirectory)>
        createProcess;
};

StagingAccess platformStagingAccess();

// "Zorvane-Updates" under the machine's ProgramData folder.
std::filesystem::path stagingRootDirectory();
// The staging folder's "temp".
std::filesystem::path stagingTempDirectory(const std::filesystem::path& stage);

// Creates the path protected, or checks an existing one; anything else in its place is removed
// or moved aside to path + ".untrusted-" + a braced GUID (never removed by the host), at most
// four times. Throws std::runtime_error("installer_verification_failed").
void ensureProtectedStagingDirectory(const StagingAccess& access, const std::filesystem::path& path,
                                     StagingProtection protection);
// Makes the root safe, sweeps it (sweepStagingFolders, keeping nothing: the update thread
// that calls this runs only while no update is pending) and creates a new braced-GUID staging
// folder in it. Throws std::runtime_error("installer_verification_failed").
std::filesystem::path prepareStagingDirectory(const StagingAccess& access, const std::filesystem::path& root);

// Removes what killed downloads, failed updates and installers' leftovers keep: every folder
// directly in a protected root whose name is a braced GUID (either case), other than `keep`
// (the staging folder a pending update names; compared ignoring case), and which is itself
// protected. Nothing is followed: a link in a staging folder goes as a link; a folder is entered
// only when nobody else can change it, so no entry can turn into a link meanwhile; a file that
// cannot be deleted (a running installer, a writer that shares no deletion) keeps its folder
// and all its parents. In each folder its programs (".exe") go first, then its other files and
// links, then its subfolders, so a running installer or setup program keeps all that is beside
// it. Anything else in the root stays. Never throws; the number of folders removed.
std::size_t sweepStagingFolders(const StagingAccess& access, const std::filesystem::path& root,
                                const std::filesystem::path& keep);

// The installer's environment: the service's own entries without TEMP, TMP and
// ZORVANE_HOST_UPDATE_RESULT_PROTOCOL (any case), then TEMP and TMP naming the temp folder and
// the protocol "2", sorted stably by name ignoring case, each ended by NUL, one NUL more.
std::u16string installerEnvironmentBlock(const std::vector<std::u16string>& environment,
                                         const std::filesystem::path& temp);
// "\"<installer>\" /ZorvaneUpdate /ZorvaneService" [+ " /ZorvaneDowngrade"].
std::u16string installerCommandLine(const std::filesystem::path& installer, bool allowDowngrade);

// Creates the protected temp folder (an existing one is a failure) and starts the installer
// from the staging folder without waiting: first with job breakaway, once more without it when
// that is denied. False on any failure, with the temp folder removed again; never throws.
bool launchInstaller(const StagingAccess& access, const std::filesystem::path& installer,
                     const std::filesystem::path& stage, bool allowDowngrade);

// The paths left by an acknowledged update (stagingCleanupPaths), removed over at most 30
// passes.
struct StagingCleanup {
    std::vector<std::filesystem::path> paths;
    int passes = 0;
};
inline constexpr int kCleanupPasses = 30;
// What a launched installer leaves in its staging folder, files before the folders holding
// them: result.json, failure-diagnostic.json (the setup program's after a failure), the
// installer, the temp folder, the staging folder.
std::vector<std::filesystem::path> stagingCleanupPaths(const std::filesystem::path& stage,
                                                       const std::filesystem::path& installerName);
// One pass: a missing path leaves the list; a folder is removed only when empty, a file
// deleted; what cannot be removed stays for a later pass. Never fails.
void cleanupStagingPass(const StagingAccess& access, StagingCleanup& cleanup);

}  // namespace host

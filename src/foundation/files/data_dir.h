// The host data directory (ProgramData\Zorvane\Host and its private folder): where it is, how
// its folders are created with their protection, and how a path is judged trustworthy by its
// owner and access list. Only SYSTEM and Administrators may change what lives there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
// The rights an allow entry must not grant to anyone but SYSTEM and Administrators for a path
// to be trusted: add file, add subdirectory, write EA and attributes, DELETE, WRITE_DAC,
// WRITE_OWNER, GENERIC_ALL and GENERIC_WRITE. Deleting children is deliberately not in it.
inline constexpr std::uint32_t kTrustWriteMask = 0x500D0116u;
// GENERIC_ALL, GENERIC_WRITE, WRITE_OWNER, WRITE_DAC, DELETE, FILE_WRITE_ATTRIBUTES,
// FILE_DELETE_CHILD, FILE_WRITE_EA, FILE_APPEND_DATA and FILE_WRITE_DATA.
inline constexpr std::uint32_t kAdministratorControlledWriteMask = 0x500D0156u;
inline constexpr std::string_view kTrustedInstallerSid = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// One entry of a path's access list as the trust checks see it.
struct AccessEntry {
    enum class Kind { Allow, ObjectAllow, Deny, Other };
    Kind kind = Kind::Other;
    bool inheritOnly = false;
    bool inherited = false;  // INHERITED_ACE: the entry came from a parent
    bool readable = true;  // false: the entry could not be read, which fails every check
    std::uint32_t mask = 0;
    std::string sid;
};

// The owner and access list of a path that exists and is not a reparse point.
struct SecurityFacts {
    std::string ownerSid;
    bool daclPresent = false;
    std::vector<AccessEntry> entries;
    bool daclProtected = false;  // SE_DACL_PROTECTED: nothing is inherited from the parent
};

enum class PathState { Missing, Directory, File, ReparsePoint };
enum class KnownFolder { ProgramData, ProgramFiles };

// The operating system calls behind this file.
struct DataDirectoryAccess {
    // The known folder's path. Throws "Windows data directory (0x...)" on failure.
    std::function<std::filesystem::path(KnownFolder)> knownFolder;
    // A path whose attributes cannot be read counts as missing. Never throws.
    std::function<PathState(const std::filesystem::path&)> pathState;
    // Creates the folder with the protected descriptor ("already exists" is fine). Throws
    // WindowsOperationError "Create host data ACL" or "Create protected host data directory".
    std::function<void(const std::filesystem::path&, bool usersMayRead)> createProtectedDirectory;
    // Applies owner Administrators and the protected DACL to an existing folder. Throws
    // "Cannot restrict host data permissions".
    std::function<void(const std::filesystem::path&, bool usersMayRead)> restrictDirectory;
    // Owner and DACL of the path; no value when the path is missing, a reparse point or its
    // security cannot be read. Never throws.
    std::function<std::optional<SecurityFacts>(const std::filesystem::path&)> readSecurity;
};

DataDirectoryAccess platformDataDirectoryAccess();

// Known folders, resolved once per process on Windows; a failure is not remembered.
std::filesystem::path programDataDirectory();
std::filesystem::path programFilesDirectory();
// ProgramData\Zorvane\Host.
std::filesystem::path hostDataDirectory();

// Creates (or re-protects) ProgramData\Zorvane, the host data directory and its "private"
// folder. Every writer of machine state calls it before writing.
void ensureHostDataDirectories();
void ensureHostDataDirectories(const DataDirectoryAccess& access);
// Refuses a path that exists but is a file or a reparse point with "Refusing an unsafe host
// data directory"; otherwise creates it protected and resets its owner and protected DACL.
void ensureProtectedDirectory(const std::filesystem::path& directory, bool usersMayRead);
void ensureProtectedDirectory(const DataDirectoryAccess& access,
                              const std::filesystem::path& directory, bool usersMayRead);

// The extended-length form of an absolute drive or UNC path ("\\?\C:\..", "\\?\UNC\.."); other
// paths come back with "/" turned into "\". Paths of at most 2 characters and paths already
// starting with "\\?\" or "\\.\" are unchanged.
std::u16string extendedLengthPath(std::u16string_view path);
// Lexically normalised paths compared with ASCII letters folded.
bool pathsEqualIgnoringCase(std::u16string_view a, std::u16string_view b);

// The access-list judgements of the product, one evaluator over facts already read:
// - TrustedSystemPath: owner SYSTEM or Administrators, a DACL, and no entry that applies to the
//   object (inherit-only skipped) lets anyone else write (kTrustWriteMask); an object allow
//   entry fails.
// - PrivateSystemPath: the same, and no entry grants anyone else anything at all.
// - ProtectedDirectory (the update staging folders): owner Administrators (SYSTEM refused), a
//   protected DACL of at least one entry, every entry a plain allow entry, not inherited, for
//   SYSTEM or Administrators with all of FILE_ALL_ACCESS, and both of them present.
// - AdministratorControlled (the display driver's package folder and files): owner SYSTEM,
//   Administrators or TrustedInstaller, a DACL, and every entry that applies to the object
//   (inherit-only skipped) a deny entry, or an allow entry that grants no write right of
//   kAdministratorControlledWriteMask or names one of those owners; any other entry fails.
enum class AccessPolicy { TrustedSystemPath, PrivateSystemPath, ProtectedDirectory, AdministratorControlled };
bool securityMeets(const SecurityFacts& facts, AccessPolicy policy);
bool securityIsTrusted(const SecurityFacts& facts);
bool securityIsPrivate(const SecurityFacts& facts);

// True when the path exists, is not a reparse point, is owned by SYSTEM or Administrators and
// no allow entry grants a write right to anyone else. False on any failure; never throws.
bool isTrustedSystemPath(const std::filesystem::path& path);
// Trusted, and no allow entry grants anything at all to anyone else (secret files).
bool isPrivateSystemPath(const std::filesystem::path& path);
// A directory, not a reparse point, whose access list meets ProtectedDirectory. False on any
// failure; never throws.
bool isProtectedDirectoryPath(const std::filesystem::path& path);

}  // namespace host

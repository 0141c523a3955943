// The driver package beside ZorvaneDisplay ("driver": QrvVDD.inf, QrvVDD.dll, qrvvdd.cat,
// vdd_settings.xml): the lock that keeps it unchanged while it is used, the pinned digests,
// the signature and catalog checks, and who may change the folder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files/data_dir.h"

namespace display_helper {

struct PathAttributes {
    bool readable = false;
    bool reparsePoint = false;
    bool directory = false;
};

using OpenHandle = std::shared_ptr<void>;

// A whole small file, opened with read sharing only and without following a reparse point.
struct WholeFile {
    enum class Outcome { read, unavailable, untrusted, readFailed };
    Outcome outcome = Outcome::unavailable;  // untrusted: a folder, a reparse point, empty or too large
    std::string bytes;
};

struct PackageSystem {
    // The executable's folder; throws "module_path_unavailable".
    std::function<std::u16string()> moduleDirectory;
    std::function<PathAttributes(std::u16string_view path)> attributes;
    // Opened for reading with read sharing only (a folder for its attributes); null on failure.
    std::function<OpenHandle(std::u16string_view path, bool folder)> openShareRead;
    // Streams the file in blocks of at most 65,536 bytes; false when it cannot be opened.
    // Throws "driver_hash_failed" when a read fails.
    std::function<bool(std::u16string_view path, const std::function<void(std::span<const std::uint8_t>)>& block)>
        readFile;
    // WinVerifyTrust, generic verify action, on the file's own signature.
    std::function<bool(std::u16string_view path)> authenticodeTrusted;
    std::function<bool(std::u16string_view catalog, std::u16string_view member)> catalogCoversFile;
    // Owner and DACL of the path (no value when they cannot be read).
    std::function<std::optional<host::SecurityFacts>(std::u16string_view path)> security;
    // The folder held so that it cannot be renamed, moved or deleted while the handle lives; null
    // when it cannot be opened or is not a plain folder (a reparse point is not).
    std::function<OpenHandle(std::u16string_view path)> pinFolder;
    std::function<WholeFile(std::u16string_view path, std::size_t maxBytes)> readWholeFile;

    // The viewport change's files. A new file only (never an existing one or a link), owned by
    // Administrators, SYSTEM and Administrators only, or also readable by Authenticated Users;
    // written through. Throws "viewport_acl_failed", "viewport_private_file_create_failed" or
    // "viewport_private_file_write_failed" (then no file is left).
    std::function<void(std::u16string_view path, std::string_view bytes, bool readable)> writePrivateFile;
    enum class Presence { present, missing, unknown };
    std::function<Presence(std::u16string_view path)> presence;
    // MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH): never over an existing file.
    std::function<bool(std::u16string_view from, std::u16string_view to)> moveFile;
    // ReplaceFileW(target, replacement, no backup, no flags).
    std::function<bool(std::u16string_view target, std::u16string_view replacement)> replaceFile;
    std::function<bool(std::u16string_view path)> deleteFile;
    // The names in the folder (FindFirstFileExW and FindNextFileW, "." and ".." left out); no value
    // when it cannot be listed.
    std::function<std::optional<std::vector<std::u16string>>(std::u16string_view folder)> folderNames;
    std::function<std::uint32_t()> processId;
};

PackageSystem platformPackageSystem();

inline constexpr std::array<std::u16string_view, 4> kPackageFiles = {u"QrvVDD.inf", u"QrvVDD.dll", u"qrvvdd.cat",
                                                                     u"vdd_settings.xml"};

// SHA-256 of each package file, in kPackageFiles order, lower-case hexadecimal.
using PackagePins = std::array<std::string, 4>;
// The release of the package this program is built for.
const PackagePins& shippedPackagePins();

std::u16string joinPath(std::u16string_view folder, std::u16string_view name);
std::u16string driverPackageDirectory(const PackageSystem& system);

// Throws "driver_file_unavailable", "driver_path_reparse_point" or "driver_path_type_invalid".
PathAttributes requirePathKind(const PackageSystem& system, std::u16string_view path, bool expectFolder);
// The folder and the four files, opened so that nobody can change them while the list lives.
std::vector<OpenHandle> lockDriverPackage(const PackageSystem& system, std::u16string_view folder);
std::string fileSha256Hex(const PackageSystem& system, std::u16string_view path);

// All four files against their pins, the signatures of catalog and DLL, the catalog's
// membership of INF and DLL ("driver_catalog_membership_invalid").
void verifyDriverPackage(const PackageSystem& system, std::u16string_view folder, const PackagePins& pins);
// The three driver files only (the settings file changes at run time); a failed membership is
// "driver_signature_untrusted" here.
void verifyDriverPackageFiles(const PackageSystem& system, std::u16string_view folder, const PackagePins& pins);
// Throws "viewport_package_not_administrator_controlled" unless only SYSTEM, Administrators and
// TrustedInstaller may change the folder.
void requireAdministratorControlled(const PackageSystem& system, std::u16string_view folder);
// The same for the folder and for each of the four package files in it.
void requireAdministratorControlledPackage(const PackageSystem& system, std::u16string_view folder);

inline constexpr std::string_view kVerifiedObject =
    "{\"verified\":true,\"catalogMembershipVerified\":true,\"settingsHashVerified\":true,"
    "\"authenticodeSigner\":\"SignPath Foundation\",\"microsoftWhqlVerified\":false}\n";

}  // namespace display_helper

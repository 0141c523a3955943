// The names and paths that cross the drive channel, and the host's own share tokens: the client's
// names must be names Windows accepts, Windows' paths must be paths the client accepts. Every
// receiver of a name or a path checks it here. Pure and reentrant, except newShareToken, which
// asks the system's random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/crypto.h"

namespace host::drive {

inline constexpr std::size_t kFileNameUnits = 255;      // a path component or an entry name
inline constexpr std::size_t kShareNameUnits = 64;      // a share's display name
inline constexpr std::size_t kDrivePathBytes = 3072;    // UTF-8
inline constexpr std::size_t kDrivePathUnits = 1024;    // UTF-16
inline constexpr std::size_t kDrivePathComponents = 64;
inline constexpr std::string_view kShareTokenPrefix = "Zorvane-";
inline constexpr std::size_t kShareTokenLength = 51;

// A non-empty name of at most 3 * limit bytes whose UTF-16 form passes isValidWideFileName.
// Never throws.
bool isValidFileName(std::string_view name, std::size_t limit);
// 1 to limit units; no control character, none of < > : " / \ | ? *, surrogates only in pairs;
// not ending in "." or a space; not a reserved device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM1-9 and LPT1-9 with the superscript digits 1 to 3 too) before its first "." and
// trailing spaces, in any case.
bool isValidWideFileName(std::u16string_view name, std::size_t limit);
// Empty (the share root), or names joined by single "/" within the path bounds. Never throws.
bool isValidDrivePath(std::string_view path);
// The components of a UTF-16 drive path (none for the root). Throws
// std::runtime_error("drive_invalid_path") for an invalid path.
std::vector<std::u16string> splitDrivePath(std::u16string_view path);
// The folder of a drive path (empty for an entry of the share root) and its last name.
std::string drivePathParent(const std::string& path);
std::string drivePathName(const std::string& path);

// "Zorvane-" and the unpadded base64url form of 32 random bytes (51 characters). A generator
// failure throws "Drive share token (0x...)"; the random bytes are wiped.
std::string newShareToken(const CryptoAccess& access);
std::string newShareToken();
bool isShareToken(std::string_view text);

// The name an upload is written under, in its target's folder, until it is whole: hidden on the
// client (a leading dot), a name Windows takes, and one a listing knows as the host's own.
// `random` gives the 32 hexadecimal digits.
inline constexpr std::string_view kUploadNamePrefix = ".zorvane-upload-";
inline constexpr std::string_view kUploadNameSuffix = ".tmp";
std::string uploadName(const std::uint8_t (&random)[16]);
// Exactly the form of uploadName: the prefix, 32 lower-case hexadecimal digits, the suffix.
bool isUploadName(std::string_view name);

}  // namespace host::drive

// The fixed translations of the share file system: drive reasons to NTSTATUS values, WinFsp file
// names to drive paths, entry times to FILETIMEs, entries to file information, and the path
// rewrite of a rename. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drive/drive_requests.h"
#include "drive/fs/winfsp_types.h"

namespace host::drive::fs {

namespace status {
inline constexpr std::uint32_t kSuccess = 0x00000000u;
inline constexpr std::uint32_t kBufferOverflow = 0x80000005u;
inline constexpr std::uint32_t kInvalidParameter = 0xC000000Du;
inline constexpr std::uint32_t kEndOfFile = 0xC0000011u;
inline constexpr std::uint32_t kAccessDenied = 0xC0000022u;
inline constexpr std::uint32_t kObjectNameInvalid = 0xC0000033u;
inline constexpr std::uint32_t kObjectNameNotFound = 0xC0000034u;
inline constexpr std::uint32_t kObjectNameCollision = 0xC0000035u;
inline constexpr std::uint32_t kObjectPathNotFound = 0xC000003Au;
inline constexpr std::uint32_t kSharingViolation = 0xC0000043u;
inline constexpr std::uint32_t kDiskFull = 0xC000007Fu;
inline constexpr std::uint32_t kFileInvalid = 0xC0000098u;
inline constexpr std::uint32_t kInsufficientResources = 0xC000009Au;
inline constexpr std::uint32_t kMediaWriteProtected = 0xC00000A2u;
inline constexpr std::uint32_t kIoTimeout = 0xC00000B5u;
inline constexpr std::uint32_t kFileIsADirectory = 0xC00000BAu;
inline constexpr std::uint32_t kNotSupported = 0xC00000BBu;
inline constexpr std::uint32_t kNetworkNameDeleted = 0xC00000C9u;
inline constexpr std::uint32_t kUnexpectedNetworkError = 0xC00000C4u;  // the Windows header's value of the name
inline constexpr std::uint32_t kDirectoryNotEmpty = 0xC0000101u;
inline constexpr std::uint32_t kNotADirectory = 0xC0000103u;
inline constexpr std::uint32_t kFileDeleted = 0xC0000123u;
}  // namespace status

// "drive_not_found" is STATUS_FILE_INVALID on an open handle, STATUS_OBJECT_NAME_NOT_FOUND
// otherwise; an unknown reason is an unexpected network error.
std::uint32_t ntStatusFromDriveError(std::string_view error, bool forOpenHandle);

// "\a\b\" -> "a/b"; "\" -> the root; none for a name without the leading backslash or one the
// drive path rules refuse.
std::optional<std::string> drivePathFromFileName(const char16_t* fileName);

// 64-bit FNV-1a; never 0.
std::uint64_t hashText64(std::string_view text);

// Milliseconds since 1970 (clamped to year 9999) as a FILETIME.
std::uint64_t fileTimeFromMilliseconds(std::int64_t ms);
// A FILETIME as milliseconds since 1970: 0 before 1970, clamped to year 9999.
std::int64_t millisecondsFromFileTime(std::uint64_t fileTime);

winfsp::FileInfo fileInfoFromEntry(const Entry& entry, std::string_view path, bool shareReadOnly);

// `path` moved from under `from` to under `to`; none when it is neither `from` nor below it.
std::optional<std::string> rebasePath(std::string_view path, std::string_view from, std::string_view to);

// The volume label as WinFsp takes it: at most 31 UTF-16 units.
std::u16string volumeLabel(std::u16string_view label);

}  // namespace host::drive::fs

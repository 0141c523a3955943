/*
 * Converts values between the drive's form and the one WinFsp expects, with no state kept between
 * calls. File information is built from the time conversion and the path hash, so a change to
 * either shows in each file's reported times or index number. The two path functions work on
 * UTF-16 text and turn standard exceptions from conversion or checking into an empty optional, so
 * callers test for a value instead of catching.
 */
#include "drive/fs/share_fs_rules.h"

#include <algorithm>
#include <exception>

#include "drive/drive_names.h"
#include "drive/webdav/dav_platform.h"
#include "foundation/text/text.h"

namespace host::drive::fs {

namespace {
// The last millisecond of year 9999, counted from 1970.
constexpr std::int64_t kMaxMs = 253402300799999;
// Milliseconds from 1601, where FILETIME starts, to 1970.
constexpr std::int64_t kEpochDifferenceMs = 11644473600000;
}  // namespace

std::uint32_t ntStatusFromDriveError(std::string_view error, bool forOpenHandle) {
    struct Row {
        std::string_view code;
        std::uint32_t status;
    };
    // Several reasons share one status, so the drive's reason cannot be recovered from the
    // NTSTATUS. A reason without a row, such as "drive_io_failed", falls through to the unexpected
    // network error.
    static constexpr Row kRows[] = {
        {"", status::kSuccess},
        {"drive_exists", status::kObjectNameCollision},
        {"drive_not_empty", status::kDirectoryNotEmpty},
        {"drive_read_only", status::kMediaWriteProtected},
        {"drive_denied", status::kAccessDenied},
        {"drive_link_refused", status::kAccessDenied},
        {"drive_invalid_path", status::kObjectNameInvalid},
        {"drive_share_unknown", status::kNetworkNameDeleted},
        {"drive_unavailable", status::kNetworkNameDeleted},
        {"drive_busy", status::kSharingViolation},
        {"drive_no_space", status::kDiskFull},
        {"drive_is_directory", status::kFileIsADirectory},
        {"drive_not_directory", status::kNotADirectory},
        {"drive_timeout", status::kIoTimeout},
    };
    // Kept out of the table because its status depends on the caller as well as on the reason.
    if (error == "drive_not_found") return forOpenHandle ? status::kFileInvalid : status::kObjectNameNotFound;
    for (const Row& row : kRows)
        if (row.code == error) return row.status;
    return status::kUnexpectedNetworkError;
}

std::optional<std::string> drivePathFromFileName(const char16_t* fileName) {
    if (fileName == nullptr || fileName[0] != u'\\') return std::nullopt;
    std::u16string path(fileName + 1);
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    // The root leaves here as an empty path, before the component check.
    if (path.empty()) return std::string();
    std::replace(path.begin(), path.end(), u'\\', u'/');
    try {
        // Called only for its check: it throws on a path the rules refuse, and its result is
        // dropped. Trailing separators are gone by now, but a doubled one inside, as in "a//b", is
        // still refused.
        splitDrivePath(path);
        return toUtf8(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::uint64_t hashText64(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Unsigned bytes keep UTF-8 values of 0x80 and above from being sign-extended before the XOR.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    return hash == 0 ? 1 : hash;
}

std::uint64_t fileTimeFromMilliseconds(std::int64_t ms) {
    // Clamping comes first, so the sum is never negative and the product fits in 64 bits. For
    // example, 1 ms becomes (1 + 11644473600000) * 10000 = 116444736000010000.
    const std::int64_t clamped = std::clamp<std::int64_t>(ms, 0, kMaxMs);
    return static_cast<std::uint64_t>(clamped + kEpochDifferenceMs) * 10000u;
}

std::int64_t millisecondsFromFileTime(std::uint64_t fileTime) {
    const std::uint64_t epoch = static_cast<std::uint64_t>(kEpochDifferenceMs) * 10000u;
    // Tested before the subtraction, which is unsigned and would wrap to a huge value for earlier
    // times.
    if (fileTime < epoch) return 0;
    return std::min<std::int64_t>(static_cast<std::int64_t>((fileTime - epoch) / 10000u), kMaxMs);
}

winfsp::FileInfo fileInfoFromEntry(const Entry& entry, std::string_view path, bool shareReadOnly) {
    winfsp::FileInfo info{};
    // Folders get the directory attribute alone: read-only flags are ignored and both sizes stay
    // 0.
    if (entry.dir) {
        info.FileAttributes = 0x10;
    } else {
        info.FileAttributes = (entry.readOnly || shareReadOnly) ? 0x21 : 0x20;
        info.FileSize = entry.size;
        // Rounds up to whole 4096-byte units: 4097 gives 8192, 4096 stays 4096 and 0 stays 0.
        info.AllocationSize = (entry.size + 4095) / 4096 * 4096;
    }
    info.CreationTime = fileTimeFromMilliseconds(entry.created);
    // The modified time fills all three fields, so last access does not reflect reads.
    info.LastAccessTime = info.LastWriteTime = info.ChangeTime = fileTimeFromMilliseconds(entry.modified);
    // Derived from the path alone, so it is stable between calls but changes when the file is
    // renamed.
    info.IndexNumber = hashText64(path);
    return info;
}

std::optional<std::string> rebasePath(std::string_view path, std::string_view from, std::string_view to) {
    // Windows names one file in any case, so the old prefix matches ignoring case, as
    // CompareStringOrdinal does, on UTF-16 units.
    try {
        const std::u16string wide = toWide(path);
        const std::u16string prefix = toWide(from);
        if (wide.size() < prefix.size() ||
            !webdav::sharedDavPlatformAccess().equalIgnoringCase(std::u16string_view(wide).substr(0, prefix.size()),
                                                                 prefix))
            return std::nullopt;
        if (wide.size() == prefix.size()) return std::string(to);
        // The match must end at a component boundary: "ab/x.txt" is not below "a". The slash stays
        // with the tail, so "a/x.txt" moved from "a" to "b" becomes "b" + "/x.txt", with the
        // tail's case kept.
        if (wide[prefix.size()] != u'/') return std::nullopt;
        return std::string(to) + toUtf8(std::u16string_view(wide).substr(prefix.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::u16string volumeLabel(std::u16string_view label) { return std::u16string(label.substr(0, 31)); }

}  // namespace host::drive::fs

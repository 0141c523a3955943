// The file-system calls behind the clipboard storage folder (received transfers, their receipts,
// staged sources), as one platform access table. The members mirror the Windows calls the
// storage rules are written against (CreateDirectoryW and CreateFileW with the private access
// list, FileAttributeTagInfo, WriteFile, FlushFileBuffers, the delete disposition, owner and
// DACL checks, GetDiskFreeSpaceExW, named streams) so that the rules stay portable. Windows: those
// calls on extended-length paths. Linux: POSIX calls (a symbolic link is a reparse point, the
// private access list is mode 0700/0600 owned by the process's user, Mark-of-the-Web is the
// "user.Zone.Identifier" extended attribute where the file system has them, free space is statvfs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host::clipboard {

inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorHandleDiskFull = 39;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorDiskQuotaExceeded = 1295;
inline constexpr std::uint32_t kAttributeNormal = 0x80;

using TransferHandle = std::shared_ptr<void>;

enum class TransferOpen {
    // FILE_READ_ATTRIBUTES, share read|write (not delete), OPEN_EXISTING, backup semantics,
    // reparse points as themselves: holds a folder so nobody can move or delete it.
    lockDirectory,
    // The same with share read|write|delete: a look at an entry of the storage folder.
    inspect,
    // GENERIC_WRITE, no sharing, CREATE_NEW, the private access list, reparse points as themselves.
    createNew,
    // DELETE | FILE_READ_ATTRIBUTES, share read|write, OPEN_EXISTING, reparse points as themselves.
    deleteFile,
    // DELETE | FILE_READ_ATTRIBUTES, share read|write|delete, backup semantics, reparse points as themselves.
    deleteEntry,
    // GENERIC_READ | READ_CONTROL, share read, OPEN_EXISTING, reparse points as themselves.
    readProtected,
    // GENERIC_READ, share read, OPEN_EXISTING, sequential scan (follows nothing on Linux).
    readData,
};

enum class DirectorySecurity { ok, ownerUntrusted, cannotRestrict, aclUntrusted };

struct TransferDirectoryEntry {
    std::u16string name;
    std::uint32_t attributes = 0;
    std::uint64_t lastWriteTime = 0;  // FILETIME
};

struct TransferFileAccess {
    // CreateDirectoryW on the extended-length path, with the private access list when asked: 0
    // or the error (kErrorAlreadyExists when something is there).
    std::function<std::uint32_t(const std::u16string& path, bool privateAcl)> createDirectory;
    // CreateFileW as the mode says: null with `error` on failure.
    std::function<TransferHandle(const std::u16string& path, TransferOpen mode, std::uint32_t& error)> open;
    // FileAttributeTagInfo.
    std::function<bool(const TransferHandle&, std::uint32_t& attributes)> attributeTag;
    // One WriteFile: 0 or the error, with the bytes written.
    std::function<std::uint32_t(const TransferHandle&, std::span<const std::uint8_t>, std::uint32_t& written)> write;
    std::function<bool(const TransferHandle&)> flush;
    std::function<bool(const TransferHandle&, std::int64_t& size)> fileSize;
    // One ReadFile: 0 or the error.
    std::function<std::uint32_t(const TransferHandle&, std::uint8_t*, std::uint32_t, std::uint32_t& read)> read;
    // SetFilePointerEx with FILE_BEGIN, FILE_CURRENT or FILE_END (0, 1, 2).
    std::function<bool(const TransferHandle&, std::int64_t move, std::uint32_t origin, std::uint64_t& position)> seek;
    // SetFileInformationByHandle(FileDispositionInfo, DeleteFile = TRUE): the entry goes when
    // the handle closes (a directory only when empty by then).
    std::function<bool(const TransferHandle&)> setDeleteDisposition;
    std::function<bool(const std::u16string& path)> removeDirectory;
    std::function<bool(const std::u16string& path)> deleteFile;
    // MoveFileExW with MOVEFILE_WRITE_THROUGH, never replacing: the file takes the new name in one
    // step, or nothing changes (false, also when something already has that name).
    std::function<bool(const std::u16string& from, const std::u16string& to)> moveNew;
    // GetFileAttributesW (reparse points as themselves).
    std::function<std::optional<std::uint32_t>(const std::u16string& path)> attributes;
    // GetFileAttributesExW: attributes, size and last-write FILETIME.
    std::function<bool(const std::u16string& path, std::uint32_t& attributes, std::uint64_t& size,
                       std::uint64_t& lastWriteTime)>
        attributesEx;
    std::function<bool(const std::u16string& path, std::uint32_t attributes)> setAttributes;
    std::function<bool(const TransferHandle&, std::uint64_t lastWriteTime)> setWriteTime;
    // GetDiskFreeSpaceExW: the bytes free to the caller; no value when the call fails.
    std::function<std::optional<std::uint64_t>(const std::u16string& folder)> freeSpace;
    // GetVolumeInformationByHandleW reports FILE_NAMED_STREAMS.
    std::function<bool(const TransferHandle&)> namedStreams;
    // Creates path:Zone.Identifier (CREATE_NEW, no sharing) and writes the text in one write.
    std::function<bool(const std::u16string& path, std::span<const std::uint8_t> text)> writeZoneIdentifier;
    // GetSecurityInfo: the owner is the session user, LocalSystem or Administrators, and a DACL exists.
    std::function<bool(const TransferHandle&)> ownerTrusted;
    // The storage root's own protection: the owner check, then the protected private DACL
    // applied and read back (owner, protected bit, only allowed entries for the three).
    std::function<DirectorySecurity(const TransferHandle&)> securePrivateDirectory;
    // FindFirstFileExW over the folder's children (not "." and ".."), at most `limit` of them:
    // 0, or the error. `more` is set when the folder held more than `limit`.
    std::function<std::uint32_t(const std::u16string& folder, std::size_t limit,
                                std::vector<TransferDirectoryEntry>& entries, bool& more)>
        listFolder;
    // GetSystemTimeAsFileTime.
    std::function<std::uint64_t()> systemTime;
    // A drive letter, colon and separator, or another root name (Windows); a leading '/' (Linux).
    std::function<bool(std::u16string_view path)> isAbsolute;
    // The root name with its separators ("C:\", "\\server\share\", "/").
    std::function<std::u16string(std::u16string_view path)> rootPrefix;
    char16_t separator = u'\\';
};

TransferFileAccess windowsTransferFileAccess();
TransferFileAccess linuxTransferFileAccess();
TransferFileAccess platformTransferFileAccess();
const TransferFileAccess& sharedTransferFileAccess();

// Path helpers over the table's separator; '/' and '\' both end a component.
std::u16string joinPath(const TransferFileAccess& files, std::u16string_view folder, std::u16string_view name);
// The relative "\" path of a tree entry under a folder, in the platform's separators.
std::u16string joinRelative(const TransferFileAccess& files, std::u16string_view folder, std::u16string_view relative);
// The text before the last separator (empty when there is none); trailing separators do not count.
std::u16string parentPath(std::u16string_view path);
// Paths compared as the platform names them: without regard to ASCII case on Windows, the
// separators '/' and '\' alike, trailing separators ignored.
bool samePath(const TransferFileAccess& files, std::u16string_view a, std::u16string_view b);

}  // namespace host::clipboard

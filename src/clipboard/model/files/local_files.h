// The file-system calls behind reading local clipboard content, as one platform access table.
// The members mirror the Windows calls (CreateFileW without following reparse points,
// FileAttributeTagInfo, GetFileType, GetFileSizeEx, GetFileInformationByHandle, ReadFile,
// OpenFileById, GetFileAttributes(Ex)W, FindFirstFileExW) so that the rules around them are
// portable. Windows: those calls on extended-length paths. Linux: POSIX calls on the path
// (a symbolic link is a reparse point; the file identity is device, inode, size and
// modification time; there is no open by file id, so a moved file counts as changed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace host::clipboard {

// The Windows attribute bits the clipboard reads.
inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
// Read-only, hidden, system, archive: what a tree entry keeps.
inline constexpr std::uint32_t kKeptAttributes = 0x27;

// Windows error codes the rules branch on.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorLockViolation = 33;

// Tells one local file apart from every other one (GetFileInformationByHandle).
struct FileIdentity {
    std::uint32_t volumeSerial = 0;
    std::uint32_t fileIndexHigh = 0;
    std::uint32_t fileIndexLow = 0;
    std::uint64_t size = 0;
    std::uint64_t lastWriteTime = 0;  // FILETIME
    bool isDirectory = false;
};
// The first five fields.
bool sameFile(const FileIdentity& a, const FileIdentity& b);

// An open handle; closed when the last copy goes.
using LocalFileHandle = std::shared_ptr<void>;

struct LocalAttributeData {
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
};

struct LocalDirectoryEntry {
    std::u16string name;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
};

enum class LocalOpen {
    readData,        // GENERIC_READ, sequential scan, reparse points opened as themselves
    readAttributes,  // FILE_READ_ATTRIBUTES, backup semantics (directories too), reparse points as themselves
};

struct LocalFileAccess {
    // CreateFileW(extended-length path, ..., OPEN_EXISTING), share read|write|delete. Null with
    // `error` on failure.
    std::function<LocalFileHandle(const std::u16string& path, LocalOpen mode, std::uint32_t& error)> open;
    // FileAttributeTagInfo: the attributes; false on failure.
    std::function<bool(const LocalFileHandle&, std::uint32_t& attributes)> attributeTag;
    // GetFileType == FILE_TYPE_DISK.
    std::function<bool(const LocalFileHandle&)> isDiskFile;
    // GetFileSizeEx.
    std::function<bool(const LocalFileHandle&, std::int64_t& size)> fileSize;
    // GetFileInformationByHandle.
    std::function<bool(const LocalFileHandle&, FileIdentity& identity)> identity;
    // SetFilePointerEx(FILE_BEGIN).
    std::function<bool(const LocalFileHandle&, std::uint64_t offset)> seek;
    // One ReadFile: 0 or the error, with the bytes read.
    std::function<std::uint32_t(const LocalFileHandle&, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read)>
        read;
    // OpenFileById on the path's volume (GENERIC_READ, share read|write|delete, reparse points as
    // themselves); null when there is none, such as on a network share.
    std::function<LocalFileHandle(const std::u16string& path, const FileIdentity& identity)> openById;
    // GetFileAttributesExW: attributes and size.
    std::function<bool(const std::u16string& path, LocalAttributeData& data)> attributesEx;
    // GetFileAttributesW, links followed when `followLinks` (the Windows call follows a link for
    // the directory bit of its target only through the final path, which is what is asked).
    std::function<std::optional<std::uint32_t>(const std::u16string& path, bool followLinks)> attributes;
    // FindFirstFileExW over the folder's children (not "." and ".."): calls `child` for each
    // until it returns false; returns 0, ERROR_FILE_NOT_FOUND for an empty folder, or the error.
    std::function<std::uint32_t(const std::u16string& folder,
                                const std::function<bool(const LocalDirectoryEntry&)>& child)>
        listFolder;
    // A drive letter, colon and separator, or another root name (Windows); a leading '/' (Linux).
    std::function<bool(std::u16string_view path)> isAbsolute;
    // The separator that joins a folder's path and a child's name.
    char16_t separator = u'\\';
};

LocalFileAccess windowsLocalFileAccess();
LocalFileAccess linuxLocalFileAccess();
LocalFileAccess platformLocalFileAccess();
const LocalFileAccess& sharedLocalFileAccess();

// The Windows rule: a letter, a colon and '\' or '/', or a root name (two separators, or a
// device or extended-length prefix).
bool isWindowsAbsolutePath(std::u16string_view path);
// The final component: the text after the last '\' or '/'.
std::u16string finalPathComponent(std::u16string_view path);

}  // namespace host::clipboard

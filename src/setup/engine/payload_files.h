// The setup program's file-system steps for the install script's requests: every object is
// opened without following links, judged by the handle, and deleted or renamed only through
// that handle. The binding (win32/: CreateFileW and file information by handle; linux/: O_PATH
// descriptors and /proc/self/fd) gives the handles; the checks built on them are here.
// Failing checks throw payload::Failure with the reason code that goes on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/crypto/payload_digest.h"
#include "foundation/files/data_dir.h"

namespace host::setup {

// Volume serial number and the 16-byte file id.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    bool operator==(const FileIdentity&) const = default;
};

struct AttributeTag {
    bool directory = false;
    bool reparsePoint = false;
};

class PayloadHandle {
public:
    virtual ~PayloadHandle() = default;
    virtual std::optional<FileIdentity> identity() = 0;
    virtual std::optional<AttributeTag> attributeTag() = 0;
    // GetFinalPathNameByHandleW (the "\\?\" form on Windows).
    virtual std::optional<std::filesystem::path> finalPath() = 0;
    virtual std::optional<std::uint64_t> size() = 0;
    // Last-write time as a FILETIME.
    virtual std::optional<std::uint64_t> lastWriteTime() = 0;
    virtual bool setLastWriteTime(std::uint64_t filetime) = 0;
    // Bytes read, 0 at the end; nothing on failure.
    virtual std::optional<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // All of the bytes, or false.
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
    virtual bool rewind() = 0;
    virtual bool flush() = 0;
    // Moves the object to `target` (an existing object there is never replaced).
    virtual bool renameTo(const std::filesystem::path& target) = 0;
    // Marks the object deleted (POSIX semantics where the system has them).
    virtual bool deleteSelf() = 0;
    // Owner and access list; nothing when they cannot be read.
    virtual std::optional<SecurityFacts> security() = 0;
};

// What an open is for; each maps to one set of access, sharing and flags in the binding, all
// with reparse points opened as themselves.
enum class OpenPurpose {
    DirectoryList,         // FILE_LIST_DIRECTORY
    DirectoryReadControl,  // READ_CONTROL (+ FILE_LIST_DIRECTORY with the next)
    DirectoryListAndReadControl,
    DirectoryDelete,       // DELETE
    DirectoryPlain,        // SYNCHRONIZE and FILE_READ_ATTRIBUTES only
    SourceRead,            // GENERIC_READ, share read only, sequential
    CreateNewExclusive,    // GENERIC_READ|GENERIC_WRITE|DELETE, no sharing, CREATE_NEW
    CreateNewWrite,        // GENERIC_WRITE|DELETE, no sharing, CREATE_NEW
    ProbeTarget,           // GENERIC_READ|DELETE, share read and delete
    ForDelete,             // DELETE|SYNCHRONIZE|FILE_READ_ATTRIBUTES, share all
    Attributes,            // FILE_READ_ATTRIBUTES, share all
    ReadShared,            // GENERIC_READ, share read
};

enum class OpenError { None, NotFound, PathNotFound, SharingViolation, Other };

struct Opened {
    std::unique_ptr<PayloadHandle> handle;
    OpenError error = OpenError::Other;
};

// GetFileAttributesW: the object itself, links not followed.
struct PathAttributes {
    OpenError error = OpenError::None;  // None when the attributes were read
    bool directory = false;
    bool reparsePoint = false;
};

struct PayloadFileAccess {
    std::function<Opened(const std::filesystem::path&, OpenPurpose)> open;
    std::function<PathAttributes(const std::filesystem::path&)> attributes;
    // CreateDirectoryW with the default security (the parent's inherited access list).
    std::function<bool(const std::filesystem::path&)> createDirectory;
    // GetLongPathNameW with "\\?\" in front (on Linux the resolved path).
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> longPath;
    // FindFirstFileExW over folder\*: true when it finds nothing but "." and ".."; nothing when
    // the search cannot start.
    std::function<std::optional<bool>(const std::filesystem::path&)> folderIsEmpty;
    // The plain absolute drive path test (GetFullPathNameW gives back the same text).
    std::function<bool(const std::filesystem::path&)> isCanonicalDrivePath;
    // MoveFileExW with replace-existing and write-through.
    std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)> moveReplacing;
    std::function<bool(const std::filesystem::path&)> deleteFileByName;
};

PayloadFileAccess platformPayloadFileAccess();

// The text with letters upper-cased one unit at a time, as CompareStringOrdinal compares when
// it ignores case (ASCII letters only on Linux).
std::u16string ordinalUpperCase(std::u16string_view text);
// Ordinal comparison ignoring case.
bool pathTextEqualIgnoringCase(const std::filesystem::path& a, const std::filesystem::path& b);
// The text before the last separator, at least the root ("C:\" or "/").
std::filesystem::path parentPathText(const std::filesystem::path& path);
// Path + "\" + a normalised relative path ("\" separators).
std::filesystem::path joinRelative(const std::filesystem::path& folder, std::u16string_view relative);
// The path with `suffix` appended to its last component.
std::filesystem::path withSuffix(const std::filesystem::path& path, std::u16string_view suffix);

// Checks: each throws payload::Failure with its code.
std::unique_ptr<PayloadHandle> openExistingDirectory(const PayloadFileAccess& access, const std::filesystem::path& path,
                                                     OpenPurpose purpose);
std::filesystem::path finalPathOf(PayloadHandle& handle);
std::filesystem::path longPathOf(const PayloadFileAccess& access, const std::filesystem::path& path);
void requireRealDirectoryChain(const PayloadFileAccess& access, const std::filesystem::path& path,
                               const std::filesystem::path& stopFolder);
void requireProtectedDirectory(PayloadHandle& handle);
AttributeTag attributeTagOf(PayloadHandle& handle);
FileIdentity fileIdentityOf(PayloadHandle& handle);
bool deleteByHandle(PayloadHandle& handle);
// False without a rename, or when the moved object cannot be flushed after it; throws
// "payload_link_refused" when the moved object's final path is not the target.
bool renameByHandle(PayloadHandle& handle, const std::filesystem::path& target);
// A missing path counts as done; an object of another identity is left and is a failure.
bool deleteIfSameFile(const PayloadFileAccess& access, const std::filesystem::path& path, const FileIdentity& identity);
// 12 lower-case hexadecimal digits of 6 random bytes.
std::u16string randomHexTag(const CryptoAccess& crypto);
// payload::sha256OfFile over the handle.
std::array<std::uint8_t, 32> sha256OfHandle(PayloadHandle& handle, std::uint64_t length);
// A regular file (not a directory, not a reparse point).
bool isRegularFile(const PayloadFileAccess& access, const std::filesystem::path& path);

}  // namespace host::setup

// Reading and replacing small state files without following a link or writing through a
// swapped folder, and the two plain atomic writers of machine state (settings.json and the
// host update record). A failed replacement leaves either the old file or the complete new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr std::size_t kProtectedSmallFileMaxBytes = 8192;

// An open file or directory of the platform (a HANDLE or a descriptor); closed by its close
// function when the holder ends. Movable, not copyable.
class NativeFile {
public:
    using CloseFunction = void (*)(std::intptr_t);
    NativeFile() = default;
    NativeFile(std::intptr_t value, CloseFunction close) : value_(value), close_(close) {}
    NativeFile(NativeFile&& other) noexcept;
    NativeFile& operator=(NativeFile&& other) noexcept;
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;
    ~NativeFile();

    std::intptr_t value() const { return value_; }
    explicit operator bool() const { return close_ != nullptr; }
    void reset();

private:
    std::intptr_t value_ = 0;
    CloseFunction close_ = nullptr;
};

enum class OpenOutcome { Opened, Missing, Refused };

struct OpenAnswer {
    OpenOutcome outcome = OpenOutcome::Refused;
    NativeFile file;
};

struct FileFacts {
    bool directory = false;
    bool reparsePoint = false;  // a symbolic link, junction or other reparse point
    bool plainFile = false;     // neither a directory, a reparse point nor a device or pipe
    // Owned by someone other than the running user, SYSTEM or Administrators.
    bool foreignOwner = false;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
};

// How a file is opened; no kind follows a link at the last element.
enum class FileOpenKind {
    ReadSmall,       // read data and attributes, share read, must exist
    ReadShared,      // read, share read and write (a writer may append meanwhile), must exist
    DeleteExisting,  // delete and attributes, share read, must exist
    StaleTemp,       // delete and attributes, full sharing, must exist
    CreateNew,       // write, delete and attributes, no sharing, fails when it exists
    CreateAlways,    // write, no sharing, created or truncated
    AppendLog,       // attributes, read and append data, share read, created when missing
};

// The operating system calls behind the protected files. `directory` arguments are the held
// folder of the file (or null for a whole-path open); `path` is always the full path.
struct ProtectedFileAccess {
    // Opens one folder of a chain below `parent` (null: the first folder below the root),
    // creating it with default security first when `create` is set. Missing: not there
    // (without `create`); Refused: anything else, a link included.
    std::function<OpenAnswer(const NativeFile* parent, const std::filesystem::path& path,
                             bool create)>
        openDirectory;
    std::function<OpenAnswer(const NativeFile* directory, const std::filesystem::path& path,
                             FileOpenKind kind)>
        openFile;
    std::function<std::optional<FileFacts>(const NativeFile&)> fileFacts;
    // Facts of a path without following a link at its end; no value when it does not exist.
    // Other failures throw std::filesystem::filesystem_error.
    std::function<std::optional<FileFacts>(const std::filesystem::path&)> pathFacts;
    // The path the system reports for the open file; empty on failure.
    std::function<std::filesystem::path(const NativeFile&)> finalPath;
    // Whether two final paths name the same file (Windows: ordinal, case ignored).
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> samePath;
    // Reads at most `size` bytes into `out`; false on a read error.
    std::function<bool(const NativeFile&, std::size_t size, std::string& out)> read;
    // The byte at `offset`; false when it cannot be read.
    std::function<bool(const NativeFile&, std::uint64_t offset, char& out)> readByteAt;
    // True only when every byte was written.
    std::function<bool(const NativeFile&, std::string_view bytes)> write;
    std::function<bool(const NativeFile&)> flush;
    // Renames the open file `from` to `to` in the same held folder, replacing `to`.
    std::function<bool(const NativeFile& file, const NativeFile& directory,
                       const std::filesystem::path& from, const std::filesystem::path& to)>
        renameOpenFile;
    // Deletes the open file, known by `path` (inside `directory` when given).
    std::function<bool(const NativeFile& file, const NativeFile* directory,
                       const std::filesystem::path& path)>
        deleteOpenFile;
    // Replaces `to` with `from`, written through to the disk before it answers. 0 on success,
    // otherwise the system's error code.
    std::function<std::uint32_t(const std::filesystem::path& from, const std::filesystem::path& to)>
        moveReplace;
    std::function<bool(const std::filesystem::path&)> removeFile;
};

ProtectedFileAccess platformProtectedFileAccess();

// The open folders of a file's parent path below the root, from the root down, held without
// delete sharing while the chain lives, and the final path of the last one.
struct DirectoryChain {
    std::vector<NativeFile> handles;
    std::filesystem::path finalPath;
};

// 1 ready; 0 a folder of the chain is missing (only without `create`); -1 refused (relative
// path, no file name, file directly below the root, "." or ".." elements, a link or a file in
// the chain, any other failure). Never throws.
int openDirectoryChain(const ProtectedFileAccess& access, const std::filesystem::path& path,
                       DirectoryChain& chain, bool create);
int openDirectoryChain(const std::filesystem::path& path, DirectoryChain& chain, bool create);

// True when the open file is a plain file whose final path is `expected`.
bool handleMatchesPath(const ProtectedFileAccess& access, const NativeFile& file,
                       const std::filesystem::path& expected);

// The whole file (at most 8192 bytes). A missing file or folder reads as empty; a refused
// chain, a link, an extra hard link, a file of another user, an oversized file or a read error
// give no value.
std::optional<std::string> readProtectedSmallFile(const ProtectedFileAccess& access,
                                                  const std::filesystem::path& path);
std::optional<std::string> readProtectedSmallFile(const std::filesystem::path& path);

// Replaces the file with `content` (at most 8192 bytes) through "<path>.new"; empty content
// deletes the file. False on any failure, with the old file left in place.
bool writeProtectedSmallFile(const ProtectedFileAccess& access, const std::filesystem::path& path,
                             std::string_view content);
bool writeProtectedSmallFile(const std::filesystem::path& path, std::string_view content);

// Writes settings.json in the host data directory. Throws "Administrator approval is required
// to change machine settings", "Unsafe host settings file", "Cannot write machine settings" or
// WindowsOperationError "Save machine settings"; the temporary file never outlives a failure.
// Before it writes, it removes what earlier writers left beside the file (removeTempFileLeftovers:
// only temporaries old enough to be leftovers), unless told not to.
void saveMachineSettingsFile(std::string_view text, bool sweepLeftovers = true);
void saveMachineSettingsFile(const ProtectedFileAccess& access, const std::filesystem::path& target,
                             std::string_view text, bool sweepLeftovers = true);

// Writes the host update record text to `recordPath` through "<recordPath>.new". False on any
// failure; never throws.
bool saveUpdateRecordFile(const std::filesystem::path& recordPath, std::string_view text);
bool saveUpdateRecordFile(const ProtectedFileAccess& access, const std::filesystem::path& recordPath,
                          std::string_view text);

}  // namespace host

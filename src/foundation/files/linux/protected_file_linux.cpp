// Protected files on Linux: every open is relative to a held folder descriptor and refuses a
// symbolic link at its last element (the Linux form of a reparse point). Descriptors cannot
// stop a folder from being renamed, so the final path is read back from /proc and compared.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "foundation/files/linux/protected_file_linux.h"

namespace host {

namespace {

namespace fs = std::filesystem;

void closeDescriptor(std::intptr_t fd) { ::close(static_cast<int>(fd)); }

int fdOf(const NativeFile& file) { return static_cast<int>(file.value()); }

OpenAnswer opened(int fd) {
    OpenAnswer answer;
    if (fd >= 0) {
        answer.outcome = OpenOutcome::Opened;
        answer.file = NativeFile(fd, closeDescriptor);
    } else {
        answer.outcome = (errno == ENOENT) ? OpenOutcome::Missing : OpenOutcome::Refused;
    }
    return answer;
}

FileFacts factsOf(const struct stat& st) {
    FileFacts facts;
    facts.directory = S_ISDIR(st.st_mode);
    facts.reparsePoint = S_ISLNK(st.st_mode);
    facts.plainFile = S_ISREG(st.st_mode);
    facts.links = st.st_nlink;
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.foreignOwner = st.st_uid != 0 && st.st_uid != ::geteuid();
    return facts;
}

// A new file takes the protection of its folder, the way a Windows file inherits its folder's
// access list: the folder's bits without execute.
void inheritFolderMode(int fd, int directoryFd) {
    struct stat folder {};
    if (::fstat(directoryFd, &folder) == 0) ::fchmod(fd, folder.st_mode & 0666);
}

OpenAnswer openDirectory(const NativeFile* parent, const fs::path& path, bool create) {
    const int at = parent ? fdOf(*parent) : AT_FDCWD;
    const fs::path name = parent ? path.filename() : path;
    if (create && ::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return OpenAnswer{};
    }
    return opened(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

OpenAnswer openFile(const NativeFile* directory, const fs::path& path, FileOpenKind kind) {
    const int at = directory ? fdOf(*directory) : AT_FDCWD;
    const fs::path name = directory ? path.filename() : path;
    // O_NONBLOCK keeps a planted FIFO from hanging the open; it is refused later as not plain.
    constexpr int common = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (kind) {
        case FileOpenKind::ReadSmall:
        case FileOpenKind::ReadShared:
            return opened(::openat(at, name.c_str(), O_RDONLY | common));
        case FileOpenKind::DeleteExisting:
        case FileOpenKind::StaleTemp:
            // O_PATH with O_NOFOLLOW opens a link itself, so it can be judged and removed.
            return opened(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        case FileOpenKind::CreateNew: {
            OpenAnswer answer =
                opened(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | common, 0600));
            if (answer.outcome == OpenOutcome::Opened && directory) {
                inheritFolderMode(fdOf(answer.file), at);
            }
            if (answer.outcome == OpenOutcome::Missing) answer.outcome = OpenOutcome::Refused;
            return answer;
        }
        case FileOpenKind::CreateAlways:
        case FileOpenKind::AppendLog: {
            const int extra = kind == FileOpenKind::AppendLog ? O_RDWR | O_APPEND : O_WRONLY | O_TRUNC;
            int fd = ::openat(at, name.c_str(), O_CREAT | O_EXCL | extra | common, 0600);
            if (fd >= 0) {
                const fs::path folder = directory ? fs::path() : path.parent_path();
                const int folderFd =
                    directory ? at : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (folderFd >= 0) {
                    inheritFolderMode(fd, folderFd);
                    if (!directory) ::close(folderFd);
                }
            } else if (errno == EEXIST) {
                fd = ::openat(at, name.c_str(), extra | common);
            }
            OpenAnswer answer = opened(fd);
            if (answer.outcome == OpenOutcome::Missing) answer.outcome = OpenOutcome::Refused;
            return answer;
        }
    }
    return OpenAnswer{};
}

std::optional<FileFacts> fileFacts(const NativeFile& file) {
    struct stat st {};
    if (::fstat(fdOf(file), &st) != 0) return std::nullopt;
    return factsOf(st);
}

std::optional<FileFacts> pathFacts(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw fs::filesystem_error("Cannot read file facts", path,
                                   std::error_code(errno, std::generic_category()));
    }
    return factsOf(st);
}

fs::path finalPath(const NativeFile& file) {
    const std::string link = "/proc/self/fd/" + std::to_string(fdOf(file));
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    return fs::path(std::string(buffer, static_cast<std::size_t>(length)));
}

bool samePath(const fs::path& a, const fs::path& b) { return a == b; }

bool readBytes(const NativeFile& file, std::size_t size, std::string& out) {
    out.assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fdOf(file), out.data() + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return true;
}

bool readByteAt(const NativeFile& file, std::uint64_t offset, char& out) {
    return ::pread(fdOf(file), &out, 1, static_cast<off_t>(offset)) == 1;
}

bool writeBytes(const NativeFile& file, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fdOf(file), bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool flush(const NativeFile& file) { return ::fsync(fdOf(file)) == 0; }

// True when `name` in the folder is still the very file that is open.
bool nameIsFile(int at, const fs::path& name, int fd) {
    struct stat byName {};
    struct stat byHandle {};
    return ::fstatat(at, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &byHandle) == 0 && byName.st_dev == byHandle.st_dev &&
           byName.st_ino == byHandle.st_ino;
}

// A folder that fails its flush after the rename holds the file under its new name all the
// same: a failure here would have the writer remove it, and with it the only copy.
bool renameOpenFile(const LinuxMoveCalls& calls, const NativeFile& file, const NativeFile& directory,
                    const fs::path& from, const fs::path& to) {
    const int at = fdOf(directory);
    if (!nameIsFile(at, from.filename(), fdOf(file))) return false;
    if (::renameat(at, from.filename().c_str(), at, to.filename().c_str()) != 0) return false;
    (void)calls.fsync(at);
    return true;
}

bool deleteOpenFile(const NativeFile& file, const NativeFile* directory, const fs::path& path) {
    const int at = directory ? fdOf(*directory) : AT_FDCWD;
    const fs::path name = directory ? path.filename() : path;
    if (!nameIsFile(at, name, fdOf(file))) return false;
    return ::unlinkat(at, name.c_str(), 0) == 0;
}

// 0 once the file is under its new name, also when its folder then fails its flush.
std::uint32_t moveReplace(const LinuxMoveCalls& calls, const fs::path& from, const fs::path& to) {
    return static_cast<std::uint32_t>(linuxDurableRename(from, to, 0, calls).renameError);
}

bool removeFile(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace

ProtectedFileAccess linuxProtectedFileAccess() { return linuxProtectedFileAccess(linuxMoveCalls()); }

ProtectedFileAccess linuxProtectedFileAccess(const LinuxMoveCalls& calls) {
    ProtectedFileAccess access;
    access.openDirectory = openDirectory;
    access.openFile = openFile;
    access.fileFacts = fileFacts;
    access.pathFacts = pathFacts;
    access.finalPath = finalPath;
    access.samePath = samePath;
    access.read = readBytes;
    access.readByteAt = readByteAt;
    access.write = writeBytes;
    access.flush = flush;
    access.renameOpenFile = [calls](const NativeFile& file, const NativeFile& directory, const fs::path& from,
                                    const fs::path& to) { return renameOpenFile(calls, file, directory, from, to); };
    access.deleteOpenFile = deleteOpenFile;
    access.moveReplace = [calls](const fs::path& from, const fs::path& to) { return moveReplace(calls, from, to); };
    access.removeFile = removeFile;
    return access;
}

ProtectedFileAccess platformProtectedFileAccess() { return linuxProtectedFileAccess(); }

}  // namespace host

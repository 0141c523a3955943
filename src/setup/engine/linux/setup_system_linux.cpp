// The setup engine's file and process queries on the simulated machine: lstat for what a path
// is, /proc for the parent's image, 0700 folders for protected ones, and files written through
// a descriptor of their folder opened without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/text.h"
#include "setup/engine/service_update.h"
#include "setup/engine/setup_entry.h"
#include "foundation/platform/linux/process_facts.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

SetupPathKind kindOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return SetupPathKind::Missing;
    if (S_ISLNK(status.st_mode)) return SetupPathKind::Link;
    if (S_ISDIR(status.st_mode)) return SetupPathKind::Directory;
    if (S_ISREG(status.st_mode)) return SetupPathKind::File;
    return SetupPathKind::Other;
}

std::optional<std::string> readSmallFile(const fs::path& path, std::size_t maxBytes) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > maxBytes)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return text;
}

std::optional<fs::path> parentImagePath() {
    const pid_t parent = ::getppid();
    if (parent <= 1) return std::nullopt;
    std::error_code error;
    fs::path image = linuxProcessImage(std::to_string(parent), error);
    if (error) return std::nullopt;
    return image;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

int openFolder(const fs::path& folder) { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

bool writeResultFile(const fs::path& folder, std::string_view text) {
    const Descriptor directory(openFolder(folder));
    if (directory.get() < 0) return false;
    bool written;
    {
        const Descriptor file(::openat(directory.get(), "result.json.new",
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.get() < 0) return false;
        written = writeAll(file.get(), text) && ::fsync(file.get()) == 0;
    }
    if (!written) {
        ::unlinkat(directory.get(), "result.json.new", 0);
        return false;
    }
    if (::renameat(directory.get(), "result.json.new", directory.get(), "result.json") != 0) return false;
    ::fsync(directory.get());
    return true;
}

bool createDiagnosticFile(const fs::path& folder, std::string_view text) {
    const Descriptor directory(openFolder(folder));
    if (directory.get() < 0) return false;
    const Descriptor file(::openat(directory.get(), "failure-diagnostic.json",
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return false;
    return writeAll(file.get(), text) && ::fsync(file.get()) == 0;
}

}  // namespace

SetupSystemAccess platformSetupSystemAccess() {
    SetupSystemAccess access;
    access.kindOf = kindOf;
    access.readSmallFile = readSmallFile;
    access.listFolder = folderEntryNames;
    access.parentImagePath = parentImagePath;
    access.isProtectedDirectory = [](const fs::path& path) { return isProtectedDirectoryPath(path); };
    access.writeResultFile = writeResultFile;
    access.createDiagnosticFile = createDiagnosticFile;
    access.environmentVariable = [](std::string_view name) -> std::optional<std::u16string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return tryToWide(value);
    };
    return access;
}

void showAdministratorMessage() {
    std::fputs("ZorvaneHostSetup: this program must run as an administrator\n", stderr);
}

std::filesystem::path scriptInterpreterPath() { return linuxMachineFile("install-script-interpreter"); }

std::filesystem::path runningProgramFolder() {
    std::error_code error;
    return linuxProcessImage("self", error).parent_path();
}

}  // namespace host::setup

// The driver package on the simulated machine. Windows paths arrive with "\" separators and are
// used with "/". The share-read lock has no Linux counterpart: the handles pin the folder and
// the files (O_NOFOLLOW), but another process may still write to them. Signatures and catalogs
// follow the simulated machine's verdict table, machine/trust.json ({"signers": {"<sha256 of a
// file>": "<signer>"}}), and a catalog is JSON ({"members": ["<SHA256 of a member, upper-case>"]}).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <filesystem>

#include "display-helper/helper_package.h"
#include "foundation/platform/linux/machine_file.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "foundation/platform/linux/process_facts.h"

namespace display_helper {
namespace {

std::string posixPath(std::u16string_view path) {
    std::string text = host::toUtf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::optional<std::string> fileBytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    std::array<char, 65536> block{};
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(block.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

PackageSystem platformPackageSystem() {
    PackageSystem system;
    system.moduleDirectory = [] {
        std::error_code error;
        const std::filesystem::path exe = host::linuxProcessImage("self", error);
        const auto wide = host::tryToWide(exe.parent_path().native());
        if (error || !wide || wide->empty()) throw std::runtime_error("module_path_unavailable");
        return *wide;
    };
    system.attributes = [](std::u16string_view path) {
        struct stat st {};
        if (::lstat(posixPath(path).c_str(), &st) != 0) return PathAttributes{};
        return PathAttributes{true, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode)};
    };
    system.openShareRead = [](std::u16string_view path, bool folder) -> OpenHandle {
        const int fd = ::open(posixPath(path).c_str(),
                              (folder ? O_PATH | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return OpenHandle(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1),
                          [](void* handle) { ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(handle) - 1)); });
    };
    system.readFile = [](std::u16string_view path, const std::function<void(std::span<const std::uint8_t>)>& block) {
        const int fd = ::open(posixPath(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                ::close(fd);
                throw std::runtime_error("driver_hash_failed");
            }
            if (n == 0) break;
            block(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        }
        ::close(fd);
        return true;
    };
    system.authenticodeTrusted = [](std::u16string_view path) {
        try {
            const std::optional<std::string> bytes = fileBytes(posixPath(path));
            if (!bytes) return false;
            const host::Json trust = host::readMachineJson("trust.json");
            return host::jsonMember(&host::jsonMember(&trust, "signers"), host::sha256Hex(*bytes)).isString();
        } catch (const std::exception&) {
            return false;
        }
    };
    system.catalogCoversFile = [](std::u16string_view catalog, std::u16string_view member) {
        try {
            const std::optional<std::string> catalogBytes = fileBytes(posixPath(catalog));
            const std::optional<std::string> memberBytes = fileBytes(posixPath(member));
            if (!catalogBytes || !memberBytes) return false;
            const host::Json parsed = host::parseControlJson(*catalogBytes);
            const host::Json& members = host::jsonMember(&parsed, "members");
            if (!members.isArray()) return false;
            std::string tag = host::sha256Hex(*memberBytes);
            std::transform(tag.begin(), tag.end(), tag.begin(), [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
            for (const host::Json& entry : std::get<host::JsonArray>(members)) {
                if (entry.isString() && std::get<std::string>(entry) == tag) return true;
            }
            return false;
        } catch (const std::exception&) {
            return false;
        }
    };
    system.security = [](std::u16string_view path) {
        return host::platformDataDirectoryAccess().readSecurity(std::filesystem::path(posixPath(path)));
    };
    // O_PATH stands in for a handle without delete sharing: it keeps the folder's identity, not
    // its name, so the simulated machine pins less than Windows does.
    system.pinFolder = [](std::u16string_view path) -> OpenHandle {
        const int fd = ::open(posixPath(path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return OpenHandle(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1),
                          [](void* handle) { ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(handle) - 1)); });
    };
    system.readWholeFile = [](std::u16string_view path, std::size_t maxBytes) {
        WholeFile file;
        const int fd = ::open(posixPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            file.outcome = errno == ELOOP ? WholeFile::Outcome::untrusted : WholeFile::Outcome::unavailable;
            return file;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
            static_cast<std::uint64_t>(st.st_size) > maxBytes) {
            ::close(fd);
            file.outcome = WholeFile::Outcome::untrusted;
            return file;
        }
        file.bytes.resize(static_cast<std::size_t>(st.st_size));
        const ssize_t n = ::read(fd, file.bytes.data(), file.bytes.size());
        ::close(fd);
        file.outcome = n == st.st_size ? WholeFile::Outcome::read : WholeFile::Outcome::readFailed;
        if (file.outcome != WholeFile::Outcome::read) file.bytes.clear();
        return file;
    };
    // Owner-only modes stand in for the SYSTEM and Administrators access list.
    system.writePrivateFile = [](std::u16string_view path, std::string_view bytes, bool readable) {
        const std::string target = posixPath(path);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, readable ? 0644 : 0600);
        if (fd < 0) throw std::runtime_error("viewport_private_file_create_failed");
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            ::unlink(target.c_str());
            throw std::runtime_error("viewport_private_file_write_failed");
        }
    };
    system.presence = [](std::u16string_view path) {
        struct stat st {};
        if (::lstat(posixPath(path).c_str(), &st) == 0) return PackageSystem::Presence::present;
        return errno == ENOENT || errno == ENOTDIR ? PackageSystem::Presence::missing : PackageSystem::Presence::unknown;
    };
    // A hard link fails on an existing name, as MoveFileExW without MOVEFILE_REPLACE_EXISTING does;
    // the folder is flushed after it, as the write-through move is.
    system.moveFile = [](std::u16string_view from, std::u16string_view to) {
        const std::string source = posixPath(from), target = posixPath(to);
        if (::link(source.c_str(), target.c_str()) != 0) return false;
        ::unlink(source.c_str());
        const int folder = ::open(std::filesystem::path(target).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
        return true;
    };
    system.replaceFile = [](std::u16string_view target, std::u16string_view replacement) {
        struct stat st {};
        const std::string to = posixPath(target);
        return ::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::rename(posixPath(replacement).c_str(), to.c_str()) == 0;
    };
    system.deleteFile = [](std::u16string_view path) { return ::unlink(posixPath(path).c_str()) == 0; };
    system.folderNames = [](std::u16string_view folder) -> std::optional<std::vector<std::u16string>> {
        DIR* listing = ::opendir(posixPath(folder).c_str());
        if (listing == nullptr) return std::nullopt;
        std::vector<std::u16string> names;
        errno = 0;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            // A name that is no UTF-8 is nobody's leftover of ours.
            if (const std::optional<std::u16string> wide = host::tryToWide(name)) names.push_back(*wide);
        }
        const bool complete = errno == 0;
        ::closedir(listing);
        if (!complete) return std::nullopt;
        return names;
    };
    system.processId = [] { return static_cast<std::uint32_t>(::getpid()); };
    return system;
}

}  // namespace display_helper

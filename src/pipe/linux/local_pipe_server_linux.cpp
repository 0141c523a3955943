// The local pipe of the Linux build: a Unix-domain stream socket stands in for the named pipe,
// owner-only (mode 0600, in an owner-only folder where the shape names one) as the pipe's
// descriptors grant only the service's account; SO_PEERCRED stands in for
// GetNamedPipeClientProcessId and GetNamedPipeServerProcessId. The backlog of one is the pipe's
// single instance: a second client waits until the first exchange ends.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/unix_socket_address.h"
#include "pipe/local_pipe_server.h"
#include "pipe/native_pipe.h"

namespace host {
namespace {

struct LinuxLocalPipeServer {
    int listenFd = -1;
    int stopFd = -1;
    std::filesystem::path path;
    ~LinuxLocalPipeServer() {
        if (listenFd >= 0) ::close(listenFd);
        if (stopFd >= 0) ::close(stopFd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Where the socket of "\\.\pipe\NAME" lives, by the shape.
std::optional<std::filesystem::path> localSocketPath(const LocalPipeShape& shape, const std::u16string& name) {
    static constexpr std::u16string_view prefix = u"\\\\.\\pipe\\";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string leaf;
    for (char16_t c : name.substr(prefix.size())) {
        if (c >= 0x80 || c == u'/' || c == u'\\' || c == 0) return std::nullopt;
        leaf.push_back(static_cast<char>(c));
    }
    if (leaf == "." || leaf == "..") return std::nullopt;
    try {
        std::filesystem::path path =
            shape.linuxFolder.empty() ? linuxRunFile(leaf) : linuxRunFile(shape.linuxFolder) / leaf;
        return path;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool connectLocal(int fd, const std::filesystem::path& path) {
    const std::optional<UnixSocketAddress> address = UnixSocketAddress::of(path);
    return address && ::connect(fd, address->get(), address->size()) == 0;
}

// The socket's folder: the run folder as it is, or the shape's folder made owner-only, where an
// existing one must be a real folder of this account.
bool socketFolder(const LocalPipeShape& shape, const std::filesystem::path& folder) {
    std::error_code ec;
    if (shape.linuxFolder.empty()) {
        std::filesystem::create_directories(folder, ec);
        return true;
    }
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    return ::chmod(folder.c_str(), 0700) == 0;
}

// A server killed without its clean stop leaves its socket behind; those whose process is gone
// are removed so that they do not pile up.
void removeStaleSockets(const std::filesystem::path& folder, const std::string& prefix) {
    if (prefix.empty()) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        struct stat info {};
        if (pid <= 0 || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
    }
}

std::optional<std::uint32_t> peerProcessId(const PipeHandle& pipe) {
    const std::optional<NativePipe> fd = nativePipeOf(pipe);
    if (!fd) return std::nullopt;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(static_cast<int>(*fd), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(credentials.pid);
}

}  // namespace

LocalPipeAccess linuxLocalPipeAccess(const LocalPipeShape& shape) {
    LocalPipeAccess access;
    access.io = platformPipeIoAccess();
    access.createServer = [shape](const std::u16string& name, const std::u16string& sddl) -> LocalPipeAccess::Server {
        const auto path = localSocketPath(shape, name);
        if (!path || sddl.empty() || !socketFolder(shape, path->parent_path())) return nullptr;
        removeStaleSockets(path->parent_path(), shape.staleSocketPrefix);
        // Not blocking: a holder that never accepts fills its queue with the probes of earlier
        // tries, and a blocking probe would then wait on it for as long as it holds the name.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) return nullptr;
        errno = 0;
        const bool owned = connectLocal(probe, *path) || errno == EAGAIN;
        ::close(probe);
        if (owned) return nullptr;  // the first instance of the name belongs to another process
        ::unlink(path->c_str());
        auto server = std::make_shared<LinuxLocalPipeServer>();
        server->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        server->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (server->listenFd < 0 || server->stopFd < 0) return nullptr;
        const std::optional<UnixSocketAddress> address = UnixSocketAddress::of(*path);
        if (!address || ::bind(server->listenFd, address->get(), address->size()) != 0) return nullptr;
        server->path = *path;
        // Nobody can connect before listen(), so the mode is in place first.
        if (::chmod(path->c_str(), 0600) != 0 || ::listen(server->listenFd, 1) != 0) return nullptr;
        return server;
    };
    access.connect = [](const LocalPipeAccess::Server& handle, const std::atomic<bool>& stop,
                        LocalPipeConnect& outcome) -> PipeHandle {
        auto* server = static_cast<LinuxLocalPipeServer*>(handle.get());
        outcome = LocalPipeConnect::failed;
        for (;;) {
            pollfd fds[2] = {{server->listenFd, POLLIN, 0}, {server->stopFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (fds[1].revents != 0 || stop.load()) {
                outcome = LocalPipeConnect::stopped;
                return nullptr;
            }
            if (ready < 0) {
                outcome = LocalPipeConnect::waitFailed;
                return nullptr;
            }
            if ((fds[0].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(server->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return nullptr;
            try {
                PipeHandle client = adoptNativePipe(fd);
                outcome = LocalPipeConnect::connected;
                return client;
            } catch (const std::exception&) {
                return nullptr;
            }
        }
    };
    access.signalStop = [](const LocalPipeAccess::Server& handle) {
        const std::uint64_t one = 1;
        (void)!::write(static_cast<LinuxLocalPipeServer*>(handle.get())->stopFd, &one, sizeof one);
    };
    access.disconnect = [](const LocalPipeAccess::Server&, const PipeHandle& client, bool) {
        // Sent bytes stay readable by the peer after the shutdown: the flush of this stand-in.
        platformPipeIoAccess().cancelAndClose(client);
    };
    access.clientProcessId = peerProcessId;
    access.serverProcessId = peerProcessId;
    access.openClient = [shape](const std::u16string& name, std::uint32_t waitMs, LocalPipeOpen& outcome) -> PipeHandle {
        outcome = LocalPipeOpen::busy;
        const auto path = localSocketPath(shape, name);
        if (!path) return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                outcome = LocalPipeOpen::unavailable;
                return nullptr;
            }
            if (connectLocal(fd, *path)) {
                try {
                    outcome = LocalPipeOpen::opened;
                    return adoptNativePipe(fd);
                } catch (const std::exception&) {
                    outcome = LocalPipeOpen::unavailable;
                    return nullptr;
                }
            }
            const int error = errno;
            ::close(fd);
            // A pipe that does not exist fails the wait at once, as WaitNamedPipeW does; a full
            // backlog is a busy pipe, waited for until the time is up.
            if (error == ENOENT || error == ENOTDIR) return nullptr;
            if (error == EACCES || error == EPERM) {
                outcome = LocalPipeOpen::unavailable;
                return nullptr;
            }
            if ((error != EAGAIN && error != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) {
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kLocalPipePollMs));
        }
    };
    access.currentProcessId = [] { return static_cast<std::uint32_t>(::getpid()); };
    return access;
}

LocalPipeAccess platformLocalPipeAccess(const LocalPipeShape& shape) { return linuxLocalPipeAccess(shape); }

}  // namespace host

// The broker-status pipe of the Linux build: a Unix-domain stream socket under the simulated
// machine's run folder stands in for the named pipe (mode 0600: only its owner, the service's
// account, may connect), SO_PEERCRED for GetNamedPipeServerProcessId and /proc for the process
// checks. Creation, start time and the account come from /proc/<pid>/stat and status.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "broker/status/broker_status_pipe.h"
#include "foundation/platform/process_times.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/time/clocks.h"
#include "pipe/native_pipe.h"

namespace host {
namespace {

struct LinuxStatusServer {
    int listenFd = -1;
    int stopFd = -1;
    std::filesystem::path path;
    ~LinuxStatusServer() {
        if (listenFd >= 0) ::close(listenFd);
        if (stopFd >= 0) ::close(stopFd);
        ::unlink(path.c_str());
    }
};

struct LinuxProcess {
    std::uint32_t pid = 0;
};

// "\\.\pipe\NAME" lives at $ROOT/run/NAME.
std::optional<std::filesystem::path> socketPath(const std::u16string& name) {
    static constexpr std::u16string_view prefix = u"\\\\.\\pipe\\";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string leaf;
    for (char16_t c : name.substr(prefix.size())) {
        if (c >= 0x80 || c == u'/' || c == u'\\' || c == 0) return std::nullopt;
        leaf.push_back(static_cast<char>(c));
    }
    try {
        std::filesystem::path path = linuxRunFile(leaf);
        if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
        return path;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

bool connectTo(int fd, const std::filesystem::path& path) {
    sockaddr_un address = addressOf(path);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::optional<std::string> procStat(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields start after the last ")".
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    return line.substr(close + 2);
}

// A service killed without its clean stop leaves its socket behind; the next server start
// removes those whose process is gone, so that they do not pile up.
void removeStaleStatusSockets(const std::filesystem::path& folder) {
    static constexpr std::string_view prefix = "ZorvaneHost.BrokerStatus.";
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

}  // namespace

BrokerStatusPipeAccess linuxBrokerStatusPipeAccess() {
    BrokerStatusPipeAccess access;
    access.io = platformPipeIoAccess();
    access.createServer = [](const std::u16string& name, const std::u16string&) -> BrokerStatusPipeAccess::Server {
        auto path = socketPath(name);
        if (!path) return nullptr;
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        removeStaleStatusSockets(path->parent_path());
        auto server = std::make_shared<LinuxStatusServer>();
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return nullptr;
        const bool owned = connectTo(probe, *path);
        ::close(probe);
        if (owned) return nullptr;  // another process serves this name
        ::unlink(path->c_str());
        server->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        server->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (server->listenFd < 0 || server->stopFd < 0) return nullptr;
        sockaddr_un address = addressOf(*path);
        if (::bind(server->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return nullptr;
        }
        server->path = *path;
        // Owner only, as the descriptor grants only the service's account; nobody can connect
        // before listen(), so the mode is in place first.
        if (::chmod(path->c_str(), 0600) != 0 || ::listen(server->listenFd, 1) != 0) return nullptr;
        return server;
    };
    access.acceptClient = [](const BrokerStatusPipeAccess::Server& handle, const std::atomic<bool>& stop) -> PipeHandle {
        auto* server = static_cast<LinuxStatusServer*>(handle.get());
        while (!stop.load()) {
            pollfd fds[2] = {{server->listenFd, POLLIN, 0}, {server->stopFd, POLLIN, 0}};
            int ready = ::poll(fds, 2, static_cast<int>(kStatusPipePollMs));
            if (ready < 0 && errno != EINTR) return nullptr;
            if (fds[1].revents != 0) return nullptr;
            if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
                int fd = ::accept4(server->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) return nullptr;
                try {
                    return adoptNativePipe(fd);
                } catch (const std::exception&) {
                    return nullptr;
                }
            }
        }
        return nullptr;
    };
    access.signalStop = [](const BrokerStatusPipeAccess::Server& handle) {
        auto* server = static_cast<LinuxStatusServer*>(handle.get());
        const std::uint64_t one = 1;
        (void)!::write(server->stopFd, &one, sizeof one);
    };
    access.disconnect = [](const BrokerStatusPipeAccess::Server&, const PipeHandle& client) {
        platformPipeIoAccess().cancelAndClose(client);
    };
    access.openClient = [](const std::u16string& name, std::uint32_t waitMs) -> PipeHandle {
        auto path = socketPath(name);
        if (!path) return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (true) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return nullptr;
            if (connectTo(fd, *path)) {
                try {
                    return adoptNativePipe(fd);
                } catch (const std::exception&) {
                    return nullptr;
                }
            }
            const int error = errno;
            ::close(fd);
            // A full backlog stands for a busy pipe: wait for it like WaitNamedPipe does.
            if ((error != EAGAIN && error != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) {
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kStatusPipePollMs));
        }
    };
    access.serverProcessId = [](const PipeHandle& pipe) -> std::optional<std::uint32_t> {
        const std::optional<NativePipe> fd = nativePipeOf(pipe);
        if (!fd) return std::nullopt;
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(static_cast<int>(*fd), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(credentials.pid);
    };
    access.openProcess = [](std::uint32_t pid) -> BrokerStatusPipeAccess::Process {
        if (pid == 0 || !procStat(pid)) return nullptr;
        auto process = std::make_shared<LinuxProcess>();
        process->pid = pid;
        return process;
    };
    access.processCreationTime = [](const BrokerStatusPipeAccess::Process& handle) -> std::uint64_t {
        return processCreationTime(static_cast<LinuxProcess*>(handle.get())->pid);
    };
    access.processImagePath = [](const BrokerStatusPipeAccess::Process& handle) -> std::u16string {
        std::error_code ec;
        const auto image = std::filesystem::read_symlink(
            "/proc/" + std::to_string(static_cast<LinuxProcess*>(handle.get())->pid) + "/exe", ec);
        return ec ? std::u16string() : image.u16string();
    };
    access.processIsRunning = [](const BrokerStatusPipeAccess::Process& handle) {
        auto fields = procStat(static_cast<LinuxProcess*>(handle.get())->pid);
        return fields && !fields->empty() && (*fields)[0] != 'Z' && (*fields)[0] != 'X';
    };
    access.processRunsAsLocalSystem = [](const BrokerStatusPipeAccess::Process& handle) {
        std::ifstream in("/proc/" + std::to_string(static_cast<LinuxProcess*>(handle.get())->pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Uid:", 0) == 0) {
                std::istringstream fields(line.substr(4));
                unsigned long real = 1, effective = 1;
                fields >> real >> effective;
                return real == 0 && effective == 0;
            }
        }
        return false;
    };
    access.tickMs = [] { return machineTickMilliseconds(); };
    access.currentProcessId = [] { return static_cast<std::uint32_t>(::getpid()); };
    return access;
}

BrokerStatusPipeAccess platformBrokerStatusPipeAccess() { return linuxBrokerStatusPipeAccess(); }

}  // namespace host

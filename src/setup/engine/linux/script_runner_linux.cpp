// The script's pipe and process on the simulated machine: the pipe is a Unix stream socket
// $ROOT/run/setup-pipes/<name> in a folder only this user can enter (bound through the folder
// when the root is too deep for a socket's address), its client is named by SO_PEERCRED, an
// eventfd cancels every wait; the process is started with posix_spawn in a process group of
// its own, which stands in for the job object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/platform/linux/group_spawn.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/unix_socket_address.h"
#include "foundation/text/text.h"
#include "setup/engine/script_runner.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

constexpr int kSliceMs = 20;

// The Windows error of this thread's last pipe that could not be made.
thread_local std::uint32_t lastPipeFailure = 0;

std::uint32_t windowsPipeError(int error) {
    switch (error) {
        case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
        case EADDRINUSE: return 231;    // ERROR_PIPE_BUSY, as a name in use answers
        case EACCES:
        case EPERM: return 5;           // ERROR_ACCESS_DENIED
        default: return 31;             // ERROR_GEN_FAILURE
    }
}

std::nullptr_t pipeFailed(int error) {
    lastPipeFailure = windowsPipeError(error);
    return nullptr;
}

int pollMs(std::optional<std::uint32_t> limitMs, std::chrono::steady_clock::time_point start) {
    if (!limitMs) return kSliceMs;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const long long left = static_cast<long long>(*limitMs) - spent.count();
    if (left <= 0) return 0;
    return left < kSliceMs ? static_cast<int>(left) : kSliceMs;
}

class LinuxScriptProcess final : public ScriptProcess {
public:
    explicit LinuxScriptProcess(pid_t pid) : pid_(pid) {}
    // Like closing a process handle: a process still running goes on; one that has ended is
    // reaped.
    ~LinuxScriptProcess() override {
        if (!code_ && !terminated_) wait(0);
    }

    std::uint32_t id() override { return static_cast<std::uint32_t>(pid_); }

    std::optional<std::uint32_t> wait(std::uint32_t limitMs) override {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (code_) return code_;
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                code_ = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                          : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
                return code_;
            }
            if (done < 0 && errno != EINTR) return std::nullopt;
            const int slice = pollMs(limitMs, start);
            if (slice == 0) return std::nullopt;
            ::poll(nullptr, 0, slice);
        }
    }

    void terminate() override {
        if (terminated_) return;
        terminated_ = true;
        ::kill(-pid_, SIGKILL);
        if (!code_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // The rest of the group is not ours to reap; it is gone once the signal reached it.
        for (int i = 0; i < 500 && ::kill(-pid_, 0) == 0; ++i) ::poll(nullptr, 0, 10);
    }

private:
    pid_t pid_;
    std::optional<std::uint32_t> code_;
    bool terminated_ = false;
};

class LinuxSetupPipe final : public SetupPipe {
public:
    LinuxSetupPipe(int listenFd, int cancelFd, fs::path path)
        : listenFd_(listenFd), cancelFd_(cancelFd), path_(std::move(path)) {}
    ~LinuxSetupPipe() override {
        close();
        ::close(cancelFd_);
    }

    bool connect(ScriptProcess* process, std::optional<std::uint32_t> limitMs) override {
        const int listenFd = currentListen();
        if (listenFd < 0) return false;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            // A client that connected just before the process ended still counts.
            const bool ended = process != nullptr && process->wait(0).has_value();
            const int slice = ended ? 0 : pollMs(limitMs, start);
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, slice);
            if (ready < 0 && errno != EINTR) return false;
            if (fds[1].revents != 0) return false;
            if (fds[0].revents != 0) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return false;
                std::lock_guard lock(mutex_);
                if (closed_) {
                    ::close(fd);
                    return false;
                }
                fd_ = fd;
                stopListening();
                return true;
            }
            if (ended || slice == 0) return false;
        }
    }

    std::optional<std::uint32_t> clientProcessId() override {
        std::lock_guard lock(mutex_);
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0)
            return std::nullopt;
        return static_cast<std::uint32_t>(credentials.pid);
    }

    PipeRead read(std::span<char> buffer, std::size_t& count, std::optional<std::uint32_t> limitMs) override {
        count = 0;
        const int fd = currentFd();
        if (fd < 0) return PipeRead::Failed;
        const int timeout = limitMs ? static_cast<int>(std::min<std::uint32_t>(*limitMs, 0x7FFFFFFF)) : -1;
        pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
        int ready;
        do {
            ready = ::poll(fds, 2, timeout);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0 || fds[1].revents != 0) return PipeRead::Failed;
        if (ready == 0) return PipeRead::TimedOut;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) return PipeRead::Failed;
        if (got == 0) return PipeRead::End;
        count = static_cast<std::size_t>(got);
        return PipeRead::Data;
    }

    bool write(std::string_view bytes) override {
        const int fd = currentFd();
        if (fd < 0) return false;
        const auto start = std::chrono::steady_clock::now();
        while (!bytes.empty()) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd_, POLLIN, 0}};
            const int slice = pollMs(30000u, start);
            if (slice == 0) return false;
            const int ready = ::poll(fds, 2, slice);
            if (ready < 0 && errno != EINTR) return false;
            if (fds[1].revents != 0) return false;
            if (ready <= 0 || (fds[0].revents & POLLOUT) == 0) {
                if (fds[0].revents & (POLLERR | POLLHUP)) return false;
                continue;
            }
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    void cancel() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(cancelFd_, &one, sizeof(one));
    }

    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stopListening();
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int currentFd() {
        std::lock_guard lock(mutex_);
        return fd_;
    }
    int currentListen() {
        std::lock_guard lock(mutex_);
        return listenFd_;
    }
    // Under the mutex: nobody else may connect once the one client is in.
    void stopListening() {
        if (listenFd_ < 0) return;
        ::unlink(path_.c_str());
        ::close(listenFd_);
        listenFd_ = -1;
    }

    std::mutex mutex_;
    int listenFd_;
    int cancelFd_;
    int fd_ = -1;
    bool closed_ = false;
    fs::path path_;
};

// A folder only this user can enter, created if needed; anything else in its place refuses.
bool privateFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return false;
    return (status.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

std::unique_ptr<SetupPipe> createLinuxPipe(const std::u16string& name) {
    lastPipeFailure = 0;
    std::string leaf;
    try {
        leaf = toUtf8(name);
    } catch (...) {
        return pipeFailed(EINVAL);
    }
    if (leaf.empty() || leaf.find('/') != std::string::npos || leaf == "." || leaf == "..") return pipeFailed(EINVAL);
    const fs::path folder = linuxRunDir() / "setup-pipes";
    if (!privateFolder(folder)) return pipeFailed(EACCES);
    const fs::path path = folder / leaf;
    const std::optional<UnixSocketAddress> address = UnixSocketAddress::of(path);
    if (!address) return pipeFailed(errno);
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return pipeFailed(errno);
    // bind() refuses a name in use, as the first instance of a named pipe does.
    if (::bind(listenFd, address->get(), address->size()) != 0 || ::listen(listenFd, 1) != 0) {
        const int error = errno;
        ::close(listenFd);
        return pipeFailed(error);
    }
    const int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) {
        const int error = errno;
        ::unlink(path.c_str());
        ::close(listenFd);
        return pipeFailed(error);
    }
    return std::make_unique<LinuxSetupPipe>(listenFd, cancelFd, path);
}

// The command line after the program's path, split as CommandLineToArgvW splits plain
// arguments: blanks separate, double quotes group.
std::vector<std::string> splitArguments(const std::u16string& text) {
    std::vector<std::string> out;
    std::u16string current;
    bool quoted = false;
    bool any = false;
    for (const char16_t c : text) {
        if (c == u'"') {
            quoted = !quoted;
            any = true;
        } else if (c == u' ' && !quoted) {
            if (any) out.push_back(toUtf8(current));
            current.clear();
            any = false;
        } else {
            current.push_back(c);
            any = true;
        }
    }
    if (any) out.push_back(toUtf8(current));
    return out;
}

std::unique_ptr<ScriptProcess> startLinuxProcess(const ScriptStart& start) {
    std::vector<std::string> arguments;
    try {
        arguments = splitArguments(start.arguments);
    } catch (...) {
        return nullptr;
    }
    arguments.insert(arguments.begin(), start.application.string());
    GroupSpawn spawn;
    spawn.arguments = std::move(arguments);
    spawn.workingFolder = start.workingFolder.string();
    const GroupSpawnResult started = spawnInOwnGroup(spawn);
    if (started.error != 0) return nullptr;
    return std::make_unique<LinuxScriptProcess>(started.pid);
}

}  // namespace

ScriptRunAccess platformScriptRunAccess() {
    ScriptRunAccess access;
    access.createPipe = createLinuxPipe;
    access.lastPipeError = [] { return lastPipeFailure; };
    access.startProcess = startLinuxProcess;
    access.tickMs = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    return access;
}

}  // namespace host::setup

// The Linux worker launch. Sessions and their users come from the simulated machine's session
// list ($ROOT/machine/sessions.json); a session without a user has no token (ERROR_NO_TOKEN).
// The simulated token's SID is derived from the user name ("SYSTEM" is local system); an
// "administrator" user holds a limited token whose linked token is the full one at high
// integrity, as under User Account Control, so the worker runs with the linked token.
//
// The worker is this machine's process: posix_spawn of the same executable with the worker's
// command line, in a process group of its own (its "job", killed as a whole when the job
// closes), held at its start gate until the service opens it. The pipe is a Unix-domain socket
// under $ROOT/run, owner-only, bound as the first and only instance.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "broker/status/service_executable.h"
#include "display/profile/process_identity.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/simulated_sessions.h"
#include "foundation/platform/linux/unix_socket_address.h"
#include "foundation/platform/linux/child_start.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "pipe/linux/linux_pipe.h"
#include "host/worker/linux/worker_process_linux.h"
#include "host/bridge/session/session_identity.h"
#include "servicecontrol/service_control.h"
#include "host/worker/user_worker.h"
#include "host/worker/worker_launch.h"
#include "broker/status/service_executable.h"
#include "foundation/platform/linux/process_facts.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace host {
namespace {

constexpr std::uint32_t kErrorNoToken = 1008;

struct SimulatedToken {
    std::uint32_t sessionId = 0;
    std::string userSid;
};

// A job's process groups, shared with its terminators. Once the job is closed its groups are
// dead and their leaders may be collected, so a terminator no longer signals them: their ids
// could belong to others by then.
struct LinuxJobGroups {
    std::mutex mutex;
    std::vector<pid_t> groups;
    bool closed = false;

    void kill(bool close) {
        std::lock_guard lock(mutex);
        if (!closed)
            for (pid_t group : groups) ::killpg(group, SIGKILL);
        closed = closed || close;
    }
};

struct LinuxJob {
    std::shared_ptr<LinuxJobGroups> groups = std::make_shared<LinuxJobGroups>();
};

std::vector<std::uint8_t> sidBytesOf(const std::string& text) {
    return sidFromText(text).value_or(std::vector<std::uint8_t>{});
}

WorkerToken simulatedWorkerToken(std::uint32_t sessionId) {
    std::optional<SimulatedSession> session;
    try {
        for (const SimulatedSession& candidate : readSimulatedSessions()) {
            if (candidate.id == sessionId) session = candidate;
        }
    } catch (const std::exception&) {
        session.reset();
    }
    if (!session || session->userName.empty()) throw WindowsOperationError("Interactive user token", kErrorNoToken);
    auto token = std::make_shared<SimulatedToken>();
    token->sessionId = sessionId;
    token->userSid = simulatedUserSid(session->userName);
    const std::vector<std::uint8_t> sid = sidBytesOf(token->userSid);
    checkInteractiveWorkerUser(sessionId, session->id, sid);
    if (session->administrator) {
        LinkedTokenFacts linked;
        linked.userSid = sid;
        linked.sessionId = sessionId;
        linked.elevationType = kTokenElevationTypeFull;
        linked.elevation = 1;
        linked.integritySid = sidBytesOf("S-1-16-12288");
        checkLinkedWorkerToken(sid, sessionId, linked);
    }
    return token;
}

std::vector<std::string> splitWorkerCommandLine(const std::u16string& commandLine) {
    const std::string text = toUtf8(commandLine);
    std::vector<std::string> argv;
    std::size_t at = 0;
    if (!text.empty() && text[0] == '"') {
        const std::size_t close = text.find('"', 1);
        if (close == std::string::npos) throw std::runtime_error("worker command line");
        argv.push_back(text.substr(1, close - 1));
        at = close + 1;
    }
    std::istringstream rest(text.substr(at));
    std::string word;
    while (rest >> word) argv.push_back(word);
    return argv;
}

LinuxPipeEndpoint& endpointOf(const PipeHandle& pipe) {
    LinuxPipeEndpoint* end = linuxPipeEndpoint(pipe);
    if (end == nullptr) throw std::invalid_argument("not a Linux pipe end");
    return *end;
}

bool tryAccept(LinuxPipeEndpoint& end) {
    if (end.listenFd < 0) return end.fd >= 0;
    const int client = ::accept4(end.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    end.fd = client;
    end.stopListening();
    return true;
}

PipeHandle createWorkerPipe(const std::u16string& name, const std::string& /*sddl*/) {
    std::filesystem::path path;
    try {
        path = linuxPipePath(name);
    } catch (const std::exception&) {
        throw WindowsOperationError("Worker pipe", 123);  // ERROR_INVALID_NAME
    }
    std::error_code made;
    std::filesystem::create_directories(path.parent_path(), made);
    // A root too deep for a path at all is a name out of range too, as for the socket below.
    if (made) throw WindowsOperationError("Worker pipe", made.value() == ENAMETOOLONG ? 206 : static_cast<std::uint32_t>(made.value()));
    const std::string text = path.string();
    const std::optional<UnixSocketAddress> address = UnixSocketAddress::of(path);
    // ERROR_FILENAME_EXCED_RANGE for a name that not even its folder's short form holds.
    if (!address) throw WindowsOperationError("Worker pipe", errno == ENAMETOOLONG ? 206 : static_cast<std::uint32_t>(errno));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw WindowsOperationError("Worker pipe", static_cast<std::uint32_t>(errno));
    // bind() refuses an existing path: the pipe is always the first and only instance.
    if (::bind(fd, address->get(), address->size()) != 0) {
        const int error = errno;
        ::close(fd);
        // What CreateNamedPipeW answers for a first instance whose name is taken.
        throw WindowsOperationError("Worker pipe", error == EADDRINUSE ? kErrorAccessDenied : static_cast<std::uint32_t>(error));
    }
    // Owner only, set before anyone can connect (connecting needs listen()).
    if (::chmod(text.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 1) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(text.c_str());
        throw WindowsOperationError("Worker pipe", static_cast<std::uint32_t>(error));
    }
    auto end = std::make_shared<LinuxPipeEndpoint>(-1);
    end->listenFd = fd;
    end->listenPath = path;
    return end;
}

LaunchedWorker spawnWorker(const WorkerToken& token, const std::u16string& application,
                           const std::u16string& commandLine, const std::u16string& directory) {
    const std::vector<std::string> args = splitWorkerCommandLine(commandLine);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int gate[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
        throw WindowsOperationError("Worker environment", static_cast<std::uint32_t>(errno));
    }
    constexpr int kChildGateFd = 3;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        if (item.rfind(std::string(kWorkerGateVariable) + "=", 0) == 0 ||
            item.rfind(std::string(kWorkerParentVariable) + "=", 0) == 0 ||
            item.rfind("ZORVANE_SIMULATED_SESSION=", 0) == 0) {
            continue;
        }
        environment.emplace_back(item);
    }
    // The simulated session the worker runs in, as ProcessIdToSessionId would report it.
    if (const auto* simulated = static_cast<const SimulatedToken*>(token.get())) {
        environment.push_back("ZORVANE_SIMULATED_SESSION=" + std::to_string(simulated->sessionId));
    }
    environment.push_back(std::string(kWorkerGateVariable) + "=" + std::to_string(kChildGateFd));
    environment.push_back(std::string(kWorkerParentVariable) + "=" + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (std::string& item : environment) envp.push_back(item.data());
    envp.push_back(nullptr);

    int childGate = gate[1];
    if (childGate == kChildGateFd) childGate = ::fcntl(gate[1], F_DUPFD_CLOEXEC, 10);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childGate, kChildGateFd);
    // The gate is all the worker takes: it gets the service's handle through it.
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildGateFd + 1);
    const std::string workDir = toUtf8(directory);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | resetSpawnSignals(attributes));
    pid_t pid = 0;
    const std::string program = toUtf8(application);
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (childGate != gate[1]) ::close(childGate);
    ::close(gate[1]);
    if (rc != 0) {
        ::close(gate[0]);
        throw WindowsOperationError("Launch interactive worker", static_cast<std::uint32_t>(rc));
    }
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(gate[0]);
        throw WindowsOperationError("Launch interactive worker", static_cast<std::uint32_t>(error));
    }
    registerLinuxWorkerChild(pidfd, {pid, gate[0], linuxSteadyMs(), 0});
    LaunchedWorker launched;
    launched.process = static_cast<KernelValue>(pidfd);
    launched.thread = static_cast<KernelValue>(pidfd);
    launched.processId = static_cast<std::uint32_t>(pid);
    return launched;
}

bool waitPidfd(KernelValue process, std::int64_t ms) {
    const int pidfd = static_cast<int>(process);
    const auto until = linuxSteadyMs() + std::max<std::int64_t>(ms, 0);
    for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        const std::int64_t left = std::max<std::int64_t>(until - linuxSteadyMs(), 0);
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) {
            noteLinuxWorkerExit(pidfd, linuxSteadyMs());
            return true;
        }
        if (rc == 0 || errno != EINTR) return false;
    }
}

// Killed by a signal reads like a Windows crash status, except the job's own SIGKILL, which
// reads like a terminated process (1).
std::uint32_t exitStatusOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
    if (info.si_status == SIGKILL) return 1;
    return 0xC0000000u | static_cast<std::uint32_t>(info.si_status);
}

}  // namespace

WorkerLaunchAccess linuxWorkerLaunchAccess() {
    WorkerLaunchAccess a;
    a.workerToken = simulatedWorkerToken;
    a.userSidText = [](const WorkerToken& token) {
        return static_cast<const SimulatedToken*>(token.get())->userSid;
    };
    a.randomToken = [] { return randomHexToken(); };
    a.currentProcessId = [] { return static_cast<std::uint32_t>(::getpid()); };
    a.executablePath = [] {
        std::error_code error;
        const std::filesystem::path self = linuxProcessImage("self", error);
        if (error) throw WindowsOperationError("Host executable path", static_cast<std::uint32_t>(error.value()));
        return toWide(self.string());
    };
    a.createPipe = createWorkerPipe;
    a.beginConnect = [](const PipeHandle& pipe) {
        LinuxPipeEndpoint& end = endpointOf(pipe);
        if (tryAccept(end)) return PipeConnectStart::connected;
        return errno == EAGAIN || errno == EWOULDBLOCK ? PipeConnectStart::pending : PipeConnectStart::failed;
    };
    a.waitConnect = [](const PipeHandle& pipe, std::int64_t ms) {
        LinuxPipeEndpoint& end = endpointOf(pipe);
        if (end.listenFd < 0) return true;
        pollfd p{end.listenFd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(ms)) > 0;
    };
    a.finishConnect = [](const PipeHandle& pipe) { return tryAccept(endpointOf(pipe)); };
    a.cancelConnect = [](const PipeHandle& pipe) { endpointOf(pipe).stopListening(); };
    a.clientProcessId = [](const PipeHandle& pipe, std::uint32_t& error) -> std::optional<std::uint32_t> {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(endpointOf(pipe).fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            error = static_cast<std::uint32_t>(errno);
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(credentials.pid);
    };
    a.createJob = [] { return reinterpret_cast<KernelValue>(new LinuxJob); };
    a.launchSuspended = spawnWorker;
    a.assignToJob = [](KernelValue job, KernelValue process, std::uint32_t& error) {
        const std::optional<LinuxWorkerChild> child = linuxWorkerChild(static_cast<int>(process));
        // The worker was spawned leading a process group of its own; the job takes that group.
        if (!child || ::getpgid(child->pid) != child->pid) {
            error = 5;
            return false;
        }
        LinuxJobGroups& groups = *reinterpret_cast<LinuxJob*>(job)->groups;
        std::lock_guard lock(groups.mutex);
        groups.groups.push_back(child->pid);
        return true;
    };
    a.terminate = [](KernelValue process, std::uint32_t) {
        if (const auto child = linuxWorkerChild(static_cast<int>(process))) ::kill(child->pid, SIGKILL);
    };
    a.resume = [](KernelValue thread, std::uint32_t& error) {
        const std::optional<LinuxWorkerChild> child = linuxWorkerChild(static_cast<int>(thread));
        if (!child || child->gateFd < 0 || !openWorkerGate(child->gateFd)) {
            error = 6;
            return false;
        }
        closeLinuxWorkerGate(static_cast<int>(thread));
        return true;
    };
    a.waitProcess = waitPidfd;
    a.closeJob = [](KernelValue job) {
        auto* linuxJob = reinterpret_cast<LinuxJob*>(job);
        linuxJob->groups->kill(true);
        delete linuxJob;
        return true;
    };
    a.jobTerminator = [](KernelValue job, std::uint32_t&) -> std::function<void(std::uint32_t)> {
        return [groups = reinterpret_cast<LinuxJob*>(job)->groups](std::uint32_t) { groups->kill(false); };
    };
    a.closeThread = [](KernelValue thread) { closeLinuxWorkerGate(static_cast<int>(thread)); };
    a.closeProcess = [](KernelValue process) {
        const int pidfd = static_cast<int>(process);
        siginfo_t info{};
        // Collect an ended child so that it leaves no zombie behind.
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
        forgetLinuxWorkerChild(pidfd);
        ::close(pidfd);
    };
    a.duplicateQuery = [](KernelValue process) -> std::optional<KernelValue> {
        // 0 is no process here, whatever descriptor 0 happens to be.
        const int copy = process == 0 || process > 0x7FFFFFFF ? -1 : ::fcntl(static_cast<int>(process), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return std::nullopt;
        return static_cast<KernelValue>(copy);
    };
    a.exitCode = [](KernelValue process) -> std::optional<std::uint32_t> {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0) {
            return std::nullopt;
        }
        return exitStatusOf(info);
    };
    a.pollProcess = [](KernelValue process, std::uint32_t& error) -> std::uint32_t {
        for (;;) {
            pollfd p{static_cast<int>(process), POLLIN, 0};
            const int rc = ::poll(&p, 1, 0);
            if (rc > 0 && (p.revents & POLLNVAL) == 0) {
                noteLinuxWorkerExit(static_cast<int>(process), linuxSteadyMs());
                return 0;
            }
            if (rc == 0) return 258;  // WAIT_TIMEOUT
            if (rc < 0 && errno == EINTR) continue;
            error = 6;  // ERROR_INVALID_HANDLE: the descriptor is no process
            return 0xFFFFFFFFu;
        }
    };
    a.queryExitCode = [](KernelValue process, std::uint32_t& code, std::uint32_t& error) {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process), &info,
                     WEXITED | WNOHANG | WNOWAIT) != 0) {
            error = 6;  // ERROR_INVALID_HANDLE
            return false;
        }
        code = info.si_pid == 0 ? 259u /* STILL_ACTIVE */ : exitStatusOf(info);
        return true;
    };
    a.runTimeMs = [](KernelValue process) -> std::optional<std::uint64_t> {
        const std::optional<LinuxWorkerChild> child = linuxWorkerChild(static_cast<int>(process));
        if (!child || child->exitMs == 0 || child->exitMs < child->spawnMs) return std::nullopt;
        return static_cast<std::uint64_t>(child->exitMs - child->spawnMs);
    };
    a.logWorkerCrash = logWorkerCrashEvent;
    a.bind = platformServiceBindAccess();
    a.io = platformPipeIoAccess();
    return a;
}

WorkerLaunchAccess platformWorkerLaunchAccess() { return linuxWorkerLaunchAccess(); }

bool processImageMatches(KernelValue process, const std::u16string& path) {
    const std::uint32_t pid = processIdentity(process).processId;
    if (pid == 0) return false;
    std::error_code error;
    const std::filesystem::path image = linuxProcessImage(std::to_string(pid), error);
    if (error) return false;
    // The configured executable is named in its Windows form.
    const std::u16string imageText = simulatedWindowsProgramPath(image.string());
    if (imageText.size() != path.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        if (fold(imageText[i]) != fold(path[i])) return false;
    }
    return true;
}

}  // namespace host

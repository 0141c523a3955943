// The user-session helper on the simulated machine: the session's user comes from
// $ROOT/machine/sessions.json (no user: "no_interactive_session"); the helper is this
// executable, spawned with the helper switch, its standard input and output two pipes of the
// asked size, in a process group of its own that stands in for the job (closing the job kills
// the group). It inherits the service's environment, with ZORVANE_SIMULATED_SESSION naming its
// session and ZORVANE_SIMULATED_USER its user. A helper ended by terminateWith reports that code,
// as TerminateProcess makes it the exit code.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <optional>
#include <vector>

#include "drive/helpers/user_helper.h"
#include "foundation/platform/linux/group_spawn.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"

extern char** environ;

namespace host::drive {
namespace {

constexpr std::size_t kPieceLimit = 1048576;

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

class LinuxUserProcess : public fs::UserProcess {
public:
    LinuxUserProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    ~LinuxUserProcess() override {
        closeFd(output_);
        closeFd(input_);
        closeJob();
        reap(true);
        closeFd(pidfd_);
    }

    std::size_t read(void* buffer, std::size_t capacity) override {
        if (output_ < 0) return 0;
        for (;;) {
            const ssize_t n = ::read(output_, buffer, std::min(capacity, kPieceLimit));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return 0;
        }
    }
    bool write(const void* data, std::size_t size) override {
        // A helper that has gone makes the write fail, as a broken pipe does on Windows, instead
        // of raising SIGPIPE in the service.
        sigset_t pipeSignal;
        sigset_t previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        const auto* bytes = static_cast<const char*>(data);
        bool written = true;
        while (size > 0) {
            if (input_ < 0) {
                written = false;
                break;
            }
            const ssize_t n = ::write(input_, bytes, std::min(size, kPieceLimit));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0 && errno == EPIPE) {
                    const timespec now{};
                    ::sigtimedwait(&pipeSignal, nullptr, &now);
                }
                written = false;
                break;
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return written;
    }
    void closeInput() override { closeFd(input_); }
    bool wait(std::uint32_t ms) override {
        if (reaped_) return true;
        if (pidfd_ < 0) return reap(false);
        pollfd entry{pidfd_, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&entry, 1, static_cast<int>(std::min<std::uint32_t>(ms, 0x7FFFFFFF)));
        } while (ready < 0 && errno == EINTR);
        return ready > 0 && reap(false);
    }
    void terminate() override { terminateWith(1); }
    void terminateWith(std::uint32_t exitCode) override {
        if (reaped_) return;
        if (!forcedCode_) forcedCode_ = exitCode;
        ::kill(pid_, SIGKILL);
    }
    std::optional<std::uint32_t> exitCode() override {
        if (!reaped_) return std::nullopt;
        if (forcedCode_ && !WIFEXITED(status_)) return forcedCode_;
        if (WIFEXITED(status_)) return static_cast<std::uint32_t>(WEXITSTATUS(status_));
        return std::nullopt;
    }
    void closeJob() override {
        if (jobOpen_) ::kill(-pid_, SIGKILL);
        jobOpen_ = false;
    }

private:
    bool reap(bool block) {
        if (reaped_) return true;
        for (;;) {
            const pid_t got = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
            if (got == pid_) {
                reaped_ = true;
                return true;
            }
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
    }

    pid_t pid_;
    int input_;
    int output_;
    int pidfd_ = -1;
    bool reaped_ = false;
    bool jobOpen_ = true;
    int status_ = 0;
    std::optional<std::uint32_t> forcedCode_;
};

std::string sessionUser(std::uint32_t sessionId) {
    try {
        for (const SimulatedSession& session : readSimulatedSessions()) {
            if (session.id == sessionId && !session.userName.empty()) return session.userName;
        }
    } catch (const std::exception&) {
        // No session list: no user anywhere.
    }
    throw std::runtime_error("no_interactive_session");
}

std::unique_ptr<fs::UserProcess> startLinuxHelper(const std::u16string& executablePath, std::uint32_t sessionId, std::u16string_view helperSwitch,
                                                  std::uint32_t pipeBuffer, const HelperStepTexts& texts) {
    const std::string user = sessionUser(sessionId);
    const std::string program = toUtf8(executablePath);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw WindowsOperationError(texts.input, static_cast<std::uint32_t>(errno));
    if (::pipe2(output, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(input[0]);
        ::close(input[1]);
        throw WindowsOperationError(texts.output, static_cast<std::uint32_t>(error));
    }
    ::fcntl(input[1], F_SETPIPE_SZ, static_cast<int>(pipeBuffer));
    ::fcntl(output[1], F_SETPIPE_SZ, static_cast<int>(pipeBuffer));

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        if (item.rfind("ZORVANE_SIMULATED_SESSION=", 0) == 0 || item.rfind("ZORVANE_SIMULATED_USER=", 0) == 0) continue;
        environment.emplace_back(item);
    }
    environment.push_back("ZORVANE_SIMULATED_SESSION=" + std::to_string(sessionId));
    environment.push_back("ZORVANE_SIMULATED_USER=" + user);
    GroupSpawn spawn;
    spawn.arguments = {program, toUtf8(helperSwitch)};
    spawn.environment = std::move(environment);
    spawn.workingFolder = program.substr(0, program.find_last_of('/') + 1);
    spawn.input = input[0];
    spawn.output = output[1];
    spawn.error = output[1];
    spawn.closeOthers = true;
    const GroupSpawnResult started = spawnInOwnGroup(spawn);
    ::close(input[0]);
    ::close(output[1]);
    if (started.error != 0) {
        ::close(input[1]);
        ::close(output[0]);
        throw WindowsOperationError(texts.start, static_cast<std::uint32_t>(started.error));
    }
    return std::make_unique<LinuxUserProcess>(started.pid, input[1], output[0]);
}

}  // namespace

UserHelperStarter platformUserHelperStarter(std::u16string executable) {
    return [executable = std::move(executable)](std::uint32_t sessionId, std::u16string_view helperSwitch,
                                                std::uint32_t pipeBuffer, const HelperStepTexts& texts) {
        return startLinuxHelper(executable, sessionId, helperSwitch, pipeBuffer, texts);
    };
}

UserHelperStarter platformUserHelperStarter() {
    return [](std::uint32_t sessionId, std::u16string_view helperSwitch, std::uint32_t pipeBuffer,
              const HelperStepTexts& texts) {
        return startLinuxHelper(hostExecutablePath(), sessionId, helperSwitch, pipeBuffer, texts);
    };
}

}  // namespace host::drive

// The start-up recovery's launch in the Linux build: fork and exec of a descriptor of the tool,
// the child's state through waitid without reaping (so its /proc entry stays until the handle is
// released), a detached thread for the queued task. A child that has ended has no image link in
// /proc, where a Windows process handle still names its image: the image is first read from the
// descriptor the child was made from, the file it runs, before the child can have ended.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "accounts/autologon_startup.h"
#include "foundation/platform/linux/child_start.h"
#include "foundation/platform/process_times.h"
#include "foundation/time/clocks.h"
#include "servicecontrol/service_events.h"
#include "foundation/platform/linux/process_facts.h"
#include "foundation/platform/thread_start.h"

namespace host::autologon {
namespace {

struct Child {
    pid_t pid = -1;
    // The file the child was made from, then the last image path read while it lived.
    std::optional<std::u16string> image;
    ~Child() {
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, WNOHANG);
    }
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Child* child(const StartupRecoveryAccess::Handle& handle) { return static_cast<Child*>(handle.get()); }

}  // namespace

StartupRecoveryAccess linuxStartupRecoveryAccess() {
    StartupRecoveryAccess a;
    a.tickMs = [] { return machineTickMilliseconds(); };
    a.openToolFile = [](const std::filesystem::path& path) -> StartupRecoveryAccess::Handle {
        auto file = std::make_shared<Fd>();
        file->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (file->fd < 0 || ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
        return file;
    };
    a.createProcess = [](const std::filesystem::path& tool, const std::u16string&) -> StartupRecoveryAccess::Handle {
        const std::string program = tool.string();
        const std::string folder = tool.parent_path().string();
        // The parent learns of the exec through a close-on-exec pipe: only once the child runs the
        // tool is its image the tool, so the identity check right after the start is meaningful.
        Fd image;
        image.fd = ::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (image.fd < 0) return nullptr;
        std::error_code ec;
        const std::filesystem::path imagePath = linuxLinkedImage("/proc/self/fd/" + std::to_string(image.fd), ec);
        if (ec) return nullptr;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return nullptr;
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return nullptr;
        }
        if (pid == 0) {
            ::close(ready[0]);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            resetChildForExec(ready[1], image.fd);
            if (::chdir(folder.c_str()) == 0) {
                ::setpriority(PRIO_PROCESS, 0, 5);
                char* const argv[] = {const_cast<char*>(program.c_str()),
                                      const_cast<char*>("--windows-autologon-startup-recovery"), nullptr};
                ::fexecve(image.fd, argv, environ);
            }
            const char failed = 1;
            [[maybe_unused]] const ssize_t written = ::write(ready[1], &failed, 1);
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte = 0;
        ssize_t n = 0;
        do {
            n = ::read(ready[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        ::close(ready[0]);
        if (n != 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            return nullptr;
        }
        auto handle = std::make_shared<Child>();
        handle->pid = pid;
        handle->image = imagePath.u16string();
        return handle;
    };
    a.processId = [](const StartupRecoveryAccess::Handle& h) { return static_cast<std::uint32_t>(child(h)->pid); };
    a.creationTime = [](const StartupRecoveryAccess::Handle& h) {
        return processCreationTime(static_cast<std::uintptr_t>(child(h)->pid));
    };
    a.imagePath = [](const StartupRecoveryAccess::Handle& h) -> std::optional<std::u16string> {
        std::error_code ec;
        const auto image = linuxProcessImage(std::to_string(child(h)->pid), ec);
        if (!ec) child(h)->image = image.u16string();
        return child(h)->image;
    };
    a.exitCode = [](const StartupRecoveryAccess::Handle& h) -> std::optional<std::uint32_t> {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child(h)->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != child(h)->pid) {
            return std::nullopt;
        }
        return info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status) : 1u;
    };
    a.queueWork = [](std::function<void()> work) {
        try {
            startThread(ThreadRole::autologonRecovery, std::move(work)).detach();
            return true;
        } catch (...) {
            return false;
        }
    };
    a.duplicateEvent = [](ServiceEvent& event) { return platformServiceEventAccess().duplicateForWait(event); };
    a.signalState = [](const ServiceEventPtr& event) {
        if (!event) return 2;
        return platformServiceEventAccess().wait(*event, 0) ? 1 : 0;
    };
    return a;
}

StartupRecoveryAccess platformStartupRecoveryAccess() { return linuxStartupRecoveryAccess(); }

}  // namespace host::autologon

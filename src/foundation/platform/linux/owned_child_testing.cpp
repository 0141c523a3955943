#include "foundation/platform/linux/owned_child_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/platform/linux/child_start.h"
#include "foundation/time/wait_testing.h"

extern char** environ;

namespace host::testing {
namespace {

std::string searchPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', begin), folders.size());
        const std::string candidate = (end == begin ? "." : folders.substr(begin, end - begin)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return name;
}

}  // namespace

void endWithParent(pid_t parent) noexcept {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
}

pid_t forkOwnedChild() {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) endWithParent(parent);
    return child;
}

pid_t startOwnedProgram(const OwnedStart& start) {
    if (start.argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Everything the child needs is made before the fork: between fork and exec only
    // async-signal-safe calls.
    const std::string program = searchPath(start.argv[0]);
    std::vector<char*> argv;
    for (const std::string& a : start.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (start.environment != nullptr) {
        for (const std::string& v : *start.environment) envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
    }
    char* const* environment = start.environment != nullptr ? envp.data() : environ;
    // The exec's error comes back on a pipe that the exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        endWithParent(parent);
        const int sources[3] = {start.input, start.output, start.error};
        // A source among 0..2 could be overwritten by an earlier dup2: lift them above 2 first.
        int lifted[3];
        for (int target = 0; target < 3; ++target)
            lifted[target] = sources[target] >= 0 ? ::fcntl(sources[target], F_DUPFD_CLOEXEC, 3) : -1;
        for (int target = 0; target < 3; ++target)
            if (lifted[target] >= 0 && ::dup2(lifted[target], target) < 0) {
                const int error = errno;
                (void)!::write(report[1], &error, sizeof error);
                ::_exit(127);
            }
        resetChildForExec(report[1]);
        ::execve(program.c_str(), argv.data(), environment);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        errno = error;
        return -1;
    }
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = error;
        return -1;
    }
    return child;
}

namespace {

// Orphans come to this process while it lives, so that one that ended is seen by its id.
class ScopedSubreaper {
public:
    ScopedSubreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

}  // namespace

void expectEndsWithKilledOwner(const OwnerStart& start) {
    ScopedSubreaper subreaper;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
        ("zorvane-owner-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    const std::string pidFile = (folder / "pid").string();
    const std::vector<std::string> sleeper = {
        "/bin/sh", "-c", "echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 600", pidFile};
    const pid_t owner = forkOwnedChild();
    if (owner == 0) {
        start(sleeper, pidFile);
        for (;;) ::pause();
    }
    ASSERT_GT(owner, 0);
    pid_t started = -1;
    const bool written = eventually([&] {
        std::ifstream in(pidFile);
        return static_cast<bool>(in >> started);
    }, std::chrono::seconds(60));
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(written && started > 0) << "the owner started nothing";
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(started, &status, WNOHANG) == started; },
                                  std::chrono::seconds(30));
    if (!ended) {
        ::kill(started, SIGKILL);
        ::waitpid(started, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "process " << started << " outlived its owner";
}

}  // namespace host::testing

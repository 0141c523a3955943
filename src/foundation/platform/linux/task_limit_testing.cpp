#include "foundation/platform/linux/task_limit_testing.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace host::testing {

std::optional<int> runUnderTaskLimit(unsigned tasks, const std::function<int(const LiftTaskLimit& lift)>& body) {
    if (::geteuid() != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return 125;
    if (child == 0) {
        // No user on a test machine runs tasks under this id.
        constexpr uid_t kUnusedUser = 3894000001u;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_max < tasks) ::_exit(125);
        const rlim_t most = limit.rlim_max;
        limit.rlim_cur = tasks;
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgid(kUnusedUser) != 0 || ::setuid(kUnusedUser) != 0)
            ::_exit(125);
        const LiftTaskLimit lift = [most] {
            const rlimit lifted{most, most};
            return ::setrlimit(RLIMIT_NPROC, &lifted) == 0;
        };
        int code = 1;
        try {
            code = body(lift);
        } catch (...) {
            code = 124;
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace host::testing

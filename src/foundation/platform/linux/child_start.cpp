#include "foundation/platform/linux/child_start.h"

#include <signal.h>
#include <unistd.h>

namespace host {

void resetChildForExec(int keep) noexcept {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    // SIGKILL, SIGSTOP and the C library's own signals refuse the call, and stay as they are.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(keep >= 3 ? static_cast<unsigned>(keep) + 1 : 3, ~0u, 0);
}

short resetSpawnSignals(posix_spawnattr_t& attributes) noexcept {
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    return POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
}

}  // namespace host

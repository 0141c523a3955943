#include "foundation/platform/linux/child_start.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <utility>

namespace host {

void resetChildForExec(int keep, int alsoKeep) noexcept {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    // SIGKILL, SIGSTOP and the C library's own signals refuse the call, and stay as they are.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int low = keep < 3 ? -1 : keep, high = alsoKeep < 3 ? -1 : alsoKeep;
    if (low > high) std::swap(low, high);
    // Closed around the kept ones: below the lower, between them, above the higher.
    unsigned from = 3;
    for (const int kept : {low, high}) {
        if (kept < 3 || static_cast<unsigned>(kept) < from) continue;
        if (static_cast<unsigned>(kept) > from) ::close_range(from, static_cast<unsigned>(kept) - 1, 0);
        from = static_cast<unsigned>(kept) + 1;
    }
    ::close_range(from, ~0u, 0);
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

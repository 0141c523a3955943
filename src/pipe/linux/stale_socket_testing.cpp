/*
 * Builds the processes and socket files the stale-socket tests need. Children are forked, and the
 * parent keeps their process ids so that it can kill and reap them; a holder's child reports
 * through a pipe whether it listens before the constructor returns.
 */
#include "pipe/linux/stale_socket_testing.h"
#include "foundation/platform/linux/owned_child_testing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace host::testing {

StaleSocketOwners::StaleSocketOwners() {
    ended = ::fork();
    if (ended == 0) ::_exit(0);
    EXPECT_GT(ended, 0);
    // Reaping matters: until then the ended child stays a zombie and its process id still exists.
    if (ended > 0) ::waitpid(ended, nullptr, 0);
    alive = forkOwnedChild();
    if (alive == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_GT(alive, 0);
}

StaleSocketOwners::~StaleSocketOwners() {
    if (alive > 0) {
        ::kill(alive, SIGKILL);
        ::waitpid(alive, nullptr, 0);
    }
}

bool makeLeftSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the byte held back keep the path null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool made = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Closing a bound socket does not unlink its file, which is what stays at `path`.
    if (fd >= 0) ::close(fd);
    return made;
}

SocketHolder::SocketHolder(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = forkOwnedChild();
    if (pid == 0) {
        // Only calls that are safe in the child of a threaded process.
        ::close(ready[0]);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(fd, kBacklog) == 0;
        const char answer = bound ? '1' : '0';
        (void)!::write(ready[1], &answer, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    EXPECT_GT(pid, 0);
    char answer = 0;
    // Blocks until the child has answered. The parent's write end is closed by now, so a child
    // that dies first gives end of file instead of a hang.
    if (pid > 0) listening = ::read(ready[0], &answer, 1) == 1 && answer == '1';
    ::close(ready[0]);
}

void SocketHolder::release() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Makes a second call, such as the destructor's after an explicit release, do nothing.
    pid = -1;
    listening = false;
}

}  // namespace host::testing

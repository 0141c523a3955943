#include "pipe/linux/stale_socket_testing.h"
#include "foundation/platform/linux/owned_child_testing.h"

#include <gtest/gtest.h>
#include <signal.h>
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
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool made = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return made;
}

}  // namespace host::testing

// What a server killed without its clean stop leaves behind, for the tests of its removal: a
// process that has ended and one that still runs, to name sockets after, and the socket files.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace host::testing {

// Forks both processes (a test failure when that fails); the live one is killed and reaped on
// destruction.
struct StaleSocketOwners {
    StaleSocketOwners();
    ~StaleSocketOwners();
    StaleSocketOwners(const StaleSocketOwners&) = delete;
    StaleSocketOwners& operator=(const StaleSocketOwners&) = delete;

    pid_t ended = -1;
    pid_t alive = -1;
};

// A Unix-domain socket bound at `path` and closed at once, as a killed server leaves it.
bool makeLeftSocket(const std::filesystem::path& path);

// Another process listening at `path` (as a process that took a pipe's name first), until
// release() or destruction kill and reap it; it also ends with the test's process. Its socket
// file stays behind, as a killed server's does.
struct SocketHolder {
    explicit SocketHolder(const std::filesystem::path& path);
    ~SocketHolder() { release(); }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;
    void release();

    static constexpr int kBacklog = 8;  // it never accepts: connections past these wait
    pid_t pid = -1;
    bool listening = false;  // the process listens
};

}  // namespace host::testing

// The Linux stand-in for a worker pipe end: a connected Unix-domain stream socket plus an
// eventfd that cancels every pending transfer at once (the CancelIoEx of this binding).
#pragma once

#include <atomic>
#include <filesystem>

#include "pipe/pipe_frame.h"

namespace host {

struct LinuxPipeEndpoint final : PipeEndpoint {
    explicit LinuxPipeEndpoint(int socketFd);
    ~LinuxPipeEndpoint() override;
    LinuxPipeEndpoint(const LinuxPipeEndpoint&) = delete;
    LinuxPipeEndpoint& operator=(const LinuxPipeEndpoint&) = delete;

    // Wakes and fails every waiter for good, then shuts the socket down so the peer sees EOF.
    // The descriptors themselves close with the last owner, so no other thread can ever poll a
    // reused descriptor number.
    void cancelAndClose();

    int fd = -1;  // the connected socket; -1 while a server end still listens
    int cancelFd = -1;
    // A server end before its one client arrived: the listening socket and its path, both gone
    // once the client is accepted, so that nobody else can connect.
    int listenFd = -1;
    std::filesystem::path listenPath;
    void stopListening();
    std::atomic<bool> closed{false};
};

// Takes ownership of a connected stream socket. Throws std::runtime_error when the cancel
// eventfd cannot be created (the socket is closed then).
PipeHandle makeLinuxPipeEndpoint(int socketFd);

LinuxPipeEndpoint* linuxPipeEndpoint(const PipeHandle& pipe);

PipeIoAccess linuxPipeIoAccess();

}  // namespace host

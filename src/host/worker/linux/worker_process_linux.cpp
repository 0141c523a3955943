#include "host/worker/linux/worker_process_linux.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "foundation/platform/linux/linux_root.h"

namespace host {
namespace {

std::mutex childrenMutex;
std::map<int, LinuxWorkerChild>& children() {
    static std::map<int, LinuxWorkerChild> map;
    return map;
}

constexpr char kGateDuplicate = 'D';
constexpr char kGateOpen = 'R';

}  // namespace

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void registerLinuxWorkerChild(int pidfd, const LinuxWorkerChild& child) {
    std::lock_guard<std::mutex> lock(childrenMutex);
    children()[pidfd] = child;
}

std::optional<LinuxWorkerChild> linuxWorkerChild(int pidfd) {
    std::lock_guard<std::mutex> lock(childrenMutex);
    const auto it = children().find(pidfd);
    if (it == children().end()) return std::nullopt;
    return it->second;
}

void noteLinuxWorkerExit(int pidfd, std::int64_t steadyMs) {
    std::lock_guard<std::mutex> lock(childrenMutex);
    const auto it = children().find(pidfd);
    if (it != children().end() && it->second.exitMs == 0) it->second.exitMs = steadyMs;
}

void closeLinuxWorkerGate(int pidfd) {
    std::lock_guard<std::mutex> lock(childrenMutex);
    const auto it = children().find(pidfd);
    if (it != children().end() && it->second.gateFd >= 0) {
        ::close(it->second.gateFd);
        it->second.gateFd = -1;
    }
}

void forgetLinuxWorkerChild(int pidfd) {
    closeLinuxWorkerGate(pidfd);
    std::lock_guard<std::mutex> lock(childrenMutex);
    children().erase(pidfd);
}

std::optional<std::uint64_t> sendThroughWorkerGate(int gateFd, int fd) {
    char command = kGateDuplicate;
    iovec iov{&command, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    if (::sendmsg(gateFd, &message, MSG_NOSIGNAL) != 1) return std::nullopt;

    // The worker answers with the number the descriptor got on its side; bounded so that a
    // worker that never gets there cannot hold the service.
    std::uint64_t value = 0;
    std::size_t have = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (have < sizeof value) {
        pollfd p{gateFd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        const ssize_t n = ::recv(gateFd, reinterpret_cast<char*>(&value) + have, sizeof value - have, 0);
        if (n <= 0) return std::nullopt;
        have += static_cast<std::size_t>(n);
    }
    return value;
}

bool openWorkerGate(int gateFd) {
    const char command = kGateOpen;
    return ::send(gateFd, &command, 1, MSG_NOSIGNAL) == 1;
}

void serveWorkerStartGate() {
    const char* gateText = std::getenv(kWorkerGateVariable);
    if (gateText == nullptr) return;
    const int gateFd = std::atoi(gateText);
    const char* parentText = std::getenv(kWorkerParentVariable);
    const pid_t parent = parentText != nullptr ? static_cast<pid_t>(std::atoll(parentText)) : 0;
    ::unsetenv(kWorkerGateVariable);
    ::unsetenv(kWorkerParentVariable);
    if (gateFd < 0) std::_Exit(1);
    for (;;) {
        char command = 0;
        iovec iov{&command, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(gateFd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        // The service closed the gate without opening it: the launch failed.
        if (n <= 0) std::_Exit(1);
        if (command == kGateOpen) break;
        std::uint64_t value = ~std::uint64_t{0};
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(header), sizeof(int));
                value = static_cast<std::uint64_t>(received);
            }
        }
        if (::send(gateFd, &value, sizeof value, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof value)) std::_Exit(1);
    }
    ::close(gateFd);
    // The job's backstop: should the service die without closing the job, the worker follows.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent != 0 && ::getppid() != parent) std::_Exit(1);
}

std::filesystem::path linuxPipePath(const std::u16string& pipeName) {
    static const std::u16string prefix = u"\\\\.\\pipe\\";
    if (pipeName.rfind(prefix, 0) != 0) throw std::invalid_argument("not a pipe name");
    std::string name;
    for (char16_t c : pipeName.substr(prefix.size())) {
        if (c == 0 || c > 0x7E) throw std::invalid_argument("pipe name");
        name += static_cast<char>(c);
    }
    return linuxRunFile(name);
}

std::int64_t linuxSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace host

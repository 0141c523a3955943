// Loopback sockets over POSIX; the owner of a connection comes from the socket inode that
// /proc/net/tcp (or tcp6) lists for it and the /proc/<pid>/fd links that point at that inode.
// Whether one process holds the other end asks the kernel for that one connection instead
// (sock_diag) and reads only that process's descriptors.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/loopback/loopback_socket.h"
#include "foundation/platform/linux/process_start.h"

namespace host {
namespace {

int fd(SocketValue s) { return static_cast<int>(s); }

// "0100007F:1F90" (address as the kernel's 32-bit word in hex, port in hex) to an end.
bool parseProcEnd(const std::string& text, Ipv4End& end) {
    const std::size_t colon = text.find(':');
    if (colon != 8 || text.size() < 10) return false;
    const std::string addressText = text.substr(0, 8);
    const std::string portText = text.substr(9);
    char* stop = nullptr;
    const unsigned long raw = std::strtoul(addressText.c_str(), &stop, 16);
    if (*stop != '\0') return false;
    const unsigned long port = std::strtoul(portText.c_str(), &stop, 16);
    if (*stop != '\0' || port > 0xFFFF) return false;
    end.address = ntohl(static_cast<std::uint32_t>(raw));
    end.port = static_cast<std::uint16_t>(port);
    return true;
}

// "00000000000000000000000001000000:1F90": the address as the kernel's four 32-bit words, each
// in hex as the machine holds it.
bool parseProcEnd(const std::string& text, Ipv6End& end) {
    const std::size_t colon = text.find(':');
    if (colon != 32 || text.size() < 34) return false;
    for (std::size_t word = 0; word < 4; ++word) {
        const std::string digits = text.substr(word * 8, 8);
        char* stop = nullptr;
        const auto value = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), &stop, 16));
        if (*stop != '\0') return false;
        std::memcpy(end.address.data() + word * 4, &value, 4);
    }
    const std::string portText = text.substr(33);
    char* stop = nullptr;
    const unsigned long port = std::strtoul(portText.c_str(), &stop, 16);
    if (*stop != '\0' || port > 0xFFFF) return false;
    end.port = static_cast<std::uint16_t>(port);
    return true;
}

// Socket inode to owning process, for the inodes asked for.
std::map<unsigned long, std::uint32_t> ownersOf(const std::map<unsigned long, bool>& wanted) {
    std::map<unsigned long, std::uint32_t> owners;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return owners;
    while (dirent* entry = ::readdir(proc)) {
        char* stop = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &stop, 10);
        if (*stop != '\0' || pid == 0) continue;
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        while (dirent* f = ::readdir(fds)) {
            char target[64];
            const std::string link = fdDir + "/" + f->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && wanted.count(inode) != 0 &&
                owners.count(inode) == 0)
                owners[inode] = static_cast<std::uint32_t>(pid);
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return owners;
}

// The rows of /proc/net/tcp or tcp6 with the processes that hold their sockets.
template <typename Row>
bool readProcTable(const char* path, std::vector<Row>& rows) {
    rows.clear();
    std::ifstream table(path);
    if (!table) return false;
    std::string line;
    std::getline(table, line);  // the heading
    std::vector<std::pair<Row, unsigned long>> found;
    std::map<unsigned long, bool> inodes;
    std::size_t bytes = 0;
    while (std::getline(table, line)) {
        bytes += line.size() + 1;
        if (bytes > kTcpTableMaxBytes) return false;
        char local[64], remote[64];
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", local, remote, &inode) != 3)
            continue;
        Row row;
        if (!parseProcEnd(local, row.local) || !parseProcEnd(remote, row.remote)) continue;
        found.emplace_back(row, inode);
        if (inode != 0) inodes[inode] = true;
    }
    const std::map<unsigned long, std::uint32_t> owners = ownersOf(inodes);
    for (auto& [row, inode] : found) {
        const auto owner = owners.find(inode);
        row.processId = owner == owners.end() ? 0 : owner->second;
        rows.push_back(row);
    }
    return true;
}

bool socketEnds(SocketValue s, Ipv4End& local, Ipv4End& peer) {
    sockaddr_in l{};
    sockaddr_in p{};
    socklen_t ls = sizeof l;
    socklen_t ps = sizeof p;
    if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&l), &ls) != 0 ||
        ::getpeername(fd(s), reinterpret_cast<sockaddr*>(&p), &ps) != 0)
        return false;
    if (l.sin_family != AF_INET || p.sin_family != AF_INET || ls < sizeof l || ps < sizeof p) return false;
    local = {ntohl(l.sin_addr.s_addr), ntohs(l.sin_port)};
    peer = {ntohl(p.sin_addr.s_addr), ntohs(p.sin_port)};
    return true;
}

bool socketEnds(SocketValue s, Ipv6End& local, Ipv6End& peer) {
    sockaddr_in6 l{};
    sockaddr_in6 p{};
    socklen_t ls = sizeof l;
    socklen_t ps = sizeof p;
    if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&l), &ls) != 0 ||
        ::getpeername(fd(s), reinterpret_cast<sockaddr*>(&p), &ps) != 0)
        return false;
    if (l.sin6_family != AF_INET6 || p.sin6_family != AF_INET6 || ls < sizeof l || ps < sizeof p) return false;
    std::memcpy(local.address.data(), &l.sin6_addr, 16);
    std::memcpy(peer.address.data(), &p.sin6_addr, 16);
    local.port = ntohs(l.sin6_port);
    peer.port = ntohs(p.sin6_port);
    return true;
}

void diagAddress(const Ipv4End& end, __be32* words) {
    const std::uint32_t network = htonl(end.address);
    std::memcpy(words, &network, 4);
}
void diagAddress(const Ipv6End& end, __be32* words) { std::memcpy(words, end.address.data(), 16); }

// The inode of the socket whose local end is `peer` and whose remote end is `local`, by the
// kernel's exact lookup of that one connection: 1 found, 0 no live socket (closed, or only its
// TIME_WAIT left), -1 the kernel could not be asked.
template <typename End>
int diagInode(int family, const End& local, const End& peer, unsigned long& inode) {
    const int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return -1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = static_cast<__u8>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(peer.port);
    request.body.id.idiag_dport = htons(local.port);
    diagAddress(peer, request.body.id.idiag_src);
    diagAddress(local, request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const timeval wait{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request)) {
        ::close(s);
        return -1;
    }
    alignas(nlmsghdr) char reply[4096];
    ssize_t n = 0;
    do {
        n = ::recv(s, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    ::close(s);
    if (n <= 0) return -1;
    // One answer: the socket, or an error (ENOENT when there is none).
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (static_cast<std::size_t>(n) < sizeof(nlmsghdr) || h->nlmsg_len > static_cast<std::size_t>(n)) return -1;
    if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -1;
        return static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT ? 0 : -1;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return -1;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (found->id.idiag_sport != request.body.id.idiag_sport || found->id.idiag_dport != request.body.id.idiag_dport)
        return -1;
    inode = found->idiag_inode;
    return inode == 0 ? 0 : 1;
}

// The same from the text table, read only up to that row; for a kernel without sock_diag.
template <typename End>
int tableInode(const char* path, const End& local, const End& peer, unsigned long& inode) {
    std::ifstream table(path);
    if (!table) return -1;
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t bytes = 0;
    while (std::getline(table, line)) {
        bytes += line.size() + 1;
        if (bytes > kTcpTableMaxBytes) return -1;
        char localText[64], remoteText[64];
        unsigned long rowInode = 0;
        if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", localText, remoteText, &rowInode) != 3)
            continue;
        End rowLocal;
        End rowRemote;
        if (!parseProcEnd(localText, rowLocal) || !parseProcEnd(remoteText, rowRemote)) continue;
        if (rowLocal.address == peer.address && rowLocal.port == peer.port && rowRemote.address == local.address &&
            rowRemote.port == local.port) {
            inode = rowInode;
            return inode == 0 ? 0 : 1;
        }
    }
    return 0;
}

// Whether one of the process's descriptors is the socket of that inode.
bool processHoldsSocket(std::uint32_t processId, unsigned long inode) {
    if (!linuxIsProcessId(processId)) return false;
    const std::string folder = "/proc/" + std::to_string(processId) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool held = false;
    while (!held) {
        const dirent* f = ::readdir(fds);
        if (f == nullptr) break;
        if (f->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target);
        held = n == static_cast<ssize_t>(wanted.size()) && std::memcmp(target, wanted.data(), wanted.size()) == 0;
    }
    ::closedir(fds);
    return held;
}

bool peerHeldBy(SocketValue s, std::uint32_t processId) {
    if (processId == 0) return false;
    unsigned long inode = 0;
    int found = -1;
    Ipv4End local;
    Ipv4End peer;
    Ipv6End local6;
    Ipv6End peer6;
    if (socketEnds(s, local, peer)) {
        if (peer.address != kLoopbackAddress) return false;
        found = diagInode(AF_INET, local, peer, inode);
        if (found < 0) found = tableInode("/proc/net/tcp", local, peer, inode);
    } else if (socketEnds(s, local6, peer6)) {
        if (peer6.address != kLoopbackAddress6) return false;
        found = diagInode(AF_INET6, local6, peer6, inode);
        if (found < 0) found = tableInode("/proc/net/tcp6", local6, peer6, inode);
    }
    return found == 1 && processHoldsSocket(processId, inode);
}

// A process held by a pidfd, which names that one process whatever becomes of its id: readable
// once it has exited. Where the kernel gives no pidfd, by the start time it had when held: a
// process that takes the id once this one has ended started later, at a later tick, unless this
// one lived less than one (10 ms), which the processes a listener serves (services) never do.
class LinuxProcessHold : public ProcessHold {
public:
    LinuxProcessHold(std::uint32_t processId, int pidfd, std::uint64_t startTicks)
        : processId_(processId), pidfd_(pidfd), startTicks_(startTicks) {}
    ~LinuxProcessHold() override {
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    LinuxProcessHold(const LinuxProcessHold&) = delete;
    LinuxProcessHold& operator=(const LinuxProcessHold&) = delete;
    bool ended() const override {
        if (pidfd_ >= 0) {
            pollfd entry{pidfd_, POLLIN, 0};
            return ::poll(&entry, 1, 0) != 0;  // exited, or the descriptor failed
        }
        try {
            return linuxRunningProcessStartTicks(processId_) != startTicks_;
        } catch (...) {
            return true;
        }
    }

private:
    const std::uint32_t processId_;
    const int pidfd_;  // -1: none
    const std::uint64_t startTicks_;
};

}  // namespace

LoopbackSocketAccess linuxLoopbackSocketAccess() {
    LoopbackSocketAccess a;
    a.listen = [](std::uint16_t port, int backlog, std::uint32_t& error) -> SocketValue {
        error = 0;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            error = static_cast<std::uint32_t>(errno);
            return kNoSocket;
        }
        // No SO_REUSEADDR: as with exclusive address use on Windows, no other socket may take
        // the address while this one holds it.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(kLoopbackAddress);
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
            error = static_cast<std::uint32_t>(errno);
            ::close(s);
            return kNoSocket;
        }
        return s;
    };
    a.localPort = [](SocketValue s) -> std::uint16_t {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
        return ntohs(address.sin_port);
    };
    a.waitReadable = [](SocketValue s, std::uint32_t timeoutMs) {
        pollfd p{fd(s), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(timeoutMs));
        if (n < 0) return errno == EINTR ? 0 : -1;
        if (n == 0) return 0;
        return (p.revents & (POLLERR | POLLNVAL)) != 0 ? -1 : 1;
    };
    a.accept = [](SocketValue listener) -> SocketValue {
        const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
        return s < 0 ? kNoSocket : s;
    };
    a.setReceiveTimeout = [](SocketValue s, std::uint32_t timeoutMs) {
        timeval t{};
        t.tv_sec = timeoutMs / 1000;
        t.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
        return ::setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0;
    };
    a.receive = [](SocketValue s, void* buffer, std::size_t size) -> std::int64_t {
        for (;;) {
            const ssize_t n = ::recv(fd(s), buffer, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
    a.send = [](SocketValue s, const void* data, std::size_t size) -> std::int64_t {
        for (;;) {
            const ssize_t n = ::send(fd(s), data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
    a.shutdownBoth = [](SocketValue s) { ::shutdown(fd(s), SHUT_RDWR); };
    a.close = [](SocketValue s) { ::close(fd(s)); };
    a.lastError = [] { return static_cast<std::uint32_t>(errno); };
    a.ends = [](SocketValue s, Ipv4End& local, Ipv4End& peer) { return socketEnds(s, local, peer); };
    a.connections = [](std::vector<TcpOwnerRow>& rows) { return readProcTable("/proc/net/tcp", rows); };
    a.ends6 = [](SocketValue s, Ipv6End& local, Ipv6End& peer) { return socketEnds(s, local, peer); };
    a.connections6 = [](std::vector<Tcp6OwnerRow>& rows) { return readProcTable("/proc/net/tcp6", rows); };
    a.peerHeldBy = &peerHeldBy;
    a.holdProcess = [](std::uint32_t processId) -> std::shared_ptr<const ProcessHold> {
        if (processId == 0 || processId > 0x7FFFFFFFu) return nullptr;
        // The descriptor first: the start time read after it is the held process's.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
        const std::uint64_t started = linuxRunningProcessStartTicks(processId);
        if (started == 0) {
            if (pidfd >= 0) ::close(pidfd);
            return nullptr;
        }
        std::shared_ptr<const ProcessHold> hold;
        try {
            hold = std::make_shared<LinuxProcessHold>(processId, pidfd, started);
        } catch (...) {
            if (pidfd >= 0) ::close(pidfd);
            throw;
        }
        return hold->ended() ? nullptr : hold;
    };
    a.listen6 = [](std::uint16_t port, int backlog, std::uint32_t& error) -> SocketValue {
        error = 0;
        const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            error = static_cast<std::uint32_t>(errno);
            return kNoSocket;
        }
        const int only = 1;
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0 ||
            ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
            error = static_cast<std::uint32_t>(errno);
            ::close(s);
            return kNoSocket;
        }
        return s;
    };
    a.addressInUseError = EADDRINUSE;
    a.waitAnyReadable = [](const std::vector<SocketValue>& sockets, std::uint32_t timeoutMs, std::vector<bool>& ready) {
        std::vector<pollfd> polled;
        for (SocketValue s : sockets) polled.push_back(pollfd{fd(s), POLLIN, 0});
        ready.assign(sockets.size(), false);
        const int n = ::poll(polled.data(), polled.size(), static_cast<int>(timeoutMs));
        if (n < 0) return errno == EINTR ? 0 : -1;
        for (std::size_t i = 0; i < polled.size(); ++i) ready[i] = (polled[i].revents & POLLIN) != 0;
        return n == 0 ? 0 : 1;
    };
    a.setSendTimeout = [](SocketValue s, std::uint32_t timeoutMs) {
        timeval t{};
        t.tv_sec = timeoutMs / 1000;
        t.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
        return ::setsockopt(fd(s), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t) == 0;
    };
    a.setNoDelay = [](SocketValue s) {
        const int on = 1;
        return ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    };
    a.shutdownSend = [](SocketValue s) { ::shutdown(fd(s), SHUT_WR); };
    return a;
}

LoopbackSocketAccess platformLoopbackSocketAccess() { return linuxLoopbackSocketAccess(); }

}  // namespace host

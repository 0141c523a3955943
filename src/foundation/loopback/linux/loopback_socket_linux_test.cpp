// The Linux socket binding end to end: a listener on 127.0.0.1 (and ::1) and the owner of the
// other end of an accepted connection, from another process (python3), which says who it is;
// and the hold on a process, which ends with it and never passes to the process that takes its
// id after it.
#include "foundation/loopback/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/loopback/peer_check_workers.h"
#include "foundation/platform/linux/process_start.h"
#include "foundation/time/wait_testing.h"

namespace host {
namespace {

// Another process (python3) on the other end of an accepted connection, with the process id it
// said; the connection closes and the process ends with the scope.
struct PythonPeer {
    explicit PythonPeer(const LoopbackSocketAccess& access) : a(access) {}
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    const LoopbackSocketAccess& a;
    FILE* child = nullptr;
    SocketValue connection = kNoSocket;
    std::string said;

    ~PythonPeer() {
        if (connection != kNoSocket) {
            a.shutdownBoth(connection);
            a.close(connection);
        }
        if (child) ::pclose(child);
    }
};

// Starts it: python3 connects to `host`:`port`, says its process id and waits for the close.
void acceptPythonPeer(SocketValue listener, const char* host, std::uint16_t port, PythonPeer& peer) {
    const LoopbackSocketAccess& a = peer.a;
    const std::string command = std::string("/usr/bin/python3 -c \"import socket,os; s=socket.create_connection(('") +
                                host + "'," + std::to_string(port) +
                                ")); s.sendall(str(os.getpid()).encode()+b'\\n'); s.recv(1)\"";
    peer.child = ::popen(command.c_str(), "r");
    ASSERT_NE(peer.child, nullptr);
    ASSERT_EQ(a.waitReadable(listener, 20000), 1);
    peer.connection = a.accept(listener);
    ASSERT_NE(peer.connection, kNoSocket);
    char c = 0;
    while (a.receive(peer.connection, &c, 1) == 1 && c != '\n') peer.said += c;
}

// Whether one process holds the other end is asked of that connection alone: it holds with the
// tables unreadable (as a table over its byte bound is) and for no other process.
void expectPeerIsOnlyThatProcess(const PythonPeer& peer) {
    const auto pid = static_cast<std::uint32_t>(std::stoul(peer.said));
    LoopbackSocketAccess unreadable = peer.a;
    unreadable.connections = [](std::vector<TcpOwnerRow>&) { return false; };
    unreadable.connections6 = [](std::vector<Tcp6OwnerRow>&) { return false; };
    for (const LoopbackSocketAccess* access : {&peer.a, static_cast<const LoopbackSocketAccess*>(&unreadable)}) {
        EXPECT_TRUE(loopbackPeerIs(*access, peer.connection, pid));
        EXPECT_FALSE(loopbackPeerIs(*access, peer.connection, static_cast<std::uint32_t>(::getpid())));
        EXPECT_FALSE(loopbackPeerIs(*access, peer.connection, 0));
    }
    const auto held = peer.a.holdProcess(pid);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->ended());
    EXPECT_FALSE(peer.a.holdProcess(0));
}

TEST(LoopbackSocketLinux, PeerProcessOfAcceptedConnections) {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    std::uint32_t error = 0;
    const SocketValue listener = a.listen(0, 4, error);
    ASSERT_NE(listener, kNoSocket) << error;
    const std::uint16_t port = a.localPort(listener);
    ASSERT_NE(port, 0);
    std::uint32_t second = 0;
    EXPECT_EQ(a.listen(port, 4, second), kNoSocket);  // the address is held exclusively
    EXPECT_NE(second, 0u);

    {
        PythonPeer other(a);
        ASSERT_NO_FATAL_FAILURE(acceptPythonPeer(listener, "127.0.0.1", port, other));
        EXPECT_EQ(loopbackPeerProcessId(other.connection), static_cast<std::uint32_t>(std::stoul(other.said)));
        expectPeerIsOnlyThatProcess(other);
    }
    a.close(listener);
}

TEST(LoopbackSocketLinux, PeerProcessOverIpv6) {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    std::uint32_t error = 0;
    const SocketValue listener = a.listen6(0, 4, error);
    if (listener == kNoSocket) GTEST_SKIP() << "no IPv6 loopback here (" << error << ")";
    sockaddr_in6 bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(::getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    PythonPeer other(a);
    ASSERT_NO_FATAL_FAILURE(acceptPythonPeer(listener, "::1", ntohs(bound.sin6_port), other));
    const SocketValue connection = other.connection;
    Ipv4End local4;
    Ipv4End peer4;
    EXPECT_FALSE(a.ends(connection, local4, peer4)) << "an IPv6 connection has no IPv4 ends";
    Ipv6End local;
    Ipv6End peer;
    ASSERT_TRUE(a.ends6(connection, local, peer));
    EXPECT_EQ(peer.address, kLoopbackAddress6);
    EXPECT_EQ(local.port, ntohs(bound.sin6_port));
    EXPECT_EQ(loopbackPeerProcessId(connection), static_cast<std::uint32_t>(std::stoul(other.said)));
    expectPeerIsOnlyThatProcess(other);
    a.close(listener);
}


// A child process of the test, killed and reaped with the scope unless it was already.
struct Child {
    pid_t pid = -1;
    Child() = default;
    explicit Child(pid_t p) : pid(p) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { end(); }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// Runs argv (a full path first) in a new process, when that process's id is `only` (any id for
// 0; otherwise the child ends at once); its id, or -1.
pid_t spawn(const std::vector<std::string>& argv, pid_t only = 0) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (only != 0 && ::getpid() != only) ::_exit(0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return child;
}

const char* const kNextIdFile = "/proc/sys/kernel/ns_last_pid";

// Whether the boot clock has passed the process's start tick (field 22 of /proc/<id>/stat): from
// then on a process that gets its id starts at a later tick, as it always does after a service.
bool livedPastItsStartTick(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text) || text.rfind(')') == std::string::npos) return false;
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
    }
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long hertz = ::sysconf(_SC_CLK_TCK);
    const unsigned long long ticks = static_cast<unsigned long long>(now.tv_sec) * hertz +
                                     static_cast<unsigned long long>(now.tv_nsec) / (1000000000 / hertz);
    return ticks > std::stoull(field) + 1;
}

// Runs argv as a process with the id `wanted`, by setting the namespace's last given id just
// below it (root only); -1 when another process took the id first.
pid_t spawnWithId(pid_t wanted, const std::vector<std::string>& argv) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        {
            std::ofstream last(kNextIdFile);
            last << (wanted - 1);
            last.close();
            if (!last) return -1;
        }
        const pid_t child = spawn(argv, wanted);
        if (child == wanted) return child;
        if (child > 0) ::waitpid(child, nullptr, 0);
        if (::kill(wanted, 0) == 0 || errno == EPERM) return -1;  // taken by another
    }
    return -1;
}

// /proc answers for a thread's id as for its process, with the process's descriptors: a
// thread's id names no process to hold or to own a connection, as on Windows.
TEST(LoopbackSocketLinux, AThreadsIdNamesNoProcess) {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    std::uint32_t error = 0;
    const SocketValue listener = a.listen(0, 4, error);
    ASSERT_NE(listener, kNoSocket) << error;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(a.localPort(listener));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(a.waitReadable(listener, 20000), 1);
    const SocketValue accepted = a.accept(listener);
    ASSERT_NE(accepted, kNoSocket);

    std::promise<std::uint32_t> named;
    std::promise<void> release;
    std::thread other([&named, done = release.get_future()] {
        named.set_value(static_cast<std::uint32_t>(::gettid()));
        done.wait();
    });
    const std::uint32_t thread = named.get_future().get();
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(loopbackPeerIs(a, accepted, self));
    EXPECT_FALSE(loopbackPeerIs(a, accepted, thread));
    EXPECT_TRUE(a.holdProcess(self));
    EXPECT_FALSE(a.holdProcess(thread));
    EXPECT_TRUE(linuxIsProcessId(self));
    EXPECT_FALSE(linuxIsProcessId(thread));
    EXPECT_EQ(linuxRunningProcessStartTicks(thread), 0u);
    release.set_value();
    other.join();
    ::close(client);
    a.close(accepted);
    a.close(listener);
}

TEST(LoopbackSocketLinux, AHoldEndsWithItsProcess) {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    Child child(spawn({"/bin/sleep", "60"}));
    ASSERT_GT(child.pid, 0);
    const auto id = static_cast<std::uint32_t>(child.pid);
    const auto held = a.holdProcess(id);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->ended());
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    // Killed, not yet reaped: a zombie holds no descriptor and is no process to serve.
    ASSERT_TRUE(host::testing::eventually([&] { return held->ended(); }));
    EXPECT_FALSE(a.holdProcess(id));
    child.end();
    EXPECT_TRUE(held->ended());
    EXPECT_FALSE(a.holdProcess(id));
}

// The kept process ends and a new process gets its very id and connects: the lookup names that
// id, but the kept process's hold has ended, so the connection is refused however long the id
// is kept.
TEST(LoopbackSocketLinux, TheProcessThatTookAKeptProcesssIdIsRefused) {
    if (::access(kNextIdFile, W_OK) != 0) GTEST_SKIP() << "giving a process a chosen id needs root (" << kNextIdFile << ")";
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    std::uint32_t error = 0;
    const SocketValue listener = a.listen(0, 4, error);
    ASSERT_NE(listener, kNoSocket) << error;
    const std::uint16_t port = a.localPort(listener);
    const std::vector<std::string> connecting = {
        "/usr/bin/python3", "-c",
        "import socket; s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + ")); s.recv(1)"};
    for (int round = 0; round < 5; ++round) {
        Child service(spawn({"/bin/sleep", "60"}));
        ASSERT_GT(service.pid, 0);
        const pid_t id = service.pid;
        ASSERT_TRUE(host::testing::eventually([&] { return livedPastItsStartTick(id); }));
        std::uint32_t answer = static_cast<std::uint32_t>(id);
        KeptProcessId kept([&answer] { return answer; }, 3600000, a.holdProcess);
        ASSERT_EQ(kept.get().processId, static_cast<std::uint32_t>(id));
        service.end();  // the service stops...
        answer = 0;
        Child taker(spawnWithId(id, connecting));  // ...and another process gets its id
        if (taker.pid != id) continue;
        ASSERT_EQ(a.waitReadable(listener, 20000), 1);
        const SocketValue connection = a.accept(listener);
        ASSERT_NE(connection, kNoSocket);
        EXPECT_TRUE(loopbackPeerIs(a, connection, static_cast<std::uint32_t>(id)))
            << "the process with the kept id holds the connection";
        EXPECT_FALSE(loopbackPeerIsKept(a, connection, kept));
        a.shutdownBoth(connection);
        a.close(connection);
        a.close(listener);
        return;
    }
    a.close(listener);
    GTEST_SKIP() << "other processes took the ended process's id first, five times";
}

}  // namespace
}  // namespace host

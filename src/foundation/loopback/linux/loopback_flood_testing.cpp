#include "foundation/loopback/linux/loopback_flood_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/platform/linux/owned_child_testing.h"

namespace host::testing {
namespace {

std::uint64_t monotonicNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kLoopbackAddress);
    return a;
}

// The child's loop: only calls that are safe after a fork of a threaded process.
[[noreturn]] void flood(int report, std::uint16_t port, std::uint32_t perSecond, std::uint32_t durationMs) {
    const sockaddr_in address = loopbackAddress(port);
    const std::uint64_t start = monotonicNs();
    const std::uint64_t end = start + static_cast<std::uint64_t>(durationMs) * 1000000ull;
    const std::uint64_t spacing = 1000000000ull / (perSecond == 0 ? 1 : perSecond);
    FloodCount count;
    for (std::uint64_t next = start; next < end; next += spacing) {
        std::uint64_t now = monotonicNs();
        if (now < next) {
            const std::uint64_t wait = next - now;
            const timespec pause{static_cast<time_t>(wait / 1000000000ull), static_cast<long>(wait % 1000000000ull)};
            ::nanosleep(&pause, nullptr);
        }
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) continue;
        ++count.attempts;
        bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (!connected && errno == EINPROGRESS) {
            // A full queue drops the handshake: wait no longer than this connect's turn.
            now = monotonicNs();
            const int waitMs = now >= next + spacing ? 0 : static_cast<int>((next + spacing - now) / 1000000ull);
            pollfd p{s, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            connected = ::poll(&p, 1, waitMs) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                        error == 0;
        }
        if (connected) ++count.connected;
        ::close(s);
    }
    (void)!::write(report, &count, sizeof count);
    ::_exit(0);
}

}  // namespace

ConnectFlood::ConnectFlood(std::uint16_t port, std::uint32_t perSecond, std::uint32_t durationMs) {
    // Looked up before the fork: the child may not read files through the C library.
    const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : ::geteuid();
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : ::getegid();
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = forkOwnedChild();
    if (pid_ == 0) {
        ::close(pipeEnds[0]);
        if (nobody != nullptr &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(2);
        // Another user's credentials clear the death signal: set again.
        endWithParent(parent);
        flood(pipeEnds[1], port, perSecond, durationMs);
    }
    ::close(pipeEnds[1]);
    if (pid_ < 0) {
        ::close(pipeEnds[0]);
        return;
    }
    report_ = pipeEnds[0];
    anotherUser_ = nobody != nullptr && uid != ::geteuid();
}

ConnectFlood::~ConnectFlood() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
}

bool ConnectFlood::over() {
    if (count_) return true;
    if (report_ < 0) return true;
    pollfd p{report_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

std::optional<FloodCount> ConnectFlood::finish(std::uint32_t limitMs) {
    if (count_ || report_ < 0) return count_;
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limitMs)) != 1) return std::nullopt;
    FloodCount count;
    if (::read(report_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) count_ = count;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return count_;
}

SocketValue connectLoopbackWithin(std::uint16_t port, std::uint32_t limitMs) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return kNoSocket;
    const sockaddr_in address = loopbackAddress(port);
    bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::poll(&p, 1, static_cast<int>(limitMs)) == 1 &&
                    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    if (!connected) {
        ::close(s);
        return kNoSocket;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    return s;
}

std::optional<std::uint64_t> timedExchange(std::uint16_t port, const std::string& request, bool halfClose,
                                           const std::function<bool(const std::string&, bool ended)>& whole,
                                           std::uint32_t limitMs) {
    const std::uint64_t start = monotonicNs() / 1000000ull;
    const SocketValue connection = connectLoopbackWithin(port, limitMs);
    if (connection == kNoSocket) return std::nullopt;
    const int s = static_cast<int>(connection);
    bool sent = true;
    for (std::size_t done = 0; sent && done < request.size();) {
        const ssize_t n = ::send(s, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        sent = n > 0;
        if (sent) done += static_cast<std::size_t>(n);
    }
    if (sent && halfClose) ::shutdown(s, SHUT_WR);
    std::string got;
    bool ended = false;
    bool done = false;
    while (sent && !(done = whole(got, ended)) && !ended) {
        const std::uint64_t spent = monotonicNs() / 1000000ull - start;
        pollfd p{s, POLLIN, 0};
        if (spent >= limitMs || ::poll(&p, 1, static_cast<int>(limitMs - spent)) != 1) break;
        char buffer[4096];
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        ended = n <= 0;
    }
    if (ended && !done) done = whole(got, ended);
    ::close(s);
    if (!done) return std::nullopt;
    return monotonicNs() / 1000000ull - start;
}

FloodRun floodWhileAsking(std::uint16_t port, const std::function<std::optional<std::uint64_t>()>& ask) {
    FloodRun run;
    const std::uint64_t start = monotonicNs() / 1000000ull;
    ConnectFlood flood(port, kFloodPerSecond, kFloodMs);
    run.started = flood.started();
    run.anotherUser = flood.anotherUser();
    if (!run.started) return run;
    while (!flood.over()) {
        const std::optional<std::uint64_t> took = ask();
        if (!took) {
            run.unansweredAtMs = monotonicNs() / 1000000ull - start;
            return run;  // the flood ends with `flood`
        }
        run.worstDuringMs = std::max(run.worstDuringMs, *took);
        ++run.askedDuring;
        // Paced as a client's requests come, not a wait for any state.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.count = flood.finish(10000);
    run.floodMs = monotonicNs() / 1000000ull - start;
    for (int i = 0; i < 5; ++i) run.after.push_back(ask());
    return run;
}

void expectAnsweredThroughFlood(const FloodRun& run) {
    ASSERT_TRUE(run.started);
    if (!run.anotherUser) std::printf("the flood ran as this user (the test is not root)\n");
    ASSERT_FALSE(run.unansweredAtMs.has_value()) << "a request went unanswered (closed, or nothing in " << kFloodAnswerLimitMs
                                                 << " ms), " << *run.unansweredAtMs << " ms into the flood";
    ASSERT_TRUE(run.count.has_value());
    EXPECT_GE(run.count->attempts, 300ull * kFloodMs / 1000) << "the flood was not one";
    EXPECT_GT(run.askedDuring, 0u);
    std::printf("%zu requests during the flood, the slowest answered in %llu ms\n", run.askedDuring,
                static_cast<unsigned long long>(run.worstDuringMs));
    for (std::size_t i = 0; i < run.after.size(); ++i)
        EXPECT_TRUE(run.after[i].has_value()) << "request " << i << " after the flood";
}

}  // namespace host::testing

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transport/host_channel_socket.h"
#include "transport/linux/tls_loopback_server_testing.h"
#include "transport/linux/websocket_server_testing.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/crypto/released_blocks_testing.h"
#include "foundation/platform/linux/task_limit_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/thread_start_testing.h"

namespace host {
namespace {

// A name lookup slower than its time-out must fail the request, not the process: the time-out
// once closed a socket that did not exist yet.
TEST(LinuxChannelSocket, NameLookupPastItsTimeoutFailsTheRequest) {
    const HostChannelAccess access = linuxHostChannelAccess();
    ChannelTimeouts timeouts;
    timeouts.resolveMs = 1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::uint32_t error = 0;
        const ChannelHandle session = access.openSession(u"test", timeouts, error);
        ASSERT_EQ(error, 0u);
        const ChannelHandle connection = access.connect(session, u"zorvane-no-such-host.invalid", 443, error);
        ASSERT_EQ(error, 0u);
        const ChannelHandle request = access.openRequest(connection, u"/api/v1/hosts/channel", true, error);
        ASSERT_EQ(error, 0u);
        const std::uint32_t sent = access.sendRequest(request, u"Authorization: Host secret\r\n");
        EXPECT_TRUE(sent == kWinHttpTimeout || sent == kWinHttpNameNotResolved) << sent;
        EXPECT_NE(access.receiveResponse(request), 0u);
    }
}

// A loopback listener for one peer, or -1.
int listenOnLoopback() {
    std::uint16_t port = 0;
    return testing::listenOnLoopback(port);
}

std::uint16_t localPort(int listener) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    return ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0 ? ntohs(address.sin_port) : 0;
}

// The channel's WebSocket to a loopback peer on `port`, through the binding's whole upgrade; null
// when a step fails.
ChannelHandle upgradedChannel(const HostChannelAccess& access, std::uint16_t port, const ChannelTimeouts& timeouts) {
    std::uint32_t error = 0;
    const ChannelHandle session = access.openSession(u"test", timeouts, error);
    const ChannelHandle connection = access.connect(session, u"127.0.0.1", port, error);
    const ChannelHandle request = access.openRequest(connection, u"/channel", false, error);
    if (access.sendRequest(request, u"X-Test: 1\r\n") != 0 || access.receiveResponse(request) != 0) return nullptr;
    return access.completeUpgrade(request, error);
}

// The peer's side of the upgrade on the listener's next connection: true once the answer is
// sent; `fd` is the accepted connection (or -1) either way.
bool acceptUpgrade(int listener, int& fd) {
    fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return false;
    std::string head;
    if (!testing::readHttpHead(fd, head)) return false;
    const std::string answer = testing::webSocketUpgradeAnswer(head);
    return ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
}

// A loopback WebSocket peer that completes the upgrade and reads one message's frames.
struct FrameSeen {
    int opcode = 0;
    bool fin = false;
    std::vector<std::uint8_t> payload;
};

bool readExactly(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A frame as the protocol lays it out: opcode and fin in the first byte, a masked client
// payload with 16- or 64-bit lengths. False at the connection's end or on a frame no client
// may send (reserved bits, unknown opcode, unmasked, a control frame over 125 bytes).
bool readFrame(int fd, FrameSeen& frame) {
    std::uint8_t head[2];
    if (!readExactly(fd, head, 2)) return false;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    const bool known = frame.opcode <= 2 || (frame.opcode >= 8 && frame.opcode <= 10);
    if ((head[0] & 0x70) != 0 || !known || (head[1] & 0x80) == 0) return false;
    std::uint64_t length = head[1] & 0x7F;
    if (frame.opcode >= 8 && length > 125) return false;
    if (length >= 126) {
        std::uint8_t extended[8];
        const std::size_t n = length == 126 ? 2 : 8;
        if (!readExactly(fd, extended, n)) return false;
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = length << 8 | extended[i];
    }
    std::uint8_t mask[4] = {};
    if (!readExactly(fd, mask, 4)) return false;
    frame.payload.resize(length);
    if (!readExactly(fd, frame.payload.data(), length)) return false;
    for (std::size_t i = 0; i < length; ++i) frame.payload[i] ^= mask[i % 4];
    return true;
}

std::vector<FrameSeen> readMessage(int fd) {
    std::vector<FrameSeen> frames;
    for (FrameSeen frame; readFrame(fd, frame);) {
        frames.push_back(std::move(frame));
        if (frames.back().fin) break;
    }
    return frames;
}

// The channel's TCP socket found among the process's descriptors by its peer's port.
std::optional<int> noDelayOfConnectionTo(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port) {
            continue;
        }
        int value = 0;
        socklen_t valueSize = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &valueSize) != 0) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

// The broker closes (1012, then the end of TCP) while the host still sends: the channel's
// receive sees the close and lets go of its handle, and the sender, whose next message the
// closed socket refuses, holds the last one. Releasing it must end the socket's I/O thread and
// its resolver thread and close its descriptors (epoll, timerfd, eventfd, the connection), on
// whichever thread the release happens. The whole exchange runs on one core, where a woken
// sender runs before the I/O thread has left the handler that woke it.
TEST(LinuxChannelSocket, APeerClosingWhileSendsAreQueuedLeavesNoThreadOrDescriptor) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = ::sched_getcpu();
    CPU_SET(cpu >= 0 && CPU_ISSET(cpu, &before) ? cpu : 0, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // Given back however the test ends: the program's later tests run on every core.
    struct Restore {
        const cpu_set_t& cores;
        ~Restore() { ::sched_setaffinity(0, sizeof cores, &cores); }
    } restore{before};

    const HostChannelAccess access = linuxHostChannelAccess();
    // The first connection makes what lasts for the process (OpenSSL's and the resolver's own).
    const auto exchange = [&access] {
        const int listener = listenOnLoopback();
        if (listener < 0) return false;
        const std::uint16_t port = localPort(listener);
        std::thread peer([&] {
            int fd = -1;
            if (acceptUpgrade(listener, fd)) {
                const std::uint8_t restart[] = {0x88, 2, 0x03, 0xF4};
                ::send(fd, restart, sizeof restart, MSG_NOSIGNAL);
                // A server ends TCP first after its close; then on until the host's end.
                ::shutdown(fd, SHUT_WR);
                timeval limit{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                char buffer[16384];
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
            }
            if (fd >= 0) ::close(fd);
        });
        ChannelHandle socket = upgradedChannel(access, port, ChannelTimeouts{});
        bool upgraded = socket != nullptr;
        std::atomic<bool> received{false};
        std::thread receiver([&access, &received, held = socket]() mutable {
            std::vector<std::uint8_t> buffer(4096);
            std::uint32_t read = 0, type = 0;
            while (held && access.receive(held, buffer.data(), static_cast<std::uint32_t>(buffer.size()), read, type) ==
                               0 &&
                   type != kWebSocketClose) {
            }
            held.reset();
            received = true;
        });
        const std::uint8_t message[] = {'{', '}'};
        while (socket && (access.send(socket, kWebSocketUtf8Message, message, sizeof message) == 0 || !received)) {
        }
        socket.reset();
        receiver.join();
        peer.join();
        ::close(listener);
        return upgraded;
    };
    ASSERT_TRUE(exchange());
    const std::size_t threads = entriesIn("/proc/self/task");
    const std::size_t descriptors = entriesIn("/proc/self/fd");
    int upgraded = 0;
    for (int run = 0; run < 300; ++run) upgraded += exchange() ? 1 : 0;
    EXPECT_EQ(upgraded, 300);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
}

// A connection whose thread cannot start (no thread or memory left) fails with its error, as
// WinHTTP's does, and the next one connects: the socket's own I/O thread refused once.
TEST(LinuxChannelSocket, AConnectionWhoseIoThreadCannotStartFailsAndTheNextConnects) {
    const HostChannelAccess access = linuxHostChannelAccess();
    const int listener = listenOnLoopback();
    ASSERT_GE(listener, 0);
    const std::uint16_t port = localPort(listener);
    {
        testing::RefusedThreadStarts refused(ThreadRole::channelSocket, 1);
        std::uint32_t error = 0;
        const ChannelHandle session = access.openSession(u"test", ChannelTimeouts{}, error);
        const ChannelHandle connection = access.connect(session, u"127.0.0.1", port, error);
        const ChannelHandle request = access.openRequest(connection, u"/channel", false, error);
        EXPECT_EQ(access.sendRequest(request, u"X-Test: 1\r\n"), kErrorNotEnoughMemory);
        EXPECT_EQ(refused.left(), 0u);
    }
    int fd = -1;
    std::thread peer([&] { acceptUpgrade(listener, fd); });
    EXPECT_NE(upgradedChannel(access, port, ChannelTimeouts{}), nullptr) << "the next connection is upgraded";
    peer.join();
    if (fd >= 0) ::close(fd);
    ::close(listener);
}

// The same with Asio's own resolver thread, which the system refuses at a task limit: the name
// lookup fails with the error, where its exception once left the I/O thread and ended the
// process. The limit lets the I/O thread start and not the resolver's.
TEST(LinuxChannelSocket, ANameLookupWhoseResolverThreadCannotStartFailsAndTheProcessGoesOn) {
    const int listener = listenOnLoopback();
    ASSERT_GE(listener, 0);
    const std::uint16_t port = localPort(listener);
    const std::optional<int> code = testing::runUnderTaskLimit(2, [&](const testing::LiftTaskLimit& lift) {
        const HostChannelAccess access = linuxHostChannelAccess();
        std::uint32_t error = 0;
        const ChannelHandle session = access.openSession(u"test", ChannelTimeouts{}, error);
        const ChannelHandle connection = access.connect(session, u"localhost", port, error);
        const ChannelHandle request = access.openRequest(connection, u"/channel", false, error);
        if (access.sendRequest(request, u"X-Test: 1\r\n") != kErrorNotEnoughMemory) return 3;
        if (!lift()) return 125;
        int fd = -1;
        std::thread peer([&] { acceptUpgrade(listener, fd); });
        const bool upgraded = upgradedChannel(access, port, ChannelTimeouts{}) != nullptr;
        peer.join();
        return upgraded ? 0 : 4;
    });
    ::close(listener);
    if (!code) GTEST_SKIP() << "a task limit of its own needs a user of its own, which only root can take";
    EXPECT_NE(*code, 125) << "the child could not take a user and a task limit of its own";
    EXPECT_NE(*code, 3) << "the lookup did not fail with ERROR_NOT_ENOUGH_MEMORY";
    EXPECT_NE(*code, 4) << "the next connection was not upgraded";
    EXPECT_EQ(*code, 0) << "128 + 6: the process ended (std::terminate)";
}

// Once upgraded over TLS, the connection keeps no copy of its upgrade request with the host
// token: no block that its first message or its end gives back holds it. The TLS stream had
// gathered the request's buffers into a buffer of its own and kept it until its next gathered
// write (a relay may never make one) or its end.
TEST(LinuxChannelSocket, AnUpgradedTlsConnectionKeepsNoCopyOfItsUpgradeRequest) {
    static const char kToken[] = "Upgrade-Marker-e4a9d1-TokenTokenTokenToken";
    ScopedLinuxRoot root;
    const std::filesystem::path pem = root.path() / "server.pem";
    std::mutex lock;
    std::condition_variable changed;
    bool watched = false;
    testing::TlsLoopbackServer server(pem);
    ASSERT_NE(server.port(), 0);
    const testing::ScopedCertificateTrust trust(pem);
    // Releases the server's side however the test ends, after the client's handles are gone.
    struct Release {
        std::mutex& lock;
        std::condition_variable& changed;
        bool& watched;
        ~Release() {
            {
                std::lock_guard guard(lock);
                watched = true;
            }
            changed.notify_all();
        }
    } release{lock, changed, watched};
    server.serveOne([&](SSL* tls) {
        char head[4096];
        std::size_t length = 0;
        if (!testing::readTlsHead(tls, head, sizeof head, length)) return;
        const std::string answer = testing::webSocketUpgradeAnswer(std::string(head, length));
        secureZero(head, sizeof head);
        if (!testing::writeTls(tls, answer.data(), answer.size())) return;
        testing::drainTls(tls);
        // This side's copies of the request go only once the watch is over.
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return watched; });
    });

    const HostChannelAccess access = linuxHostChannelAccess();
    std::uint32_t error = 0;
    ChannelHandle session = access.openSession(u"test", ChannelTimeouts{}, error);
    ChannelHandle connection = access.connect(session, u"127.0.0.1", server.port(), error);
    ChannelHandle request = access.openRequest(connection, u"/api/v1/hosts/channel", true, error);
    ASSERT_TRUE(request);
    ASSERT_EQ(sendHostAuthorizedRequest(access, request, kToken, u"X-Zorvane-Host-Protocol: capabilities-v1\r\n"), 0u);
    ASSERT_EQ(access.receiveResponse(request), 0u);
    std::uint32_t status = 0;
    EXPECT_EQ(access.queryStatus(request, status), 0u);
    EXPECT_EQ(status, 101u);
    ChannelHandle socket = access.completeUpgrade(request, error);
    ASSERT_TRUE(socket);
    int hits = -1;
    {
        const std::string needle = std::string("ization: Host ") + std::string(kToken, 24);
        const testing::ReleasedBlockWatch watch({needle});
        const std::uint8_t message[] = {'{', '}'};
        EXPECT_EQ(access.send(socket, kWebSocketUtf8Message, message, sizeof message), 0u);
        access.closeHandle(socket);
        socket.reset();
        request.reset();
        connection.reset();
        session.reset();
        hits = watch.hits();
    }
    EXPECT_EQ(hits, 0);
}

// A media message leaves at once (no Nagle on the channel socket) and still as the frames a
// WinHTTP client sends: 8 KiB binary fragments, continuations, the last one final; a whole
// message (print, drive) as one frame however large.
TEST(LinuxChannelSocket, MessagesLeaveAsWinHttpFramesOnASocketWithoutNagle) {
    const int listener = listenOnLoopback();
    ASSERT_GE(listener, 0);
    const std::uint16_t port = localPort(listener);

    std::vector<FrameSeen> frames;
    std::vector<FrameSeen> whole;
    std::thread peer([&] {
        int fd = -1;
        if (acceptUpgrade(listener, fd)) {
            frames = readMessage(fd);
            whole = readMessage(fd);
        }
        ::close(fd);
    });

    const HostChannelAccess access = linuxHostChannelAccess();
    const ChannelHandle socket = upgradedChannel(access, port, ChannelTimeouts{});
    ASSERT_TRUE(socket);
    EXPECT_EQ(noDelayOfConnectionTo(port), std::optional<int>(1));

    std::vector<std::uint8_t> message(2 * kWebSocketFragmentBytes + 3000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    EXPECT_EQ(sendWebSocketMessage(access, socket, false, message.data(), message.size()), 0u);
    EXPECT_EQ(access.send(socket, kWebSocketBinaryMessage, message.data(), static_cast<std::uint32_t>(message.size())),
              0u);
    peer.join();
    ::close(listener);
    access.closeHandle(socket);

    ASSERT_EQ(frames.size(), 3u);
    const int opcodes[] = {2, 0, 0};
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].opcode, opcodes[i]);
        EXPECT_EQ(frames[i].fin, i == 2);
        EXPECT_EQ(frames[i].payload.size(), i < 2 ? kWebSocketFragmentBytes : 3000u);
        joined.insert(joined.end(), frames[i].payload.begin(), frames[i].payload.end());
    }
    EXPECT_EQ(joined, message);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].opcode, 2);
    EXPECT_EQ(whole[0].payload, message);
}

// The caller waits once per message, yet a peer that stops reading still ends the send with a
// time-out rather than holding the sender for good.
TEST(LinuxChannelSocket, MessageToAPeerThatStopsReadingTimesOut) {
    const int listener = listenOnLoopback();
    ASSERT_GE(listener, 0);
    const std::uint16_t port = localPort(listener);

    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread peer([&] {
        int fd = -1;
        acceptUpgrade(listener, fd);
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return done; });
        ::close(fd);
    });

    const HostChannelAccess access = linuxHostChannelAccess();
    ChannelTimeouts timeouts;
    timeouts.sendMs = 300;
    const ChannelHandle socket = upgradedChannel(access, port, timeouts);
    ASSERT_TRUE(socket);

    // Far more than loopback's socket buffers hold.
    const std::vector<std::uint8_t> message(64u << 20, 0x5A);
    EXPECT_EQ(sendWebSocketMessage(access, socket, false, message.data(), message.size()), kWinHttpTimeout);
    {
        std::lock_guard guard(lock);
        done = true;
    }
    changed.notify_all();
    peer.join();
    ::close(listener);
    access.closeHandle(socket);
}


// A message's fragments leave in one write while Beast answers the peer's ping on the read
// side: the pong must come between whole frames, never inside one, and a message begun with
// a fragment send continues in the next send.
TEST(LinuxChannelSocket, APongFromTheReadSideLeavesBetweenWholeFrames) {
    const int listener = listenOnLoopback();
    ASSERT_GE(listener, 0);
    const std::uint16_t port = localPort(listener);

    // Far more than the socket buffers hold, so the write is under way when the pong is due.
    std::vector<std::uint8_t> message(8u << 20);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
    const std::vector<std::uint8_t> first = {1, 2, 3}, second = {4, 5};

    std::vector<FrameSeen> frames;
    bool malformed = false;
    std::thread peer([&] {
        int fd = -1;
        if (acceptUpgrade(listener, fd)) {
            // The ping once the long message's first frame is in, then on until the pong and
            // both messages' last frames.
            const std::uint8_t ping[] = {0x89, 4, 'p', 'i', 'n', 'g'};
            int finals = 0, dataFrames = 0;
            bool pong = false;
            while (finals < 2 || !pong) {
                FrameSeen frame;
                if (!readFrame(fd, frame)) {
                    malformed = true;
                    break;
                }
                pong = pong || frame.opcode == 10;
                if (frame.opcode <= 2 && frame.fin) ++finals;
                if (frame.opcode <= 2 && ++dataFrames == 3 &&
                    ::send(fd, ping, sizeof ping, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ping)) {
                    break;
                }
                frames.push_back(std::move(frame));
            }
        }
        ::close(fd);
    });

    const HostChannelAccess access = linuxHostChannelAccess();
    const ChannelHandle socket = upgradedChannel(access, port, ChannelTimeouts{});
    ASSERT_TRUE(socket);
    // The channel's receive loop: Beast answers the ping from here.
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(4096);
        std::uint32_t read = 0, type = 0;
        while (access.receive(socket, buffer.data(), static_cast<std::uint32_t>(buffer.size()), read, type) == 0 &&
               type != kWebSocketClose) {
        }
    });

    EXPECT_EQ(access.send(socket, kWebSocketBinaryFragment, first.data(), 3), 0u);
    EXPECT_EQ(access.send(socket, kWebSocketBinaryMessage, second.data(), 2), 0u);
    EXPECT_EQ(sendWebSocketMessage(access, socket, false, message.data(), message.size()), 0u);
    peer.join();
    access.closeHandle(socket);
    reader.join();
    ::close(listener);

    EXPECT_FALSE(malformed);
    std::vector<std::uint8_t> joined;
    int pongs = 0;
    std::vector<int> opcodes;
    for (const FrameSeen& frame : frames) {
        if (frame.opcode == 10) {
            ++pongs;
            EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), "ping");
            continue;
        }
        opcodes.push_back(frame.opcode);
        joined.insert(joined.end(), frame.payload.begin(), frame.payload.end());
    }
    EXPECT_EQ(pongs, 1);
    ASSERT_EQ(opcodes.size(), 2 + message.size() / kWebSocketFragmentBytes);
    EXPECT_EQ(opcodes[0], 2);
    EXPECT_EQ(opcodes[1], 0);
    EXPECT_EQ(opcodes[2], 2);
    for (std::size_t i = 3; i < opcodes.size(); ++i) ASSERT_EQ(opcodes[i], 0) << i;
    std::vector<std::uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_TRUE(joined == expected);
}

// A close frame from the peer is reported as the close it is, with its code, however the peer
// ends TCP after it: a reset (or a TLS peer without its closing alert) fails the client's
// closing handshake, yet the close had arrived. Without a close frame, a reset or an end of the
// stream is the connection error it is, not a close.
TEST(LinuxChannelSocket, APeersCloseIsACloseHoweverTheConnectionEndsAfterIt) {
    enum class End { afterTheAnswer, resetAfterTheAnswer, atOnce, resetWithoutAnswer, closeWithoutAnswer };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;  // as the protocol lays out an unmasked server frame
        std::uint16_t code;
        End end;
        std::uint32_t error;  // of the receive: 0 with a close
    };
    const std::vector<std::uint8_t> restart = {0x88, 2, 0x03, 0xF4};  // 1012
    const std::vector<std::uint8_t> halfText = {0x81, 10, 'h', 'a', 'l', 'f'};
    const Case cases[] = {
        {"an orderly end after the closing handshake", restart, 1012, End::afterTheAnswer, 0},
        {"a reset after the closing handshake", restart, 1012, End::resetAfterTheAnswer, 0},
        {"an end right after the close frame", restart, 1012, End::atOnce, 0},
        {"a close without a code, then a reset", {0x88, 0}, 0, End::resetAfterTheAnswer, 0},
        {"a reset with no close frame", {}, 0, End::resetWithoutAnswer, kWinHttpConnectionError},
        {"an end of stream with no close frame", {}, 0, End::closeWithoutAnswer, kWinHttpConnectionError},
        {"a reset inside a text frame", halfText, 0, End::resetWithoutAnswer, kWinHttpConnectionError},
        {"an end of stream inside a text frame", halfText, 0, End::closeWithoutAnswer, kWinHttpConnectionError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int listener = listenOnLoopback();
        ASSERT_GE(listener, 0);
        const std::uint16_t port = localPort(listener);
        FrameSeen answer;
        std::thread peer([&] {
            int fd = -1;
            if (acceptUpgrade(listener, fd) &&
                ::send(fd, c.frame.data(), c.frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(c.frame.size())) {
                if (c.end == End::atOnce) {
                    ::shutdown(fd, SHUT_WR);
                    readFrame(fd, answer);
                } else if (c.end == End::resetWithoutAnswer) {
                    const linger reset{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                } else if (c.end != End::closeWithoutAnswer && readFrame(fd, answer) &&
                           c.end == End::resetAfterTheAnswer) {
                    const linger reset{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
            }
            ::close(fd);
        });

        const HostChannelAccess access = linuxHostChannelAccess();
        const ChannelHandle socket = upgradedChannel(access, port, ChannelTimeouts{});
        ASSERT_TRUE(socket);
        std::vector<std::uint8_t> buffer(16384);
        std::uint32_t read = 99, type = 99;
        // The bytes of a frame cut short may come first, as a fragment.
        std::uint32_t error = 0;
        for (int i = 0; i < 4; ++i) {
            error = access.receive(socket, buffer.data(), static_cast<std::uint32_t>(buffer.size()), read, type);
            if (error != 0 || (type != kWebSocketUtf8Fragment && type != kWebSocketBinaryFragment)) break;
        }
        EXPECT_EQ(error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(type, kWebSocketClose);
            EXPECT_EQ(read, 0u);
            std::uint16_t code = 1;
            EXPECT_EQ(access.queryCloseStatus(socket, code), 0u);
            EXPECT_EQ(code, c.code);
        } else {
            EXPECT_NE(type, kWebSocketClose);
        }
        peer.join();
        if (c.error == 0) { EXPECT_EQ(answer.opcode, 8) << "the client answered the close"; }
        access.closeHandle(socket);
        ::close(listener);
    }
}

// The close after the channel's last message ("host.closing"), while the broker is still
// writing a large message: the host reads and drops it, so the connection ends with an orderly
// end and the broker reads the notice. A close with those bytes unread would be a reset, on
// which a broker's stack may drop the notice it had not read yet; this peer, reading only once
// its own write has ended, counts any reset as that loss.
TEST(LinuxChannelSocket, ACloseAfterTheLastMessageLetsAPeerStillWritingReadIt) {
    const std::string notice = "{\"type\":\"host.closing\",\"reason\":\"service_stopping\"}";
    const HostChannelAccess access = linuxHostChannelAccess();
    ASSERT_TRUE(access.drainAndClose);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const int listener = listenOnLoopback();
        ASSERT_GE(listener, 0);
        const std::uint16_t port = localPort(listener);
        std::mutex lock;
        std::condition_variable changed;
        bool writing = false;
        bool reset = false;
        FrameSeen last;
        std::thread peer([&] {
            int fd = -1;
            if (acceptUpgrade(listener, fd)) {
                // One binary message of 512 KiB, well within what the host drains; the small send
                // buffer keeps the peer writing it until the host reads.
                const int small = 16384;
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                constexpr std::uint64_t kLength = 512u << 10;
                std::vector<std::uint8_t> message = {0x82, 127};
                for (int b = 7; b >= 0; --b) message.push_back(static_cast<std::uint8_t>(kLength >> (8 * b)));
                message.resize(message.size() + kLength, 0x33);
                std::size_t sent = 0;
                while (sent < message.size()) {
                    const ssize_t n = ::send(fd, message.data() + sent, std::min<std::size_t>(65536, message.size() - sent),
                                             MSG_NOSIGNAL);
                    if (n <= 0) {
                        reset = true;
                        break;
                    }
                    sent += static_cast<std::size_t>(n);
                    {
                        std::lock_guard guard(lock);
                        writing = true;
                    }
                    changed.notify_all();
                }
                if (!readFrame(fd, last)) reset = true;
                // An orderly end, and no reset after it: Linux keeps the bytes that came before a
                // reset and ends the read at the FIN before it, but leaves the reset as an error.
                char byte = 0;
                int error = 0;
                socklen_t size = sizeof error;
                if (::recv(fd, &byte, 1, 0) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
                    error != 0)
                    reset = true;
            }
            {
                std::lock_guard guard(lock);
                writing = true;
            }
            changed.notify_all();
            ::close(fd);
        });

        const ChannelHandle socket = upgradedChannel(access, port, ChannelTimeouts{});
        ASSERT_TRUE(socket);
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return writing; });
        }
        EXPECT_EQ(sendWebSocketMessage(access, socket, true, reinterpret_cast<const std::uint8_t*>(notice.data()),
                                       notice.size()),
                  0u);
        access.drainAndClose(socket);
        peer.join();
        ::close(listener);
        EXPECT_FALSE(reset);
        EXPECT_EQ(last.opcode, 1);
        EXPECT_EQ(std::string(last.payload.begin(), last.payload.end()), notice);
    }
}

}  // namespace
}  // namespace host

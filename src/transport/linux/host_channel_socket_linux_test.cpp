#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transport/host_channel_socket.h"
#include "transport/linux/websocket_server_testing.h"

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

// Frames as the protocol lays them out: opcode and fin in the first byte, a masked client
// payload with 16- or 64-bit lengths.
std::vector<FrameSeen> readMessage(int fd) {
    std::vector<FrameSeen> frames;
    std::vector<FrameSeen> whole;
    for (;;) {
        std::uint8_t head[2];
        if (!readExactly(fd, head, 2)) return frames;
        FrameSeen frame;
        frame.fin = (head[0] & 0x80) != 0;
        frame.opcode = head[0] & 0x0F;
        std::uint64_t length = head[1] & 0x7F;
        if (length >= 126) {
            std::uint8_t extended[8];
            const std::size_t n = length == 126 ? 2 : 8;
            if (!readExactly(fd, extended, n)) return frames;
            length = 0;
            for (std::size_t i = 0; i < n; ++i) length = length << 8 | extended[i];
        }
        std::uint8_t mask[4] = {};
        if ((head[1] & 0x80) != 0 && !readExactly(fd, mask, 4)) return frames;
        frame.payload.resize(length);
        if (!readExactly(fd, frame.payload.data(), length)) return frames;
        for (std::size_t i = 0; i < length; ++i) frame.payload[i] ^= mask[i % 4];
        frames.push_back(std::move(frame));
        if (frames.back().fin) return frames;
    }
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

// A media message leaves at once (no Nagle on the channel socket) and still as the frames a
// WinHTTP client sends: 8 KiB binary fragments, continuations, the last one final; a whole
// message (print, drive) as one frame however large.
TEST(LinuxChannelSocket, MessagesLeaveAsWinHttpFramesOnASocketWithoutNagle) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addressSize = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &addressSize), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    std::vector<FrameSeen> frames;
    std::vector<FrameSeen> whole;
    std::thread peer([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        if (testing::readHttpHead(fd, head)) {
            const std::string answer = testing::webSocketUpgradeAnswer(head);
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size())) {
                frames = readMessage(fd);
                whole = readMessage(fd);
            }
        }
        ::close(fd);
    });

    const HostChannelAccess access = linuxHostChannelAccess();
    std::uint32_t error = 0;
    const ChannelHandle session = access.openSession(u"test", ChannelTimeouts{}, error);
    const ChannelHandle connection = access.connect(session, u"127.0.0.1", port, error);
    const ChannelHandle request = access.openRequest(connection, u"/channel", false, error);
    ASSERT_EQ(access.sendRequest(request, u"X-Test: 1\r\n"), 0u);
    ASSERT_EQ(access.receiveResponse(request), 0u);
    const ChannelHandle socket = access.completeUpgrade(request, error);
    ASSERT_TRUE(socket) << error;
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
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addressSize = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &addressSize), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread peer([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        if (testing::readHttpHead(fd, head)) {
            const std::string answer = testing::webSocketUpgradeAnswer(head);
            (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return done; });
        ::close(fd);
    });

    const HostChannelAccess access = linuxHostChannelAccess();
    ChannelTimeouts timeouts;
    timeouts.sendMs = 300;
    std::uint32_t error = 0;
    const ChannelHandle session = access.openSession(u"test", timeouts, error);
    const ChannelHandle connection = access.connect(session, u"127.0.0.1", port, error);
    const ChannelHandle request = access.openRequest(connection, u"/channel", false, error);
    ASSERT_EQ(access.sendRequest(request, u"X-Test: 1\r\n"), 0u);
    ASSERT_EQ(access.receiveResponse(request), 0u);
    const ChannelHandle socket = access.completeUpgrade(request, error);
    ASSERT_TRUE(socket) << error;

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

}  // namespace
}  // namespace host

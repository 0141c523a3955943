// A neighbour's connect flood against the drive listener: another user's process connects and
// closes in a loop while the redirector (this process) goes on asking; its requests are answered
// in time during the flood and after it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"
#include "foundation/loopback/linux/loopback_flood_testing.h"
#include "foundation/time/wait_testing.h"

namespace host::drive::webdav {
namespace {

using testing::FakeDrive;

const std::string kFloodToken = "Zorvane-" + std::string(43, 'F');
constexpr std::uint32_t kFloodPerSecond = 500;
constexpr std::uint32_t kFloodMs = 15000;

std::uint64_t nowMs() { return steadyMilliseconds(); }

// How long one GET on a fresh connection took to be answered whole; none when it was not within
// `limitMs` (the limit only keeps a stalled listener from holding the test).
std::optional<std::uint64_t> timedGet(std::uint16_t port, std::uint32_t limitMs) {
    const std::uint64_t start = nowMs();
    const SocketValue s = host::testing::connectLoopbackWithin(port, limitMs);
    if (s == kNoSocket) return std::nullopt;
    const std::string request = "GET /" + kFloodToken + "/f.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string got;
    bool whole = testing::clientSend(s, request);
    while (whole && !(got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got.ends_with("\r\n\r\nsecret"))) {
        const std::uint64_t spent = nowMs() - start;
        pollfd p{static_cast<int>(s), POLLIN, 0};
        char buffer[4096];
        const ssize_t n = spent >= limitMs || ::poll(&p, 1, static_cast<int>(limitMs - spent)) != 1
                              ? -1
                              : ::recv(static_cast<int>(s), buffer, sizeof buffer, 0);
        if (n <= 0) whole = false;
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    testing::clientClose(s);
    if (!whole) return std::nullopt;
    return nowMs() - start;
}

TEST(DavListenerFlood, RedirectorIsAnsweredThroughAnotherUsersConnectFlood) {
    FakeDrive drive;
    drive.put("f.txt", "secret");
    auto asked = std::make_shared<std::atomic<std::uint64_t>>(0);
    DavListenerOptions options;
    options.redirectorProcessId = [asked] {
        asked->fetch_add(1);
        return testing::thisProcessId();
    };
    LoopbackDavServer server(drive, 5000, options);
    const std::uint16_t port = server.start();
    ASSERT_NE(port, 0);
    server.setShare(kFloodToken, DavShare{"s", false});

    const std::uint64_t floodStart = nowMs();
    host::testing::ConnectFlood flood(port, kFloodPerSecond, kFloodMs);
    ASSERT_TRUE(flood.started());
    if (!flood.anotherUser()) std::printf("the flood runs as this user (the test is not root)\n");
    std::uint64_t worst = 0;
    std::size_t during = 0;
    while (!flood.over()) {
        const std::optional<std::uint64_t> took = timedGet(port, 5000);
        ASSERT_TRUE(took.has_value()) << "a request went unanswered for 5 s, " << nowMs() - floodStart
                                      << " ms into the flood";
        worst = std::max(worst, *took);
        ++during;
        // Paced as a redirector's requests come, not a wait for any state.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::optional<host::testing::FloodCount> count = flood.finish(10000);
    ASSERT_TRUE(count.has_value());
    const std::uint64_t floodMs = nowMs() - floodStart;
    EXPECT_GE(count->attempts, 300ull * kFloodMs / 1000) << "the flood was not one";
    EXPECT_GT(during, 0u);
    EXPECT_LE(worst, 2000u) << "the slowest answer during the flood";
    for (int i = 0; i < 5; ++i) {
        const std::optional<std::uint64_t> took = timedGet(port, 5000);
        ASSERT_TRUE(took.has_value());
        EXPECT_LE(*took, 1000u) << "answer " << i << " after the flood";
    }
    // Every flood connection the queue took was refused, and the redirector's process was not
    // asked for at every accept.
    EXPECT_TRUE(host::testing::eventually([&] { return server.refusedConnections() >= count->connected; }))
        << server.refusedConnections() << " of " << count->connected;
    EXPECT_LE(asked->load(), floodMs / kRedirectorKeepMs + 10) << count->connected << " connections";
    server.stop();
}

}  // namespace
}  // namespace host::drive::webdav

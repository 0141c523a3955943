#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"
#include "foundation/time/wait_testing.h"

namespace host::drive::webdav {
namespace {

using host::testing::eventually;
using testing::FakeDrive;

const std::string kDavListenerToken = "Zorvane-" + std::string(43, 'L');

std::string options(bool close = false) {
    return std::string("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n") + (close ? "Connection: close\r\n" : "") + "\r\n";
}

TEST(DavListener, KeepAliveStopAndRestart) {
    FakeDrive drive;
    drive.put("f", "hello");
    LoopbackDavServer server(drive, 5000);
    const std::uint16_t port = server.start();
    ASSERT_NE(port, 0);
    EXPECT_EQ(server.start(), port);
    server.setShare(kDavListenerToken, DavShare{"s", false});

    const SocketValue a = testing::connectLoopback(port);
    ASSERT_NE(a, kNoSocket);
    const std::string get = "GET /" + kDavListenerToken + "/f HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(testing::clientSend(a, get + get));
    const std::string two = testing::clientReceive(a, "\r\n\r\nhello", 2);
    EXPECT_EQ(testing::occurrences(two, "HTTP/1.1 200 OK\r\n"), 2u);
    EXPECT_TRUE(two.ends_with("hello"));
    // ::1 as well, when the machine has IPv6.
    const SocketValue b = testing::connectLoopback(port, true);
    if (b != kNoSocket) {
        ASSERT_TRUE(testing::clientSend(b, options()));
        EXPECT_NE(testing::clientReceive(b, "\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);
    }
    ASSERT_TRUE(eventually([&] { return server.openConnections() == (b != kNoSocket ? 2u : 1u); }, std::chrono::seconds(20)));

#if defined(_WIN32)
    // Under Wine a shutdown does not wake a receive blocked in another thread (the idle time-out
    // of 120 s would), so the clients leave first there; the Linux build stops with both idle.
    testing::clientClose(a);
    if (b != kNoSocket) testing::clientClose(b);
    ASSERT_TRUE(eventually([&] { return server.openConnections() == 0; }, std::chrono::seconds(20)));
#endif
    // Both connections are idle in keep-alive; stop must end them and join everything.
    server.stop();
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.shareCount(), 0u);
    EXPECT_EQ(server.openConnections(), 0u);
#if !defined(_WIN32)
    testing::clientClose(a);
    if (b != kNoSocket) testing::clientClose(b);
#endif

    const std::uint16_t again = server.start();
    ASSERT_NE(again, 0);
    const SocketValue c = testing::connectLoopback(again);
    ASSERT_NE(c, kNoSocket);
    ASSERT_TRUE(testing::clientSend(c, options(true)));
    const std::string answer = testing::clientReceive(c);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    testing::clientClose(c);
}

TEST(DavListener, SixtyFifthConnectionIsClosedWithoutAByte) {
    FakeDrive drive;
    LoopbackDavServer server(drive, 5000);
    const std::uint16_t port = server.start();
    std::vector<SocketValue> open;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        open.push_back(testing::connectLoopback(port));
        ASSERT_NE(open.back(), kNoSocket);
    }
    ASSERT_TRUE(eventually([&] { return server.openConnections() == kMaxConnections; }, std::chrono::seconds(20)));
    const SocketValue extra = testing::connectLoopback(port);
    ASSERT_NE(extra, kNoSocket);  // the system accepts; the server closes it at once
    testing::clientSend(extra, options());
    EXPECT_EQ(testing::clientReceive(extra), "");
    testing::clientClose(extra);

    testing::clientClose(open.back());
    open.pop_back();
    ASSERT_TRUE(eventually([&] { return server.openConnections() == kMaxConnections - 1; }, std::chrono::seconds(20)));
    const SocketValue next = testing::connectLoopback(port);
    ASSERT_TRUE(testing::clientSend(next, options()));
    EXPECT_NE(testing::clientReceive(next, "\r\n\r\n").find("200 OK"), std::string::npos);
    testing::clientClose(next);
    for (SocketValue s : open) testing::clientClose(s);
    server.stop();
}

TEST(DavListener, PortTakenOnIpv6IsRetriedAndOtherFailuresServeIpv4) {
    struct Case {
        std::uint32_t failures;   // listen6 fails this many times
        bool inUse;               // with "address in use" (else another error)
        bool started;
        std::uint32_t v4Listens;  // attempts made
    };
    const Case cases[] = {
        {3, true, true, 4},
        {16, true, false, 16},
        {100, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        LoopbackSocketAccess access = sharedLoopbackSocketAccess();
        auto listens = std::make_shared<std::atomic<std::uint32_t>>(0);
        auto six = std::make_shared<std::atomic<std::uint32_t>>(0);
        const auto realListen = access.listen;
        access.listen = [=](std::uint16_t port, int backlog, std::uint32_t& error) {
            ++*listens;
            return realListen(port, backlog, error);
        };
        const auto realListen6 = access.listen6;
        const std::uint32_t inUse = access.addressInUseError;
        access.listen6 = [=](std::uint16_t port, int backlog, std::uint32_t& error) -> SocketValue {
            if (six->fetch_add(1) < c.failures) {
                error = c.inUse ? inUse : inUse + 1;
                return kNoSocket;
            }
            return realListen6(port, backlog, error);
        };
        FakeDrive drive;
        LoopbackDavServer server(drive, 5000, access);
        if (c.started) {
            const std::uint16_t port = server.start();
            ASSERT_NE(port, 0);
            const SocketValue s = testing::connectLoopback(port);
            ASSERT_TRUE(testing::clientSend(s, options(true)));
            EXPECT_NE(testing::clientReceive(s).find("200 OK"), std::string::npos);
            testing::clientClose(s);
        } else {
            try {
                server.start();
                ADD_FAILURE() << "started";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "drive_server_failed");
            }
            EXPECT_EQ(server.port(), 0);
        }
        EXPECT_EQ(listens->load(), c.v4Listens);
        server.stop();
    }
}

}  // namespace
}  // namespace host::drive::webdav

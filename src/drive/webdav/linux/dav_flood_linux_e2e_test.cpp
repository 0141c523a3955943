// A neighbour's connect flood against the drive listener: another user's process connects and
// closes in a loop while the redirector (this process) goes on asking; its requests are answered
// in time during the flood and after it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"
#include "foundation/loopback/linux/loopback_flood_testing.h"
#include "foundation/time/wait_testing.h"

namespace host::drive::webdav {
namespace {

using testing::FakeDrive;

const std::string kFloodToken = "Zorvane-" + std::string(43, 'F');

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

    const std::string get = "GET /" + kFloodToken + "/f.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const host::testing::FloodRun run = host::testing::floodWhileAsking(port, [&] {
        return host::testing::timedExchange(
            port, get, false,
            [](const std::string& got, bool) {
                return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got.ends_with("\r\n\r\nsecret");
            },
            host::testing::kFloodAnswerLimitMs);
    });
    host::testing::expectAnsweredThroughFlood(run);
    ASSERT_TRUE(run.count.has_value());
    const host::testing::FloodCount& count = *run.count;
    // Every flood connection the queue took was refused, and the redirector's process was not
    // asked for at every accept.
    EXPECT_TRUE(host::testing::eventually([&] { return server.refusedConnections() >= count.connected; }))
        << server.refusedConnections() << " of " << count.connected;
    EXPECT_LE(asked->load(), run.floodMs / kRedirectorKeepMs + 10) << count.connected << " connections";
    server.stop();
}

}  // namespace
}  // namespace host::drive::webdav

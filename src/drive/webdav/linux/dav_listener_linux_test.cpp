// The listener's peers from a second process (tools/dav_peer_check.py): only the redirector's
// process is served, and the connections of any other take none of the 64 places.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"
#include "foundation/text/json.h"
#include "foundation/time/wait_testing.h"
#include "transport/linux/loopback_broker_testing.h"

namespace host::drive::webdav {
namespace {

using host::testing::eventually;
using testing::FakeDrive;

const std::string kDavTrustToken = "Zorvane-" + std::string(43, 'U');

// A peer process: its standard input and output, reaped at the end.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& arguments)
        : tool_(host::testing::spawnPythonTool("dav_peer_check.py", arguments)) {}
    ~Peer() {
        closeInput();
        if (tool_.output >= 0) ::close(tool_.output);
        if (tool_.pid > 0) {
            ::kill(tool_.pid, SIGKILL);
            ::waitpid(tool_.pid, nullptr, 0);
        }
    }
    bool started() const { return tool_.pid > 0; }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(tool_.pid); }
    // One line of its output (without the line feed); empty when it ended first.
    std::string line() {
        std::string text;
        char c = 0;
        while (::read(tool_.output, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    void say(const std::string& text) {
        const std::string line = text + "\n";
        (void)!::write(tool_.input, line.data(), line.size());
    }
    void closeInput() {
        if (tool_.input >= 0) ::close(tool_.input);
        tool_.input = -1;
    }

private:
    host::testing::SpawnedTool tool_;
};

// The same GET of a file and PUT of a new one, from the peer and from this process, with either
// named as the redirector (or none): the redirector's are served, the other's are closed unread
// and never reach the client's share.
TEST(DavListener, AnotherProcessIsRefusedWhatTheRedirectorIsServed) {
    enum class Redirector { ThisProcess, ThePeer, None };
    struct Case {
        const char* name;
        Redirector redirector;
        bool tableReadable;
    };
    const Case cases[] = {
        {"this process", Redirector::ThisProcess, true},
        {"the peer", Redirector::ThePeer, true},
        {"none runs", Redirector::None, true},
        // A connection table too large to read (a neighbour's TIME_WAITs can make it so) is
        // never what the check reads.
        {"this process, the table too large to read", Redirector::ThisProcess, false},
    };
    LoopbackSocketAccess unreadableTable = sharedLoopbackSocketAccess();
    unreadableTable.connections = [](std::vector<TcpOwnerRow>& rows) {
        rows.clear();
        return false;
    };
    unreadableTable.connections6 = [](std::vector<Tcp6OwnerRow>& rows) {
        rows.clear();
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDrive drive;
        drive.put("f.txt", "secret");
        auto named = std::make_shared<std::atomic<std::uint32_t>>(0);
        DavListenerOptions options;
        options.redirectorProcessId = [named] { return named->load(); };
        LoopbackDavServer server(drive, 5000, options,
                                 c.tableReadable ? sharedLoopbackSocketAccess() : unreadableTable);
        const std::uint16_t port = server.start();
        ASSERT_NE(port, 0);
        server.setShare(kDavTrustToken, DavShare{"s", false});

        Peer peer({"--read-write", std::to_string(port), kDavTrustToken});
        ASSERT_TRUE(peer.started());
        ASSERT_EQ(peer.line(), std::to_string(peer.pid()));
        if (c.redirector == Redirector::ThisProcess) named->store(testing::thisProcessId());
        if (c.redirector == Redirector::ThePeer) named->store(peer.pid());
        peer.say("go");
        const Json seen = parseControlJson(peer.line());

        const SocketValue get = testing::connectLoopback(port);
        ASSERT_TRUE(testing::clientSend(get, "GET /" + kDavTrustToken + "/f.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        const std::string mine = testing::clientReceive(get, "secret");
        testing::clientClose(get);

        const bool peerServed = c.redirector == Redirector::ThePeer;
        const bool meServed = c.redirector == Redirector::ThisProcess;
        const std::string peerGet = jsonString(&jsonMember(&seen, "get"));
        const std::string peerPut = jsonString(&jsonMember(&seen, "put"));
        EXPECT_EQ(peerGet.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, peerServed) << peerGet;
        EXPECT_EQ(peerGet.ends_with("\r\n\r\nsecret"), peerServed) << peerGet;
        EXPECT_EQ(peerPut.rfind("HTTP/1.1 201 Created\r\n", 0) == 0, peerServed) << peerPut;
        if (!peerServed) {
            EXPECT_EQ(peerGet, "");
            EXPECT_EQ(peerPut, "");
        }
        EXPECT_EQ(drive.node("new.txt").has_value(), peerServed);
        if (peerServed) {
            EXPECT_EQ(drive.node("new.txt")->bytes, "written");
        }
        EXPECT_EQ(mine.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && mine.ends_with("secret"), meServed) << mine;
        if (!meServed) {
            EXPECT_EQ(mine, "");
        }
        if (c.redirector == Redirector::None) {
            EXPECT_TRUE(drive.seen().empty());
        }
        server.stop();
    }
}

// 64 idle and 64 trickling connections of another process are each closed unread, and the
// redirector's request meanwhile is served: none of them took a place. Judged by what the
// listener reports (its refusals, its places), then by what the peer saw once it had.
TEST(DavListener, IdleAndTricklingConnectionsOfAnotherProcessTakeNoPlace) {
    FakeDrive drive;
    LoopbackDavServer server(drive, 5000, testing::servedToThisProcess());
    const std::uint16_t port = server.start();
    ASSERT_NE(port, 0);
    Peer peer({"--hold", std::to_string(port), std::to_string(kMaxConnections)});
    ASSERT_TRUE(peer.started());
    const Json opened = parseControlJson(peer.line());
    ASSERT_EQ(jsonNumber(&jsonMember(&opened, "opened"), -1), 2.0 * kMaxConnections);
    EXPECT_TRUE(eventually([&] { return server.refusedConnections() == 2 * kMaxConnections; }, std::chrono::seconds(60)))
        << server.refusedConnections();
    EXPECT_EQ(server.openConnections(), 0u);

    const SocketValue mine = testing::connectLoopback(port);
    ASSERT_TRUE(testing::clientSend(mine, "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(testing::clientReceive(mine, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(eventually([&] { return server.openConnections() == 1; }, std::chrono::seconds(20)));

    peer.say("report");
    const Json held = parseControlJson(peer.line());
    EXPECT_EQ(jsonNumber(&jsonMember(&held, "closedWithoutAByte"), -1), 2.0 * kMaxConnections);
    EXPECT_EQ(jsonNumber(&jsonMember(&held, "open"), -1), 0);
    EXPECT_EQ(server.refusedConnections(), 2 * kMaxConnections) << "the redirector's own was refused";
    testing::clientClose(mine);
    peer.closeInput();
    server.stop();
}

}  // namespace
}  // namespace host::drive::webdav

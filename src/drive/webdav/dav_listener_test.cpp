#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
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
    LoopbackDavServer server(drive, 5000, testing::servedToThisProcess(), testing::socketsNamingThisProcess());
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

// Through the machine's own connection tables (a redirector may reach "localhost" over ::1): a
// connection is served only when the process named as the redirector owns its other end.
TEST(DavListener, OnlyTheNamedRedirectorIsServedThroughTheConnectionTables) {
    struct Case {
        const char* name;
        bool ipv6;
        int redirector;  // 1 this process, 2 another process id, 0 none
        bool served;
    };
    const Case cases[] = {
        {"IPv4, this process", false, 1, true}, {"IPv4, another process", false, 2, false},
        {"IPv4, none", false, 0, false},        {"IPv6, this process", true, 1, true},
        {"IPv6, another process", true, 2, false}, {"IPv6, none", true, 0, false},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!testing::peerOwnersKnown(c.ipv6)) {
            skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
            continue;
        }
        FakeDrive drive;
        DavListenerOptions named;
        named.redirectorProcessId = [&c] {
            return c.redirector == 1 ? testing::thisProcessId() : c.redirector == 2 ? testing::thisProcessId() + 1 : 0;
        };
        LoopbackDavServer server(drive, 5000, named);
        const std::uint16_t port = server.start();
        const SocketValue s = testing::connectLoopback(port, c.ipv6);
        ASSERT_NE(s, kNoSocket);
        ASSERT_TRUE(testing::clientSend(s, options(true)));
        const std::string answer = testing::clientReceive(s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, c.served) << answer;
        if (!c.served) {
            EXPECT_EQ(answer, "");
        }
        testing::clientClose(s);
        server.stop();
    }
    if (!skipped.empty())
        GTEST_SKIP() << "the connection table names no owning process here (Wine reports 0 until the process "
                        "has used the socket itself): not run: "
                     << skipped;
}

// The redirector is kept by its hold, not by its number: once the kept process has ended, a
// connection whose other end the process with its id holds now (this one stands in for it) is
// closed unread within the keep, and the service manager is asked again.
TEST(DavListener, TheProcessThatTookTheEndedRedirectorsIdIsRefused) {
    struct Machine {
        std::atomic<bool> ended{false};  // the redirector that was held has ended
        std::atomic<std::uint32_t> answer{0};
        std::atomic<int> asked{0};
    };
    class Hold : public ProcessHold {
    public:
        explicit Hold(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}
        bool ended() const override { return machine_->ended.load(); }

    private:
        const std::shared_ptr<Machine> machine_;
    };
    auto machine = std::make_shared<Machine>();
    machine->answer = testing::thisProcessId();
    LoopbackSocketAccess access = testing::socketsNamingThisProcess();
    access.holdProcess = [machine](std::uint32_t) { return std::make_shared<Hold>(machine); };
    DavListenerOptions options;
    options.redirectorProcessId = [machine] {
        machine->asked.fetch_add(1);
        return machine->answer.load();
    };
    FakeDrive drive;
    drive.put("f.txt", "secret");
    LoopbackDavServer server(drive, 5000, options, access);
    const std::uint16_t port = server.start();
    ASSERT_NE(port, 0);
    server.setShare(kDavListenerToken, DavShare{"s", false});
    const std::string get = "GET /" + kDavListenerToken + "/f.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const auto answer = [&] {
        const SocketValue s = testing::connectLoopback(port);
        EXPECT_NE(s, kNoSocket);
        EXPECT_TRUE(testing::clientSend(s, get));
        const std::string got = testing::clientReceive(s, "secret");
        testing::clientClose(s);
        return got;
    };
    EXPECT_TRUE(answer().ends_with("\r\n\r\nsecret"));
    const std::size_t calls = drive.seen().size();

    machine->ended = true;  // the WebClient service stops; its id goes to another process
    machine->answer = 0;
    EXPECT_EQ(answer(), "");
    EXPECT_EQ(machine->asked.load(), 2);
    EXPECT_TRUE(eventually([&] { return server.refusedConnections() == 1; }));
    EXPECT_EQ(drive.seen().size(), calls) << "the second GET never reached the client";
    server.stop();
}

TEST(DavListener, SixtyFifthConnectionIsClosedWithoutAByte) {
    FakeDrive drive;
    // Silent connections that keep their places for the whole test: no head deadline before the
    // receive limit.
    LoopbackDavServer server(drive, 5000, testing::servedToThisProcess(kIdleMs), testing::socketsNamingThisProcess());
    const std::uint16_t port = server.start();
    std::vector<SocketValue> open;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        open.push_back(testing::connectLoopback(port));
        ASSERT_NE(open.back(), kNoSocket);
    }
    // Each accept asks the connection table for the peer's process (under Wine a fifth of a
    // second each).
    ASSERT_TRUE(eventually([&] { return server.openConnections() == kMaxConnections; }, std::chrono::seconds(120)));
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

// The redirector's own connections that hold their places idle, or trickle a head that never
// ends (a byte every 100 ms, within every receive's limit), are ended at the head deadline
// (here 500 ms): idle ones without a byte, trickling ones silently or with the 431 of a header
// line cut short. The redirector's next request is served.
TEST(DavListener, HeadDeadlineFreesThePlacesOfIdleAndTricklingConnections) {
    struct Case {
        const char* name;
        std::size_t idle;
        std::size_t trickling;
    };
    const Case cases[] = {
        {"64 idle", kMaxConnections, 0},
        {"64 trickling", 0, kMaxConnections},
        {"64 idle and 64 trickling", kMaxConnections, kMaxConnections},
    };
    const std::string head = "OPTIONS * HTTP/1.1\r\nX-Slow: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDrive drive;
        LoopbackDavServer server(drive, 5000, testing::servedToThisProcess(500), testing::socketsNamingThisProcess());
        const std::uint16_t port = server.start();
        ASSERT_NE(port, 0);
        std::vector<SocketValue> idle;
        for (std::size_t i = 0; i < c.idle; ++i) {
            idle.push_back(testing::connectLoopback(port));
            ASSERT_NE(idle.back(), kNoSocket);
        }
        std::vector<SocketValue> trickling;
        for (std::size_t i = 0; i < c.trickling; ++i) {
            trickling.push_back(testing::connectLoopback(port));
            ASSERT_NE(trickling.back(), kNoSocket);
        }
        std::atomic<bool> stop{false};
        std::thread trickler([&] {
            for (std::size_t sent = 0; !stop; ++sent) {
                const std::string byte(1, sent < head.size() ? head[sent] : 'a');
                for (SocketValue s : trickling) testing::clientSend(s, byte);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const bool served = eventually(
            [&] {
                const SocketValue mine = testing::connectLoopback(port);
                const bool ok = testing::clientSend(mine, options()) &&
                                testing::clientReceive(mine, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
                testing::clientClose(mine);
                return ok;
            },
            std::chrono::seconds(120));  // every accept asks the connection table (slowly under Wine)
        EXPECT_TRUE(served);
        // Every one of them ended by the server, in one bounded wait for them all.
        std::map<SocketValue, std::string> ended;
        EXPECT_TRUE(eventually(
            [&] {
                for (const std::vector<SocketValue>* group : {&idle, &trickling}) {
                    for (SocketValue s : *group) {
                        std::string got;
                        if (ended.count(s) == 0 && testing::clientEnded(s, 0, got)) ended[s] = got;
                    }
                }
                return ended.size() == idle.size() + trickling.size();
            },
            std::chrono::seconds(served ? 60 : 1)));
        for (SocketValue s : idle) EXPECT_EQ(ended[s], "");
        for (SocketValue s : trickling) EXPECT_TRUE(ended[s].empty() || ended[s].rfind("HTTP/1.1 431 ", 0) == 0) << ended[s];
        stop = true;
        trickler.join();
        for (SocketValue s : idle) testing::clientClose(s);
        for (SocketValue s : trickling) testing::clientClose(s);
        server.stop();
    }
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
        LoopbackSocketAccess access = testing::socketsNamingThisProcess();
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
        LoopbackDavServer server(drive, 5000, testing::servedToThisProcess(), access);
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

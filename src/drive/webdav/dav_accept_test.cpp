// The WebDAV server's accept thread when its wait for connections fails: it pauses rather than
// polling again at once, and serves the redirector once the wait works, until its stop.
// Also in the Windows build: the pause is a wait on a condition variable of mingw's thread
// library, which the stop must end and the failed waits must not cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"
#include "foundation/loopback/scripted_listener_testing.h"
#include "foundation/time/wait_testing.h"

namespace host::drive::webdav {
namespace {

using host::testing::eventually;
using host::testing::ScriptedListener;

constexpr SocketValue kAcceptListener = 100;
constexpr SocketValue kAcceptRedirector = 7;
constexpr std::uint32_t kAcceptRedirectorProcess = 77;

// How a failing wait shows: a failure of the poll, or a poll woken by a listener's error (POLLERR,
// POLLNVAL) while no connection waits, which the bindings answer as woken with nothing ready.
struct WaitFailure {
    const char* name;
    int answer;
};
const WaitFailure kWaitFailures[] = {{"failed poll", -1}, {"woken by an error, nothing ready", 1}};

// A socket table around a scripted listener on 127.0.0.1 alone: the one connection, held by the
// redirector's process, asks for the server's options.
struct FakeDavSockets {
    FakeDavSockets(std::size_t failures, int failedAnswer) : listener(failures) {
        access.listen = [](std::uint16_t, int, std::uint32_t&) { return kAcceptListener; };
        access.listen6 = [](std::uint16_t, int, std::uint32_t& error) {
            error = 0;
            return kNoSocket;
        };
        access.localPort = [](SocketValue) -> std::uint16_t { return 4242; };
        access.waitAnyReadable = [this, failedAnswer](const std::vector<SocketValue>& sockets, std::uint32_t timeoutMs,
                                        std::vector<bool>& ready) {
            ready.assign(sockets.size(), false);
            const int woken = listener.wait(timeoutMs);
            if (woken == 1) ready[0] = true;
            return woken < 0 ? failedAnswer : woken;
        };
        access.accept = [this](SocketValue) { return listener.accept(); };
        access.peerHeldBy = [](SocketValue socket, std::uint32_t processId) {
            return socket == kAcceptRedirector && processId == kAcceptRedirectorProcess;
        };
        // The listener serves a process it holds, never a bare id: the redirector runs throughout.
        access.holdProcess = [](std::uint32_t processId) -> std::shared_ptr<const ProcessHold> {
            struct Running final : ProcessHold {
                bool ended() const override { return false; }
            };
            if (processId != kAcceptRedirectorProcess) return nullptr;
            return std::make_shared<Running>();
        };
        access.setReceiveTimeout = [](SocketValue, std::uint32_t) { return true; };
        access.setSendTimeout = [](SocketValue, std::uint32_t) { return true; };
        access.setNoDelay = [](SocketValue) { return true; };
        access.receive = [this](SocketValue, void* buffer, std::size_t size) -> std::int64_t {
            std::lock_guard<std::mutex> guard(lock);
            const std::size_t n = std::min(size, request.size() - position);
            request.copy(static_cast<char*>(buffer), n, position);
            position += n;
            return static_cast<std::int64_t>(n);
        };
        access.send = [this](SocketValue, const void* data, std::size_t size) -> std::int64_t {
            std::lock_guard<std::mutex> guard(lock);
            sent.append(static_cast<const char*>(data), size);
            return static_cast<std::int64_t>(size);
        };
        access.shutdownSend = [](SocketValue) {};
        access.shutdownBoth = [](SocketValue) {};
        access.close = [](SocketValue) {};
    }

    std::string answer() {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }

    ScriptedListener listener;
    std::mutex lock;
    const std::string request = "OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::size_t position = 0;
    std::string sent;
    LoopbackSocketAccess access;
};

DavListenerOptions acceptServedToTheRedirector() {
    DavListenerOptions options;
    options.redirectorProcessId = [] { return kAcceptRedirectorProcess; };
    return options;
}

// A server on the fake table, its events dropped.
struct AcceptServed {
    explicit AcceptServed(FakeDavSockets& sockets)
        : server(drive, 5000, acceptServedToTheRedirector(), sockets.access, sharedDavPlatformAccess(),
                 sharedCryptoAccess(), [](const std::vector<OperationalEventValue>&) {}) {}
    testing::FakeDrive drive;
    LoopbackDavServer server;
};

TEST(DavListenerAccept, FailedWaitsArePausedAndTheListenerServesOnceTheyWork) {
    struct Case {
        WaitFailure failure;
        std::size_t failures;
    };
    std::vector<Case> cases;
    for (const WaitFailure& failure : kWaitFailures)
        for (const std::size_t failures : {std::size_t{1}, std::size_t{3}}) cases.push_back({failure, failures});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failure.name) + ", " + std::to_string(c.failures));
        FakeDavSockets sockets(c.failures, c.failure.answer);
        sockets.listener.queue(kAcceptRedirector);
        AcceptServed served(sockets);
        ASSERT_EQ(served.server.start(), 4242);
        EXPECT_TRUE(eventually([&] { return sockets.answer().find("\r\n\r\n") != std::string::npos; },
                               std::chrono::seconds(20)))
            << "the request after the failed waits is answered";
        EXPECT_EQ(sockets.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << sockets.answer();
        EXPECT_EQ(sockets.listener.failedWaits(), c.failures);
        EXPECT_TRUE(host::testing::failedWaitsPaused(sockets.listener.failedAt(), std::chrono::milliseconds(kAcceptPollMs)))
            << sockets.listener.failedWaits() << " failed waits";
        served.server.stop();
    }
}

// Accepts the system refuses (no descriptor or memory left) leave the connection waiting and the
// listener ready: each is waited out as a failed wait is, never tried again at once, and the
// redirector is served once an accept works.
TEST(DavListenerAccept, RefusedAcceptsArePausedAndTheWaitingRedirectorIsServed) {
    FakeDavSockets sockets(0, -1);
    sockets.listener.refuseAccepts(3);
    sockets.listener.queue(kAcceptRedirector);
    AcceptServed served(sockets);
    ASSERT_EQ(served.server.start(), 4242);
    EXPECT_TRUE(eventually([&] { return sockets.answer().find("\r\n\r\n") != std::string::npos; },
                           std::chrono::seconds(20)))
        << "the request after the refused accepts is answered";
    EXPECT_EQ(sockets.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << sockets.answer();
    EXPECT_EQ(sockets.listener.refusedAccepts(), 3u);
    EXPECT_TRUE(host::testing::failedWaitsPaused(sockets.listener.refusedAt(), std::chrono::milliseconds(kAcceptPollMs)))
        << "the refused accepts were tried again at once";
    served.server.stop();
}

TEST(DavListenerAccept, ALastingWaitFailureCostsOneWaitAPauseUntilTheStop) {
    for (const WaitFailure& failure : kWaitFailures) {
        SCOPED_TRACE(failure.name);
        FakeDavSockets sockets(ScriptedListener::kFailForever, failure.answer);
        AcceptServed served(sockets);
        ASSERT_EQ(served.server.start(), 4242);
        ASSERT_TRUE(eventually([&] { return sockets.listener.failedWaits() >= 4; }, std::chrono::seconds(20)))
            << "the accept thread goes on after a failed wait";
        served.server.stop();
        const std::vector<std::chrono::steady_clock::time_point> failed = sockets.listener.failedAt();
        EXPECT_TRUE(host::testing::failedWaitsPaused(failed, std::chrono::milliseconds(kAcceptPollMs)))
            << failed.size() << " failed waits";
        EXPECT_EQ(sockets.listener.failedWaits(), failed.size()) << "nothing waits after the stop";
    }
}

}  // namespace
}  // namespace host::drive::webdav

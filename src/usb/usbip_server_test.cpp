// The USB/IP server's accept thread when its wait for connections fails: it pauses and waits
// again on the same listener, and serves once the wait works, until its stop.
// Also in the Windows build: the pause is a wait on a condition variable of mingw's thread
// library, which the stop must end and the failed waits must not cut short.
#include "usb/usbip_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "foundation/loopback/scripted_listener_testing.h"
#include "foundation/time/wait_testing.h"
#include "usb/usbip_protocol.h"

namespace host::usb {
namespace {

using host::testing::eventually;
using host::testing::ScriptedListener;

constexpr SocketValue kAcceptListener = 100;
constexpr SocketValue kAcceptClient = 7;

// A socket table around a scripted listener: the one client asks for the device list.
struct FakeUsbIpSockets {
    explicit FakeUsbIpSockets(std::size_t failures) : listener(failures) {}

    ScriptedListener listener;
    std::mutex lock;
    std::vector<std::uint8_t> request = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
    std::size_t position = 0;
    std::vector<std::uint8_t> sent;

    std::vector<std::uint8_t> reply() {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }

    UsbIpSocketAccess access() {
        UsbIpSocketAccess a;
        a.listenLoopback = [](std::uint16_t& port, int&) {
            port = 3240;
            return kAcceptListener;
        };
        a.waitReadable = [this](SocketValue, int timeoutMs) { return listener.wait(static_cast<std::uint32_t>(timeoutMs)); };
        a.accept = [this](SocketValue) { return listener.accept(); };
        a.setTimeouts = [](SocketValue, int, int) {};
        a.setNoDelay = [](SocketValue) {};
        a.receive = [this](SocketValue, std::uint8_t* buffer, int size) {
            std::lock_guard<std::mutex> guard(lock);
            int n = 0;
            while (n < size && position < request.size()) buffer[n++] = request[position++];
            return n;
        };
        a.send = [this](SocketValue, const std::uint8_t* data, int size) {
            std::lock_guard<std::mutex> guard(lock);
            sent.insert(sent.end(), data, data + size);
            return size;
        };
        a.shutdownBoth = [](SocketValue) {};
        a.close = [](SocketValue) {};
        return a;
    }
};

const std::vector<std::uint8_t> kAcceptDeviceListReply = {0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(UsbIpServerAccept, FailedWaitsArePausedAndTheListenerServesOnceTheyWork) {
    for (const std::size_t failures : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(failures);
        FakeUsbIpSockets sockets(failures);
        sockets.listener.queue(kAcceptClient);
        UsbIpServer server(sockets.access(), [](const UsbEventValues&) {});
        ASSERT_EQ(server.start(nullptr, [](SocketValue, LoopbackOwnerBatch*) { return true; }), 3240);
        EXPECT_TRUE(eventually([&] { return sockets.reply() == kAcceptDeviceListReply; }, std::chrono::seconds(20)))
            << "the device list request after the failed waits is answered";
        EXPECT_EQ(sockets.listener.failedWaits(), failures);
        EXPECT_TRUE(host::testing::failedWaitsPaused(sockets.listener.failedAt(),
                                               std::chrono::milliseconds(UsbIpServer::kAcceptPollMs)));
        server.stop();
    }
}

// Accepts the system refuses (no descriptor or memory left) leave the connection waiting and the
// listener ready: each is waited out as a failed wait is, never tried again at once, and the
// connection is served once an accept works.
TEST(UsbIpServerAccept, RefusedAcceptsArePausedAndTheWaitingConnectionIsServed) {
    FakeUsbIpSockets sockets(0);
    sockets.listener.refuseAccepts(3);
    sockets.listener.queue(kAcceptClient);
    UsbIpServer server(sockets.access(), [](const UsbEventValues&) {});
    ASSERT_EQ(server.start(nullptr, [](SocketValue, LoopbackOwnerBatch*) { return true; }), 3240);
    EXPECT_TRUE(eventually([&] { return sockets.reply() == kAcceptDeviceListReply; }, std::chrono::seconds(20)))
        << "the device list request after the refused accepts is answered";
    EXPECT_EQ(sockets.listener.refusedAccepts(), 3u);
    EXPECT_TRUE(host::testing::failedWaitsPaused(sockets.listener.refusedAt(),
                                                 std::chrono::milliseconds(UsbIpServer::kAcceptPollMs)))
        << "the refused accepts were tried again at once";
    server.stop();
}

TEST(UsbIpServerAccept, ALastingWaitFailureCostsOneWaitAPauseUntilTheStop) {
    FakeUsbIpSockets sockets(ScriptedListener::kFailForever);
    UsbIpServer server(sockets.access(), [](const UsbEventValues&) {});
    ASSERT_EQ(server.start(nullptr, [](SocketValue, LoopbackOwnerBatch*) { return true; }), 3240);
    ASSERT_TRUE(eventually([&] { return sockets.listener.failedWaits() >= 4; }, std::chrono::seconds(20)))
        << "the accept thread goes on after a failed wait";
    server.stop();
    const std::vector<std::chrono::steady_clock::time_point> failed = sockets.listener.failedAt();
    EXPECT_TRUE(host::testing::failedWaitsPaused(failed, std::chrono::milliseconds(UsbIpServer::kAcceptPollMs)))
        << failed.size() << " failed waits";
    EXPECT_EQ(sockets.listener.failedWaits(), failed.size()) << "nothing waits after the stop";
}

}  // namespace
}  // namespace host::usb

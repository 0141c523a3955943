// Every relay of a session stops in bounded time while its WebSocket's receive outlives the close
// (as Wine's WinHTTP receive did), and connects again afterwards: the bridge stops them under its
// session mutex, so one such receive would otherwise hold every later session.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "broker/relays/broker_track_relay.h"
#include "drive/drive_link.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/session/track_relay_thread.h"
#include "print/print_relay.h"
#include "transport/deaf_channel_testing.h"
#include "usb/usb_relay.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using host::testing::eventually;

constexpr char kRelaySession[] = "3e4f5a6b-7c8d-4e9f-8a0b-1c2d3e4f5a6b";

Credentials brokerCredentials() {
    Credentials c;
    c.origin = u"https://broker.test";
    c.token = std::string(43, 'A');
    return c;
}

std::string relayUrl(const char* kind) {
    return std::string("wss://broker.test/api/v1/hosts/sessions/") + kRelaySession + "/" + kind;
}

// One relay, made on the channel table as the product makes it: how it opens and how it stops.
struct RelayUnderTest {
    std::function<void()> open;
    std::function<void()> stop;
};

TEST(RelayStops, EachRelayStopsWhileItsReceiveIgnoresTheClose) {
    struct Case {
        const char* name;
        std::function<RelayUnderTest(const HostChannelAccess& channel)> make;
    };
    const Case cases[] = {
        {"print", [](const HostChannelAccess& channel) {
             PrintRelayAccess access;
             access.channel = channel;
             auto relay = std::make_shared<PrintRelay>(access);
             return RelayUnderTest{[relay] { relay->start(brokerCredentials(), kRelaySession, relayUrl("print"),
                                                          [](const std::string&) {}); },
                                   [relay] { relay->stop(); }};
         }},
        {"usb", [](const HostChannelAccess& channel) {
             usb::UsbRelayPlatform platform;
             platform.channel = channel;
             auto relay = std::make_shared<usb::UsbRelay>(platform);
             return RelayUnderTest{[relay] { relay->open(brokerCredentials(), kRelaySession, relayUrl("usb"),
                                                         [](bool, std::vector<std::uint8_t>) {}); },
                                   [relay] { relay->stop(); }};
         }},
        {"drive", [](const HostChannelAccess& channel) {
             drive::DriveRelayPlatform platform;
             platform.channel = channel;
             auto link = std::make_shared<drive::ChannelLink>(platform);
             return RelayUnderTest{[link] { link->open(brokerCredentials(), kRelaySession, relayUrl("drive"),
                                                       [](std::string) {}, [](std::vector<std::uint8_t>) {}, [] {}); },
                                   [link] { link->close(); }};
         }},
        {"tracks", [](const HostChannelAccess& channel) {
             TrackRelayLinks links;
             links.credentials = [] {
                 const Credentials c = brokerCredentials();
                 return TrackRelayCredentials{c.origin, c.httpConsentOrigin, c.token};
             };
             links.channel = channel;
             links.startThread = [](TrackRelay& relay, TrackRelayOpen connection) {
                 return startTrackRelayThread(relay, std::move(connection));
             };
             auto relay = std::make_shared<WebSocketTrackRelay>(std::move(links));
             return RelayUnderTest{[relay] {
                                       TrackRelayOpen request;
                                       request.sessionId = kRelaySession;
                                       request.tunnelUrl = relayUrl("tracks");
                                       relay->open(request, TrackRelayCallbacks{});
                                   },
                                   [relay] { relay->stop(); }};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::DeafChannel deaf;
        deaf.holdSends(false);
        RelayUnderTest relay = c.make(deaf.access());
        relay.open();
        ASSERT_TRUE(deaf.waitWaiting(1)) << "the relay's receive waits";
        const auto asked = std::chrono::steady_clock::now();
        relay.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "the stop waited on the receive its close left";
        // The relay connects again, for the next session, beside the receive still left.
        relay.open();
        EXPECT_TRUE(eventually([&] { return deaf.upgrades() == 2; })) << "the relay did not connect again";
        relay.stop();
    }
}

}  // namespace
}  // namespace host

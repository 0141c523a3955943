// The host channel during a slow stop, through the service's own wiring: the agent linked to the
// bridge as the service links them (its bridge link and its stream side), a session with drives
// whose removal hangs on either road, relays whose receive outlives its close. The channel stays
// up and answers, the stop is answered, and the next session starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "broker/channel/agent.h"
#include "broker/channel/agent_testing.h"
#include "clipboard/redirect/clipboard_relay.h"
#include "drive/drive_redirection.h"
#include "drive/drive_testing.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/service_bridge_link.h"
#include "transport/deaf_channel_testing.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using host::testing::eventually;

constexpr char kSession[] = "7a2b3c4d-5e6f-4a70-8b9c-0d1e2f3a4b5c";
constexpr char kLaterSession[] = "2c3d4e5f-6071-4c8d-9e0f-1a2b3c4d5e6f";
constexpr char kStopRequest[] = "1b2c3d4e-5f60-4b7c-8d9e-0f1a2b3c4d5e";

// A worker that streams whichever session it was started for and reports its stop.
testing::FakeWorkerPlan echoingWorker() {
    testing::FakeWorkerPlan plan;
    plan.script = [](testing::ScriptedWorkerEnd& w) {
        const std::optional<std::string> start = w.readUntil("\"session.start\"");
        if (!start) return;
        std::string id;
        try {
            const Json parsed = parseControlJson(*start);
            id = jsonString(&jsonMember(&parsed, "sessionId"));
        } catch (...) {
            return;
        }
        w.sendText("{\"type\":\"stream.stats\",\"sessionId\":" + jsonQuote(id) + "}");
        if (!w.readUntil("session.stop", 60000)) return;
        w.sendText("{\"type\":\"worker.session.stopped\",\"sessionId\":" + jsonQuote(id) +
                   ",\"profileRequired\":false,\"profileRestored\":false}");
        w.readText(5000);
    };
    return plan;
}

// The service's agent and bridge, linked as the service links them, over a scripted channel.
struct ServiceWiring {
    testing::BridgeHarness h;
    testing::FakeChannel channel;
    testing::ManualClock clock;
    testing::FakeBrokerStatus broker;
    AgentBrokerLinks links = broker.links();
    std::unique_ptr<ServiceBridge> bridge;
    std::unique_ptr<ServiceBridgeAgentLink> link;
    std::unique_ptr<Agent> agent;

    void start(BridgeNeighbours n) {
        bridge = h.make(std::move(n));
        link = std::make_unique<ServiceBridgeAgentLink>(*bridge);
        agent = std::make_unique<Agent>(nullptr, link.get(), nullptr, &links, clock.platform(channel));
        linkAgentStreamSide(*agent, *bridge);
        AgentCredentials credentials;
        credentials.origin = u"https://broker.test";
        credentials.token = "t";
        agent->start(credentials);
        ASSERT_TRUE(channel.waitUpgrades(1));
        channel.pushText("{\"type\":\"host.capabilities.ack\",\"accepted\":true}");
    }
    ~ServiceWiring() {
        // The agent goes before the bridge it was linked to, as in the service.
        if (agent) agent->stop();
        agent.reset();
        link.reset();
        bridge.reset();
    }
    bool sent(const std::string& part, std::chrono::milliseconds timeout = 10s) {
        return channel.waitSent(
            [&](const std::vector<std::string>& all) {
                return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
            },
            timeout);
    }
    // The broker's ping is answered within a few seconds: the channel's thread is reading.
    bool answersPing(const std::string& id) {
        channel.pushText("{\"type\":\"ping\",\"id\":\"" + id + "\"}");
        return sent("\"id\":\"" + id + "\"", 5s);
    }
};

std::string stopV1() {
    return std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kSession +
           "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopRequest + "\",\"reason\":\"user_left\"}";
}

std::string startText(const std::string& id, const std::string& extra = "") {
    return "{\"type\":\"session.start\",\"sessionId\":" + jsonQuote(id) + ",\"mode\":\"stream\",\"width\":1920,\"height\":1080" +
           extra + "}";
}

// A stop whose drives cannot be taken away (the helper hangs: the WebClient road's unmap, the
// WinFsp road's unmount) keeps the host channel: the broker's pings are answered and no
// reconnection follows while it waits; it is answered when the drives' wait ends, on the
// connection up by then; and the next session starts.
TEST(HostChannelDuringAStop, AStopWhoseDrivesHangKeepsTheChannelAndIsAnswered) {
    struct Case {
        const char* name;
        bool fs;
        bool reconnects;  // the connection goes while the stop waits
    };
    const Case cases[] = {
        {"WebClient road", false, false},
        {"WinFsp road", true, false},
        {"WebClient road, the connection goes meanwhile", false, true},
        {"WinFsp road, the connection goes meanwhile", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceWiring s;
        s.h.workers.setPlan(echoingWorker());
        auto link = std::make_shared<drive::testing::FakeLink::Shared>();
        auto log = std::make_shared<drive::testing::MountLog>();
        auto gate = std::make_shared<drive::testing::Gate>();
        gate->close();
        auto mounter = std::make_unique<drive::testing::RecordingMounter>(log);
        std::unique_ptr<drive::testing::RecordingFsMounter> fs;
        if (c.fs) {
            fs = std::make_unique<drive::testing::RecordingFsMounter>(log);
            fs->unmountGate = gate;
        } else {
            mounter->unmapGate = gate;
        }
        drive::testing::EventLog events;
        drive::RedirectionEnvironment environment = drive::nativeRedirectionEnvironment();
        environment.events = events.sink();
        environment.leftovers = {};
        auto redirection = std::make_shared<drive::Redirection>(std::make_unique<drive::testing::FakeLink>(link),
                                                               std::move(mounter), drive::kRequestTimeoutMs,
                                                               std::move(fs), environment);
        BridgeNeighbours n = s.h.neighbours();
        n.drive = redirection;
        n.driveCredentials = [] { return Credentials{}; };
        s.start(std::move(n));

        s.channel.pushText(startText(kSession, std::string(",\"driveProtocol\":\"drive-v1\",\"driveUrl\":\"wss://relay.test/drive\"") +
                                                   (c.fs ? ",\"driveFs\":true" : "")));
        ASSERT_TRUE(s.sent("stream.stats"));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard guard(link->lock);
            return link->opens == 1;
        }));
        drive::testing::deliverText(*link, std::string(R"({"type":"drive.ready","protocol":"drive-v1","sessionId":")") + kSession + R"(","limits":{"chunkBytes":262144,"maxInFlight":8}})");
        drive::testing::deliverText(*link, R"({"type":"drive.shares","shares":[{"id":"a","name":"Docs","readOnly":false},{"id":"b","name":"Pics","readOnly":false},{"id":"c","name":"Music","readOnly":false}]})");
        ASSERT_TRUE(drive::testing::waitForSent(*link, R"("id":"c","state":"mapped")"));

        s.channel.pushText(stopV1());
        ASSERT_TRUE(gate->waitEntered()) << "the stop did not reach the drives";
        EXPECT_TRUE(s.answersPing("while-the-drives-hang")) << "the drive stop held the channel's thread";
        EXPECT_EQ(s.channel.upgrades(), 1) << "the channel was cut while the drives hung";
        if (c.reconnects) {
            s.channel.pushClose(1001);
            ASSERT_TRUE(s.channel.waitUpgrades(2));
            EXPECT_TRUE(s.answersPing("on-the-next-connection"));
        }
        EXPECT_FALSE(s.sent("host.session.stopped", 0ms)) << "answered before the drives were taken away";

        gate->open();
        const std::string answer = std::string("\"type\":\"host.session.stopped\",\"sessionId\":\"") + kSession +
                                   "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopRequest +
                                   "\",\"workerQuiescent\":true";
        ASSERT_TRUE(s.sent(answer)) << "the stop was never answered";
        EXPECT_FALSE(redirection->running());

        s.channel.pushText(startText(kLaterSession));
        EXPECT_TRUE(s.sent(std::string("\"stream.stats\",\"sessionId\":\"") + kLaterSession + "\""))
            << "the next session was not answered";
    }
}

// A clipboard relay whose receive outlives its close (as Wine's WinHTTP did) does not hold the
// session's stop, which the bridge makes under its session mutex; the stop is answered, and the
// next session starts with a relay of its own.
TEST(HostChannelDuringAStop, ARelayWhoseReceiveIgnoresItsCloseDoesNotHoldTheStop) {
    testing::DeafChannel deaf;  // outlives the relays that use it
    deaf.holdSends(false);
    ServiceWiring s;
    s.h.workers.setPlan(echoingWorker());
    ClipboardRelayPlatform clipboard = nativeClipboardRelayPlatform();
    clipboard.channel = deaf.access();
    clipboard.healthCheck = nullptr;
    clipboard.credentials = [] {
        Credentials c;
        c.origin = u"https://broker.test";
        c.token = std::string(43, 'A');
        return c;
    };
    BridgeNeighbours n = s.h.neighbours();
    n.clipboard = std::make_shared<ClipboardRelay>(std::move(clipboard));
    s.start(std::move(n));
    auto clipboardUrl = [](const char* id) {
        return std::string(",\"clipboardUrl\":\"wss://broker.test/api/v1/hosts/sessions/") + id + "/clipboard\"";
    };
    s.channel.pushText(startText(kSession, clipboardUrl(kSession)));
    ASSERT_TRUE(s.sent("stream.stats"));
    ASSERT_TRUE(eventually([&] { return deaf.upgrades() == 1; }));
    ASSERT_TRUE(deaf.waitWaiting(1)) << "the relay's receive waits";

    const auto asked = std::chrono::steady_clock::now();
    s.channel.pushText(stopV1());
    ASSERT_TRUE(s.sent("host.session.stopped", 30s)) << "the stop was never answered";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s) << "the stop waited on the relay's receive";
    EXPECT_TRUE(s.answersPing("after-the-stop"));

    s.channel.pushText(startText(kLaterSession, clipboardUrl(kLaterSession)));
    EXPECT_TRUE(s.sent(std::string("\"stream.stats\",\"sessionId\":\"") + kLaterSession + "\""));
    EXPECT_TRUE(eventually([&] { return deaf.upgrades() == 2; })) << "the next session's relay did not connect";
}

}  // namespace
}  // namespace host

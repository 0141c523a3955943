// The agent's UDP leg on this build's real sockets and events: grants start, replace and end
// legs, the probe's result reaches the event log, and the client's key is answered on the host
// channel. The agreement is the fixed one, so the Wine run covers this too.
#include <gtest/gtest.h>

#include <algorithm>

#include "broker/channel/agent.h"
#include "broker/channel/agent_testing.h"
#include "broker/udp/udp_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::FakeBrokerStatus;
using testing::FakeChannel;
using testing::ManualClock;

const std::string kAgentUdpSession = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

class AgentUdpStreams : public StreamSide {
public:
    bool available() const override { return true; }
};

const char kTicketText[] = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";  // bytes 100..131

std::string grant(const std::string& host, const std::string& session = kAgentUdpSession) {
    return R"({"type":"udp.grant","sessionId":")" + session +
           R"(","protocol":"udp-media-v1","relays":[{"host":")" + host +
           R"(","port":9}],"expiresAt":1700000000000,"id":"AQIDBAUGBwg=","ticket":")" + kTicketText + "\"}";
}

struct UdpAgent {
    FakeChannel channel;
    ManualClock clock;
    FakeBrokerStatus broker;
    AgentBrokerLinks links = broker.links();
    AgentBridge bridge;
    std::mutex eventsMutex;
    std::vector<AgentEvent> events;
    std::mutex statusMutex;
    std::vector<std::u16string> statuses;
    std::unique_ptr<Agent> agent;

    // A silent relay swallows the probe's datagrams: Linux answers a datagram to the closed port
    // at once with a refusal (Windows, with reset reports off, does not), which would end a probe
    // before the test closes its leg.
    explicit UdpAgent(bool silentRelay = false) {
        AgentPlatform platform = clock.platform(channel, &events, &eventsMutex);
        platform.udp = defaultUdpLegPlatform();
        if (silentRelay) {
            platform.udp.sockets.sendTo = [](UdpSocket, std::span<const std::uint8_t> datagram, const Ipv4Endpoint&) {
                return static_cast<std::int32_t>(datagram.size());
            };
        }
        // A leg's thread may outlive the agent (as the product's process-wide access does, the
        // fixed agreement lives for the whole process).
        static const UdpCryptoAccess crypto = testing::fixedAgreementCrypto();
        platform.udp.crypto = &crypto;
        // Only the loopback relay resolves; no name service is asked.
        platform.udp.sockets.resolve = [](const std::string& host, std::uint16_t port) -> std::optional<Ipv4Endpoint> {
            if (host == "127.0.0.1") return Ipv4Endpoint{0x7F000001, port};
            return std::nullopt;
        };
        const auto status = [this](const std::u16string& text) {
            std::lock_guard<std::mutex> lock(statusMutex);
            statuses.push_back(text);
        };
        agent = std::make_unique<Agent>(status, &bridge, nullptr, &links, std::move(platform));
        agent->setStreamSide(std::make_shared<AgentUdpStreams>());
        AgentCredentials credentials;
        credentials.origin = u"https://broker.test";
        credentials.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
        agent->start(credentials);
        EXPECT_TRUE(channel.waitUpgrades(1));
        // A fresh connection starts with an empty queue, so texts count only once the channel has
        // sent its first capabilities (queued after the queue opened).
        EXPECT_TRUE(channel.waitSent([](const std::vector<std::string>& sent) {
            return std::any_of(sent.begin(), sent.end(),
                               [](const std::string& t) { return t.starts_with(R"({"type":"host.capabilities")"); });
        }));
        agent->control(R"({"type":"session.start","sessionId":")" + kAgentUdpSession + "\"}");
    }
    ~UdpAgent() {
        const auto leg = agent->udpLeg();
        agent->stop();
        // The leg's probe reports through this fixture's event list: it ends before the list.
        if (leg) {
            leg->close();
            EXPECT_TRUE(leg->waitFinished(10000));
        }
    }

    std::vector<AgentEvent> eventsOf(std::uint32_t action) {
        std::lock_guard<std::mutex> lock(eventsMutex);
        std::vector<AgentEvent> found;
        for (const AgentEvent& e : events) {
            if (e.action == action) found.push_back(e);
        }
        return found;
    }
};

TEST(AgentUdp, GrantsStartReplaceAndEndTheLeg) {
    UdpAgent a(true);
    a.agent->control(R"({"type":"udp.grant","protocol":"udp-media-v1"})");
    EXPECT_FALSE(a.agent->udpLeg()) << "an invalid grant is ignored";
    a.agent->control(grant("127.0.0.1", "6ba7b810-9dad-11d1-80b4-00c04fd430c9"));
    EXPECT_FALSE(a.agent->udpLeg()) << "another session's grant";

    a.agent->control(grant("127.0.0.1"));
    const auto first = a.agent->udpLeg();
    ASSERT_TRUE(first);
    a.agent->control(grant("127.0.0.1"));
    const auto second = a.agent->udpLeg();
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->waitFinished(10000)) << "the replaced leg's thread ends";
    EXPECT_FALSE(second->waitFinished(0));

    a.agent->control(R"({"type":"session.ended","sessionId":")" + kAgentUdpSession + "\"}");
    EXPECT_FALSE(a.agent->udpLeg());
    EXPECT_TRUE(second->waitFinished(10000)) << "the end of the stream ends the leg";
    EXPECT_TRUE(a.eventsOf(270).empty()) << "closed legs report no probe result";
}

TEST(AgentUdp, AnUnresolvableRelayIsLoggedWithoutTheTicket) {
    UdpAgent a;
    a.agent->control(grant("relay.invalid"));
    const auto leg = a.agent->udpLeg();
    ASSERT_TRUE(leg);
    ASSERT_TRUE(leg->waitFinished(10000));
    const auto results = a.eventsOf(270);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].stage, kUdpProbeUnresolvable);
    EXPECT_EQ(results[0].error, 0u);
    EXPECT_EQ(results[0].ok, false);

    // Everything the agent logged, shown or sent, as text: no form of the ticket is in it.
    std::string logged;
    {
        std::lock_guard<std::mutex> lock(a.statusMutex);
        for (const std::u16string& status : a.statuses) logged += toUtf8(status) + "\n";
    }
    for (const std::string& text : a.channel.sent()) logged += text + "\n";
    for (const AgentEvent& e : a.eventsOf(270)) {
        for (const std::optional<std::uint64_t>& value : {std::optional<std::uint64_t>(e.stage), e.error, e.cause, e.dropped})
            logged += std::to_string(value.value_or(0)) + "\n";
    }
    std::string ticket;
    for (int b = 100; b < 132; ++b) ticket += static_cast<char>(b);  // what kTicketText decodes to
    for (const std::string& form : {std::string(kTicketText), ticket, lowerHex(ticket)}) {
        EXPECT_EQ(logged.find(form.substr(0, 8)), std::string::npos) << form;
    }
}

// The road's audio counts join the host channel's in the next statistics, once.
TEST(AgentUdp, AudioTheRoadCarriedIsCountedInTheStatistics) {
    UdpAgent a(true);
    a.agent->control(grant("127.0.0.1"));
    const auto leg = a.agent->udpLeg();
    ASSERT_TRUE(leg);
    leg->path().audioSent = 4;
    leg->path().audioDropped = 1;
    a.agent->sendText(R"({"type":"stream.stats","fps":30})");
    a.agent->sendText(R"({"type":"stream.stats","fps":31})");
    ASSERT_TRUE(a.channel.waitSent([](const std::vector<std::string>& sent) {
        return std::count(sent.begin(), sent.end(), R"({"type":"stream.stats","fps":31})") == 1;
    }));
    const auto sent = a.channel.sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"type":"stream.stats","fps":30,"audioSend":{"sent":4,"dropped":1}})"), 1);
    EXPECT_EQ(leg->path().audioSent.load(), 0u);
    EXPECT_EQ(leg->path().audioDropped.load(), 0u);
}

TEST(AgentUdp, TheClientsKeyIsAnsweredOnceOnTheHostChannel) {
    UdpAgent a;
    a.agent->mediaRate().engage(10000000, 20000000, 30, kAgentUdpSession, nullptr);
    a.agent->control(grant("127.0.0.1"));
    const auto leg = a.agent->udpLeg();
    ASSERT_TRUE(leg);
    leg->path().relayReady = true;
    const testing::UdpTestClient client(kAgentUdpSession, {0x42});
    std::string other = client.keyMessage();
    other.replace(other.find(kAgentUdpSession), kAgentUdpSession.size(), "6ba7b810-9dad-11d1-80b4-00c04fd430c9");
    a.agent->control(other);
    EXPECT_FALSE(leg->path().keyAccepted.load()) << "another session's key";
    a.agent->control(client.keyMessage());
    a.agent->control(client.keyMessage());
    const std::string reply = R"({"type":"udp.key","protocol":"udp-media-v1","publicKey":")" +
                              encodeBase64(testing::kFixedHostPublic) + R"(","sessionId":")" + kAgentUdpSession + "\"}";
    ASSERT_TRUE(a.channel.waitSent([&](const auto& sent) { return std::count(sent.begin(), sent.end(), reply) == 1; }));

    a.agent->control(R"({"type":"stream.feedback","sessionId":")" + kAgentUdpSession + "\"}");
    EXPECT_NE(leg->path().lastStreamFeedbackAt.load(), 0u);
    a.agent->control(client.keyMessage());
    const auto sent = a.channel.sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), reply), 1);
}

}  // namespace
}  // namespace host

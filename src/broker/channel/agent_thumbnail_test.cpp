// "host.thumbnail.request" through the service agent: one shot at a time on the thumbnail
// thread, "busy" at once for another request while one runs (the running one's request asked
// again is left to its shot), the "ZRP1" packet ahead of the result for a captured shot, and
// silence for malformed ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "broker/channel/agent.h"
#include "broker/channel/agent_testing.h"
#include "stream/reports/thumbnail_reply.h"

namespace host {
namespace {

using testing::FakeChannel;
using testing::ManualClock;

const char kFirst[] = "0123456789abcdef0123456789abcdef";
const char kSecond[] = "fedcba9876543210fedcba9876543210";

class HeldBridge : public AgentBridge {
public:
    std::promise<void> entered;
    std::shared_future<void> release;
    std::function<ThumbnailShot()> answer;
    std::atomic<int> shots{0};
    ThumbnailShot thumbnail() override {
        if (shots++ == 0) entered.set_value();
        release.wait();
        return answer();
    }
};

std::string agentThumbnailRequest(const std::string& id) {
    return "{\"type\":\"host.thumbnail.request\",\"requestId\":\"" + id + "\"}";
}

bool contains(const std::vector<std::string>& sent, const std::string& text) {
    return std::find(sent.begin(), sent.end(), text) != sent.end();
}

struct ThumbnailAgent {
    FakeChannel channel;
    ManualClock clock;
    testing::FakeBrokerStatus broker;
    AgentBrokerLinks links = broker.links();
    HeldBridge bridge;
    std::promise<void> releaseNow;
    std::unique_ptr<Agent> agent;

    explicit ThumbnailAgent(std::function<ThumbnailShot()> answer) {
        bridge.release = releaseNow.get_future().share();
        bridge.answer = std::move(answer);
        agent = std::make_unique<Agent>([](const std::u16string&) {}, &bridge, nullptr, &links,
                                        clock.platform(channel));
        AgentCredentials credentials;
        credentials.origin = u"https://broker.test";
        credentials.token = "t";
        agent->start(credentials);
    }
    ~ThumbnailAgent() {
        try {
            releaseNow.set_value();
        } catch (...) {
        }
        agent->stop();
    }
};

TEST(AgentThumbnail, CapturedShotSendsThePacketThenTheResultAndRefusesMeanwhile) {
    ThumbnailAgent t([] {
        ThumbnailShot shot;
        shot.state = kThumbnailCaptured;
        shot.epoch = kSecond;
        shot.jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
        shot.width = 4;
        shot.height = 2;
        return shot;
    });
    t.channel.pushText(agentThumbnailRequest(kFirst));
    t.bridge.entered.get_future().wait();
    t.channel.pushText(agentThumbnailRequest(kFirst));  // a broker that lost the answer asks again
    t.channel.pushText(agentThumbnailRequest(kSecond));
    const std::string busy =
        std::string("{\"type\":\"host.thumbnail.result\",\"requestId\":\"") + kSecond + "\",\"state\":\"busy\"}";
    ASSERT_TRUE(t.channel.waitSent([&](const std::vector<std::string>& sent) { return contains(sent, busy); }));
    EXPECT_FALSE(contains(t.channel.sent(), std::string("{\"type\":\"host.thumbnail.result\",\"requestId\":\"") +
                                                kFirst + "\",\"state\":\"busy\"}"))
        << "the request asked again is left to its own shot";
    t.releaseNow.set_value();
    const std::string result = std::string("{\"type\":\"host.thumbnail.result\",\"requestId\":\"") + kFirst +
                               "\",\"state\":\"captured\",\"epoch\":\"" + kSecond +
                               "\",\"bytes\":4,\"width\":4,\"height\":2}";
    ASSERT_TRUE(t.channel.waitSent([&](const std::vector<std::string>& sent) { return contains(sent, result); }));
    const std::vector<std::string> sent = t.channel.sent();
    const auto at = std::find(sent.begin(), sent.end(), result);
    ASSERT_NE(at, sent.begin());
    EXPECT_EQ(*(at - 1), std::string("ZRP1") + kFirst + "\xFF\xD8\xFF\xD9");
    EXPECT_EQ(t.bridge.shots.load(), 1);
    const std::string firstResult = std::string("{\"type\":\"host.thumbnail.result\",\"requestId\":\"") + kFirst;
    const auto answersFirst = [&](const std::string& m) { return m.rfind(firstResult, 0) == 0; };
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), answersFirst), 1) << "one answer for the request, asked twice";
}

TEST(AgentThumbnail, OtherShotsSendOnlyTheResult) {
    struct Case {
        const char* name;
        bool throws;
        std::int32_t state;
        const char* text;
    };
    for (const Case c : {Case{"bridge throws", true, 0, "failed"}, Case{"blank", false, kThumbnailBlank, "blank"},
                         Case{"signin", false, kThumbnailSignin, "signin"}}) {
        SCOPED_TRACE(c.name);
        ThumbnailAgent t([c]() -> ThumbnailShot {
            if (c.throws) throw std::runtime_error("bridge");
            ThumbnailShot shot;
            shot.state = c.state;
            shot.jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
            return shot;
        });
        t.releaseNow.set_value();
        // Malformed ids first: 31 characters, capitals. They get no answer at all.
        t.channel.pushText(agentThumbnailRequest(std::string(kFirst).substr(1)));
        t.channel.pushText(agentThumbnailRequest("0123456789ABCDEF0123456789ABCDEF"));
        t.channel.pushText(agentThumbnailRequest(kFirst));
        const std::string result = std::string("{\"type\":\"host.thumbnail.result\",\"requestId\":\"") + kFirst +
                                   "\",\"state\":\"" + c.text + "\"}";
        ASSERT_TRUE(t.channel.waitSent([&](const std::vector<std::string>& sent) { return contains(sent, result); }));
        for (const std::string& m : t.channel.sent()) {
            EXPECT_NE(m.rfind("ZRP1", 0), 0u) << "no packet";
            EXPECT_EQ(m.find("0123456789ABCDEF"), std::string::npos);
        }
        EXPECT_EQ(t.bridge.shots.load(), 1);
    }
}

}  // namespace
}  // namespace host

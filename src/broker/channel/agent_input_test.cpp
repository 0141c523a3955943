// The agent's part in remote input: the worker routes, injects, wakes the capture loop, samples
// the pointer and reports latency; the service stamps receipts and acknowledges.
#include <gtest/gtest.h>

#include <mutex>

#include "broker/channel/agent.h"
#include "broker/channel/agent_testing.h"

namespace host {
namespace {

using testing::FakeChannel;
using testing::ManualClock;

class AgentInputStreams : public StreamSide {
public:
    bool available() const override { return true; }
};

// A platform whose every record is kept.
struct Records {
    std::mutex mutex;
    std::vector<InputRecord> records;
    InputAccess access() {
        InputAccess a;
        a.sendInput = [this](const InputRecord& r) {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(r);
            return 1u;
        };
        a.virtualScreen = [] { return InputRect{0, 0, 1920, 1080}; };
        a.touch = {[] { return true; }, [](const std::vector<TouchRecord>&) { return 0u; }};
        return a;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }
};

struct Worker {
    FakeChannel channel;
    ManualClock clock;
    Records records;
    std::mutex mutex;
    std::vector<std::string> out;
    Agent agent{nullptr, nullptr,
                [this](bool, std::vector<std::uint8_t> bytes) {
                    std::lock_guard<std::mutex> lock(mutex);
                    out.emplace_back(bytes.begin(), bytes.end());
                },
                nullptr, clock.platform(channel)};
    explicit Worker(const std::string& protocols) {
        agent.setStreamSide(std::make_shared<AgentInputStreams>());
        agent.setRemoteInput(std::make_shared<RemoteInput>(records.access(), false));
        agent.control(R"({"type":"session.start","sessionId":"s1","mode":"stream","captureLeft":0,"captureTop":0,)"
                      R"("captureWidth":1920,"captureHeight":1080)" + protocols + "}");
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(out, {});
    }
};

TEST(AgentInput, WorkerRoutesBySessionSwitches) {
    struct Case {
        const char* name;
        std::string protocols;
        std::string event;
        bool injected;
    };
    const std::string relative = R"(,"relativeMouseProtocol":"relative-mouse-v1")";
    const std::string text = R"(,"textInputProtocol":"text-input-v1")";
    const std::string touch = R"(,"touchInputProtocol":"touch-input-v1")";
    const Case cases[] = {
        {"move", "", R"("event":"move","x":0.5,"y":0.5)", true},
        {"relative move, switch off", "", R"("event":"moveRelative","dx":1,"dy":1)", false},
        {"relative move, switch on", relative, R"("event":"moveRelative","dx":1,"dy":1)", true},
        {"text, switch off", "", R"("event":"text","text":"a")", false},
        {"text, switch on", text, R"("event":"text","text":"a")", true},
        {"touch, switch on", touch, R"("event":"touch","contacts":[{"id":1,"phase":"down","x":0,"y":0}])", true},
        {"another session", "", R"("event":"move","x":0.5,"y":0.5,"sessionId":"s2")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w(c.protocols);
        w.agent.inputWake().take();
        w.agent.control(R"({"type":"input",)" + c.event + "}");
        EXPECT_EQ(w.agent.inputWake().take(), c.injected);
        if (c.event.find("touch") == std::string::npos) {
            EXPECT_EQ(w.records.size() > 0, c.injected);
        }
    }
}

TEST(AgentInput, WorkerReportsLatencyAndSamplesThePointer) {
    Worker w(R"(,"inputLatencyProtocol":"input-latency-v1","cursorProtocol":"cursor-v1")");
    w.agent.control(R"({"type":"input","event":"move","x":0.5,"y":1,"sample":4,"latencyReceivedUs":1})");
    const auto out = w.take();
    ASSERT_EQ(out.size(), 1u);
    const Json report = parseControlJson(out[0]);
    EXPECT_EQ(jsonString(&jsonMember(&report, "type")), "worker.input.latency");
    EXPECT_TRUE(jsonBool(&jsonMember(&report, "ok"), false));
    EXPECT_EQ(jsonNumber(&jsonMember(&report, "receivedUs"), 0), 1);
    const PointerInputRecord pointer = w.agent.pointerSample();
    EXPECT_TRUE(pointer.valid);
    EXPECT_EQ(pointer.x, 960);  // round(959.5)
    EXPECT_EQ(pointer.y, 1079);
    EXPECT_EQ(pointer.serial, 1u);
    // Without a sample nothing is reported; input.reset releases what is held.
    w.agent.control(R"({"type":"input","event":"button","button":"left","down":true})");
    EXPECT_TRUE(w.take().empty());
    EXPECT_TRUE(w.agent.remoteInput().hasHeldButtons());
    w.agent.control(R"({"type":"input.reset","sessionId":"s1"})");
    EXPECT_FALSE(w.agent.remoteInput().hasHeldButtons());
}

TEST(AgentInput, CursorEchoRequestsWakeTheEchoThread) {
    Worker w(R"(,"cursorProtocol":"cursor-v1","cursorEchoProtocol":"cursor-echo-v1")");
    w.agent.cursorWake().take();
    w.agent.control(R"({"type":"cursor.echo","sessionId":"s1","on":true})");
    EXPECT_NE(w.agent.cursorEchoWord().load(), 0u);
    EXPECT_TRUE(w.agent.cursorWake().take());
    w.agent.control(R"({"type":"cursor.echo","on":true,"requestId":"x"})");
    EXPECT_FALSE(w.agent.cursorWake().take()) << "an extra member makes the request invalid";
    w.agent.clearCursorWatch();
    EXPECT_EQ(w.agent.cursorEchoWord().load(), 0u);
    EXPECT_TRUE(w.agent.cursorWake().take());
}

TEST(AgentInput, AStreamStartKeepsTheEchoOnlyForTheSameWatchedSession) {
    const std::string echo = R"(,"cursorProtocol":"cursor-v1","cursorEchoProtocol":"cursor-echo-v1")";
    struct Case {
        const char* name;
        std::string next;  // the following stream start
        bool kept;
    };
    const Case cases[] = {
        {"same session, still watched", R"({"type":"session.start","sessionId":"s1","mode":"stream")" + echo + "}", true},
        {"watch switched off", R"({"type":"session.start","sessionId":"s1","mode":"stream"})", false},
        {"another session", R"({"type":"session.start","sessionId":"s2","mode":"stream")" + echo + "}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w(echo);
        w.agent.control(R"({"type":"cursor.echo","sessionId":"s1","on":true})");
        const std::uint32_t generation = w.agent.cursorEchoWord().load();
        ASSERT_NE(generation, 0u);
        w.agent.cursorWake().take();
        w.agent.control(c.next);
        EXPECT_EQ(w.agent.cursorEchoWord().load(), c.kept ? generation : 0u);
        EXPECT_EQ(w.agent.cursorWake().take(), !c.kept) << "a cleared echo wakes the echo thread";
    }
}

class Bridge : public AgentBridge {
public:
    std::vector<Json> forwarded;
    void forwardToWorker(const Json& message) override { forwarded.push_back(message); }
};

TEST(AgentInput, ServiceStampsReceiptsAndTurnsReportsIntoAcknowledgements) {
    FakeChannel channel;
    ManualClock clock;
    Bridge bridge;
    Agent agent(nullptr, &bridge, nullptr, nullptr, clock.platform(channel));
    agent.setStreamSide(std::make_shared<AgentInputStreams>());
    agent.control(R"({"type":"session.start","sessionId":"s1","mode":"stream","inputLatencyProtocol":"input-latency-v1"})");
    agent.control(R"({"type":"input","event":"key","vk":65,"down":true,"sample":9})");
    agent.control(R"({"type":"input","event":"key","vk":65,"down":true,"sample":0})");
    // Inputs behind the start wait their turn with it.
    ASSERT_TRUE(agent.waitBridgeWorkIdle(std::chrono::seconds(10)));
    ASSERT_EQ(bridge.forwarded.size(), 2u);
    const Json& stamped = bridge.forwarded[0];
    const double received = jsonNumber(&jsonMember(&stamped, "latencyReceivedUs"), 0);
    EXPECT_GT(received, 0);
    EXPECT_TRUE(jsonMember(&bridge.forwarded[1], "latencyReceivedUs").isNull());

    const std::string report = R"({"type":"worker.input.latency","sessionId":"s1","sample":9,"ok":true,"receivedUs":)" +
                               std::to_string(static_cast<std::uint64_t>(received)) + R"(,"injectedUs":)" +
                               std::to_string(static_cast<std::uint64_t>(received)) + "}";
    std::vector<std::uint8_t> bytes(report.begin(), report.end());
    ASSERT_TRUE(agent.rewriteServiceText(bytes));
    const Json ack = parseControlJson(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(jsonString(&jsonMember(&ack, "type")), "input.ack");
    EXPECT_EQ(jsonNumber(&jsonMember(&ack, "injectUs"), -1), 0);
    EXPECT_GE(jsonNumber(&jsonMember(&ack, "holdUs"), -1), 0);
    // A report of another session never reaches the client.
    const std::string other = R"({"type":"worker.input.latency","sessionId":"s2","sample":9,"ok":true,"receivedUs":1,"injectedUs":1})";
    std::vector<std::uint8_t> otherBytes(other.begin(), other.end());
    EXPECT_FALSE(agent.rewriteServiceText(otherBytes));
    const std::string stats = R"({"type":"stream.stats","fps":60})";
    std::vector<std::uint8_t> statsBytes(stats.begin(), stats.end());
    EXPECT_TRUE(agent.rewriteServiceText(statsBytes));
    EXPECT_EQ(std::string(statsBytes.begin(), statsBytes.end()), stats) << "no send samples yet";
}

}  // namespace
}  // namespace host

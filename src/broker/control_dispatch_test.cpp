#include <gtest/gtest.h>

#include <thread>

#include "broker/agent.h"
#include "broker/agent_testing.h"

namespace host {
namespace {

using testing::FakeBrokerStatus;
using testing::FakeChannel;
using testing::ManualClock;

const char kSession[] = "11111111-2222-3333-4444-555555555555";
const char kOther[] = "99999999-2222-3333-4444-555555555555";
const char kStopId[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class Streams : public StreamSide {
public:
    std::vector<bool> lossless;
    int feedback = 0;
    bool available() const override { return true; }
    void setLossless(bool on) override { lossless.push_back(on); }
    void streamFeedback(const Json&) override { ++feedback; }
};

class Input : public RemoteInput {
public:
    std::vector<std::string> injected;
    int releases = 0;
    bool inject(const Json& event) override {
        injected.push_back(jsonString(&jsonMember(&event, "event")));
        return true;
    }
    bool injectText(const Json&) override {
        injected.push_back("text");
        return true;
    }
    void releaseAll() override { ++releases; }
};

class Bridge : public AgentBridge {
public:
    std::vector<std::string> forwarded;
    int keyframes = 0;
    int stops = 0;
    SessionStopResult result{false, true, true};
    void forwardToWorker(const Json& message) override { forwarded.push_back(jsonString(&jsonMember(&message, "type"))); }
    void requestKeyframe() override { ++keyframes; }
    SessionStopResult stopForRequest(const SessionStopRequest&) override {
        ++stops;
        return result;
    }
    SessionStopResult stopStatus(const SessionStopRequest&) override { return result; }
};

// The worker's agent: no bridge, a sink that records what it would send to the service.
struct Worker {
    FakeChannel channel;
    ManualClock clock;
    std::vector<std::string> out;
    std::shared_ptr<Streams> streams = std::make_shared<Streams>();
    std::shared_ptr<Input> input = std::make_shared<Input>();
    Agent agent{nullptr, nullptr,
                [this](bool, std::vector<std::uint8_t> bytes) { out.emplace_back(bytes.begin(), bytes.end()); },
                nullptr, clock.platform(channel)};
    Worker() {
        agent.setStreamSide(streams);
        agent.setRemoteInput(input);
        agent.control(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kSession + "\"}");
    }
};

TEST(ControlDispatch, WorkerStreamTable) {
    struct Case {
        const char* name;
        std::string message;
        std::function<void(Worker&)> check;
    };
    const Case cases[] = {
        {"ping answered", "{\"type\":\"ping\",\"id\":\"p1\"}",
         [](Worker& w) { EXPECT_EQ(w.out, std::vector<std::string>{"{\"type\":\"pong\",\"id\":\"p1\"}"}); }},
        {"ping lt1- switches tiles on", "{\"type\":\"ping\",\"id\":\"lt1-x\"}",
         [](Worker& w) {
             EXPECT_EQ(w.streams->lossless, std::vector<bool>{true});
             EXPECT_EQ(w.out.size(), 1u);
         }},
        {"ping lt0- switches tiles off", "{\"type\":\"ping\",\"id\":\"lt0-\"}",
         [](Worker& w) { EXPECT_EQ(w.streams->lossless, std::vector<bool>{false}); }},
        {"ping id of 129 bytes ignored", "{\"type\":\"ping\",\"id\":\"lt1-" + std::string(125, 'a') + "\"}",
         [](Worker& w) {
             EXPECT_TRUE(w.out.empty());
             EXPECT_TRUE(w.streams->lossless.empty());
         }},
        {"ping for another session ignored", std::string("{\"type\":\"ping\",\"sessionId\":\"") + kOther + "\"}",
         [](Worker& w) { EXPECT_TRUE(w.out.empty()); }},
        {"bitrate lowest", "{\"type\":\"stream.bitrate\",\"bitrate\":500000}",
         [](Worker& w) { EXPECT_EQ(w.agent.requestedBitrate(), 500000); }},
        {"bitrate highest", "{\"type\":\"stream.bitrate\",\"bitrate\":100000000}",
         [](Worker& w) { EXPECT_EQ(w.agent.requestedBitrate(), 100000000); }},
        {"bitrate below", "{\"type\":\"stream.bitrate\",\"bitrate\":499999}",
         [](Worker& w) { EXPECT_EQ(w.agent.requestedBitrate(), 0); }},
        {"bitrate fraction", "{\"type\":\"stream.bitrate\",\"bitrate\":1500000.5}",
         [](Worker& w) { EXPECT_EQ(w.agent.requestedBitrate(), 0); }},
        {"bitrate as text", "{\"type\":\"stream.bitrate\",\"bitrate\":\"1500000\"}",
         [](Worker& w) { EXPECT_EQ(w.agent.requestedBitrate(), 0); }},
        {"recover 0", "{\"type\":\"stream.recover\",\"pts\":0}", [](Worker& w) { EXPECT_EQ(w.agent.recoverPts(), 1u); }},
        {"recover too large", "{\"type\":\"stream.recover\",\"pts\":9007199254740991}",
         [](Worker& w) { EXPECT_EQ(w.agent.recoverPts(), 0u); }},
        {"keyframe", "{\"type\":\"stream.keyframe\"}", [](Worker& w) { EXPECT_TRUE(w.agent.keyframeRequested()); }},
        {"lossless off", "{\"type\":\"stream.lossless\",\"protocol\":\"tiles-v1\",\"on\":false}",
         [](Worker& w) { EXPECT_EQ(w.streams->lossless, std::vector<bool>{false}); }},
        {"lossless other protocol", "{\"type\":\"stream.lossless\",\"protocol\":\"tiles-v2\"}",
         [](Worker& w) { EXPECT_TRUE(w.streams->lossless.empty()); }},
        {"input injected", "{\"type\":\"input\",\"event\":\"move\",\"x\":1,\"y\":2}",
         [](Worker& w) { EXPECT_EQ(w.input->injected, std::vector<std::string>{"move"}); }},
        {"relative move without the option", "{\"type\":\"input\",\"event\":\"moveRelative\"}",
         [](Worker& w) { EXPECT_TRUE(w.input->injected.empty()); }},
        {"text without the option", "{\"type\":\"input\",\"event\":\"text\",\"text\":\"a\"}",
         [](Worker& w) { EXPECT_TRUE(w.input->injected.empty()); }},
        {"input.reset releases", "{\"type\":\"input.reset\"}", [](Worker& w) { EXPECT_EQ(w.input->releases, 1); }},
        {"decoder report", std::string("{\"type\":\"stream.decoder\",\"sessionId\":\"") + kSession +
                               "\",\"backlogMs\":42,\"x\":1}",
         [](Worker& w) { EXPECT_EQ(w.agent.decoderBacklogMs(), 42); }},
        {"decoder report of five members", std::string("{\"type\":\"stream.decoder\",\"sessionId\":\"") + kSession +
                                               "\",\"backlogMs\":42,\"x\":1,\"y\":2}",
         [](Worker& w) { EXPECT_EQ(w.agent.decoderBacklogMs(), 0); }},
        {"caret watch without the option", "{\"type\":\"caret.watch\",\"on\":true}",
         [](Worker& w) { EXPECT_FALSE(w.agent.caretWatching()); }},
        {"feedback with a sink goes nowhere", "{\"type\":\"stream.feedback\"}",
         [](Worker& w) { EXPECT_EQ(w.streams->feedback, 0); }},
        {"unknown type", "{\"type\":\"no.such.thing\"}", [](Worker& w) { EXPECT_TRUE(w.out.empty()); }},
        {"session.ended", "{\"type\":\"session.ended\"}", [](Worker& w) { EXPECT_FALSE(w.agent.streaming()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w;
        ASSERT_TRUE(w.agent.streaming());
        w.agent.control(c.message);
        c.check(w);
    }
}

TEST(ControlDispatch, WatchOptionsAndRequestParsers) {
    Worker w;
    w.agent.caretOptionOn = true;
    w.agent.control("{\"type\":\"caret.watch\",\"on\":\"true\"}");
    EXPECT_FALSE(w.agent.caretWatching());
    w.agent.control("{\"type\":\"caret.watch\",\"on\":true,\"extra\":1}");
    EXPECT_FALSE(w.agent.caretWatching());
    w.agent.control(std::string("{\"type\":\"caret.watch\",\"on\":true,\"sessionId\":\"") + kSession + "\"}");
    EXPECT_TRUE(w.agent.caretWatching());

    w.agent.cursorWatchOn = true;
    w.agent.control("{\"type\":\"cursor.echo\",\"on\":true}");
    EXPECT_EQ(w.agent.cursorEchoGeneration(), 1u);
    w.agent.control("{\"type\":\"cursor.echo\",\"on\":false}");
    EXPECT_EQ(w.agent.cursorEchoGeneration(), 0u);

    EXPECT_FALSE(w.agent.cursorWatch().setCompose(true)) << "the watch was configured off at stream start";
    w.agent.cursorWatch().configure(true, kSession);
    w.agent.control("{\"type\":\"cursor.compose\",\"on\":true}");
    EXPECT_TRUE(w.agent.cursorWatch().compose);
}

TEST(ControlDispatch, ParserErrorsReachTheCaller) {
    Worker w;
    EXPECT_THROW(w.agent.control("{\"type\":"), std::runtime_error);
    EXPECT_THROW(w.agent.control(std::string(65537, ' ')), std::runtime_error);
    EXPECT_NO_THROW(w.agent.control("[1,2]"));
    EXPECT_NO_THROW(w.agent.control("{\"type\":5}"));
}

TEST(ControlDispatch, IdleAgentIgnoresStreamMessages) {
    FakeChannel channel;
    ManualClock clock;
    std::vector<std::string> out;
    Agent agent(nullptr, nullptr, [&](bool, std::vector<std::uint8_t> b) { out.emplace_back(b.begin(), b.end()); },
                nullptr, clock.platform(channel));
    agent.control("{\"type\":\"ping\",\"id\":\"a\"}");
    agent.control("{\"type\":\"session.start\",\"sessionId\":\"x\"}");  // no stream backend
    agent.control("{\"type\":\"ping\",\"id\":\"a\"}");
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(agent.streaming());
}

// The service's agent without a connection: stop-v1 and resume decisions, forwarding.
struct Service {
    FakeChannel channel;
    ManualClock clock;
    FakeBrokerStatus broker;
    AgentBrokerLinks links = broker.links();
    Bridge bridge;
    std::shared_ptr<Streams> streams = std::make_shared<Streams>();
    Agent agent{nullptr, &bridge, nullptr, &links, clock.platform(channel)};
    Service() {
        agent.setStreamSide(streams);
        agent.control(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kSession + "\"}");
    }
};

std::string stopV1(const std::string& session, const std::string& extra = "") {
    return "{\"type\":\"session.stop\",\"sessionId\":\"" + session +
           "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId + "\",\"reason\":\"user_left\"" +
           extra + "}";
}

TEST(StopV1, RequestParser) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"stop", stopV1(kSession), true},
        {"upper-case uuid", stopV1("11111111-2222-3333-4444-55555555555A"), true},
        {"sixth member", stopV1(kSession, ",\"x\":1"), false},
        {"35-character session", stopV1("1111111-2222-3333-4444-555555555555"), false},
        {"reason with upper case",
         std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kSession +
             "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId + "\",\"reason\":\"User\"}",
         false},
        {"reason of 81", std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kSession +
                             "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId +
                             "\",\"reason\":\"" + std::string(81, 'a') + "\"}",
         false},
        {"status", std::string("{\"type\":\"host.session.stop.status\",\"sessionId\":\"") + kSession +
                       "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId + "\"}",
         true},
        {"status with a reason", std::string("{\"type\":\"host.session.stop.status\",\"sessionId\":\"") + kSession +
                                     "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId +
                                     "\",\"reason\":\"a\"}",
         false},
        {"other protocol", std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kSession +
                               "\",\"sessionStopProtocol\":\"stop-v2\",\"stopRequestId\":\"" + kStopId +
                               "\",\"reason\":\"a\"}",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseSessionStopRequest(parseControlJson(c.text)).valid, c.valid);
    }
    SessionStopRequest r{kSession, kStopId, false, true};
    EXPECT_EQ(hostSessionStoppedJson(r, SessionStopResult{false, true, true}),
              std::string("{\"type\":\"host.session.stopped\",\"sessionId\":\"") + kSession +
                  "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId +
                  "\",\"workerQuiescent\":false,\"profileRequired\":true,\"profileRestored\":false}");
}

TEST(StopV1, StopsOnlyTheCurrentStreamAndRemembersTheRequest) {
    Service s;
    s.agent.control(stopV1(kOther));
    EXPECT_EQ(s.bridge.stops, 0);
    EXPECT_TRUE(s.agent.streaming());
    s.agent.control(stopV1(kSession, ",\"x\":1"));
    EXPECT_TRUE(s.agent.streaming()) << "an invalid stop-v1 is not a plain stop either";
    s.agent.control(stopV1(kSession));
    EXPECT_EQ(s.bridge.stops, 1);
    EXPECT_FALSE(s.agent.streaming());
    ASSERT_TRUE(s.agent.pendingStopRequest());
    EXPECT_EQ(s.agent.pendingStopRequest()->stopRequestId, kStopId);
}

TEST(StopV1, NullProtocolIsAPlainStop) {
    Service s;
    s.agent.control(std::string("{\"type\":\"session.stop\",\"sessionStopProtocol\":null,\"reason\":\"server_stopping\"}"));
    EXPECT_FALSE(s.agent.streaming());
    EXPECT_EQ(s.bridge.stops, 0);
    EXPECT_EQ(s.agent.serverStoppingTick(), s.clock.tick.load());
}

TEST(Resume, DecisionTable) {
    struct Case {
        const char* name;
        ResumeState state;
        bool accepted;
        std::string session;
        std::optional<std::string> offer;
        bool end;
        bool heldAfter;
    };
    const Case cases[] = {
        {"held and accepted", {true, false, false}, true, "s-1", "{\"type\":\"host.session.resume\",\"sessions\":[\"s-1\"]}",
         false, true},
        {"nothing held", {false, false, false}, true, "s-1", "{\"type\":\"host.session.resume\",\"sessions\":[]}", false,
         false},
        {"refused ends the hold", {true, false, false}, false, "s-1", std::nullopt, true, false},
        {"session id quoted", {true, false, false}, true, "a\"]}\\",
         "{\"type\":\"host.session.resume\",\"sessions\":[\"a\\\"]}\\\\\"]}", false, true},
        {"second acknowledgement decides nothing", {true, false, true}, false, "s-1", std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResumeState state = c.state;
        ResumeDecision d = decideSessionResume(state, c.accepted, c.session);
        EXPECT_EQ(d.offer, c.offer);
        EXPECT_EQ(d.endHeldStream, c.end);
        EXPECT_EQ(state.heldForResume, c.heldAfter);
        EXPECT_EQ(state.resumeAllowed, c.accepted);
        EXPECT_TRUE(state.resumeAckSeen);
    }
}

TEST(CapabilitiesAck, FlagsAndDiagnosticsDueOnce) {
    Service s;
    const std::string ack =
        "{\"type\":\"host.capabilities.ack\",\"accepted\":true,\"diagnosticsProtocol\":\"host-diagnostics-v1\","
        "\"closingProtocol\":\"host-closing-v1\",\"resourcesProtocol\":\"host-resources-v2\"}";
    s.agent.control(ack);
    EXPECT_TRUE(s.agent.diagnosticsAccepted());
    EXPECT_TRUE(s.agent.diagnosticsDue());
    EXPECT_TRUE(s.agent.closingAccepted());
    EXPECT_TRUE(s.agent.resourcesV2());
    s.agent.control("{\"type\":\"host.capabilities.ack\",\"accepted\":\"true\",\"closingProtocol\":\"host-closing-v1\"}");
    EXPECT_FALSE(s.agent.diagnosticsAccepted());
    EXPECT_FALSE(s.agent.diagnosticsDue());
    EXPECT_FALSE(s.agent.closingAccepted());
    EXPECT_FALSE(s.agent.resourcesV2());
    s.agent.control("{\"type\":\"host.diagnostics.request\"}");
    EXPECT_FALSE(s.agent.diagnosticsDue()) << "diagnostics were not accepted";
}

TEST(ControlDispatch, ServiceForwardsStreamMessagesToTheWorker) {
    Service s;
    for (const char* type : {"display.scale", "caret.watch", "cursor.echo", "cursor.compose", "stream.decoder",
                             "input.reset", "input", "stream.resize"}) {
        s.agent.control(std::string("{\"type\":\"") + type + "\"}");
    }
    s.agent.control("{\"type\":\"stream.lossless\",\"protocol\":\"tiles-v1\"}");
    s.agent.control("{\"type\":\"stream.bitrate\",\"bitrate\":600000}");
    s.agent.control("{\"type\":\"stream.keyframe\"}");
    s.agent.control("{\"type\":\"stream.feedback\"}");
    EXPECT_EQ(s.bridge.forwarded, (std::vector<std::string>{"display.scale", "caret.watch", "cursor.echo",
                                                             "cursor.compose", "stream.decoder", "input.reset",
                                                             "input", "stream.resize"}));
    EXPECT_EQ(s.agent.requestedBitrate(), 0);
    EXPECT_EQ(s.bridge.keyframes, 1);
    EXPECT_EQ(s.streams->feedback, 1);
    s.agent.control("{\"type\":\"session.stop\"}");
    s.bridge.forwarded.clear();
    s.agent.control("{\"type\":\"stream.resize\"}");
    EXPECT_TRUE(s.bridge.forwarded.empty()) << "no stream: dropped without reply";
}

TEST(SessionResumed, ClearsTheHoldOnlyForTheHeldStream) {
    Service s;
    s.agent.control("{\"type\":\"host.capabilities.ack\",\"accepted\":true,\"hostResumeProtocol\":\"host-resume-v1\"}");
    s.agent.onTransportLost("transport_closed");
    ASSERT_TRUE(s.agent.heldForResume());
    s.agent.control("{\"type\":\"host.session.resumed\",\"sessionId\":\"\"}");
    EXPECT_TRUE(s.agent.heldForResume());
    s.agent.control(std::string("{\"type\":\"host.session.resumed\",\"sessionId\":\"") + kSession + "\"}");
    EXPECT_FALSE(s.agent.heldForResume());
    EXPECT_EQ(s.bridge.keyframes, 1);
    s.agent.onTransportLost("protocol_rejected");
    EXPECT_FALSE(s.agent.streaming()) << "a lasting failure ends the stream at once";
}

}  // namespace
}  // namespace host

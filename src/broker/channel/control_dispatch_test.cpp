/*
 * These tests feed control messages to an Agent and check what comes out of it on the far side. An
 * agent with a sink and no bridge plays the worker, and one with a bridge and broker links plays
 * the service, so one message can be tested on both routes. The first tests call control directly
 * and read fakes that store values; the table near the end runs the service over a connected fake
 * channel and compares ordered logs of calls and answers. Service work reaches the bridge on
 * another thread, so its effects are read after settle or after a marker message has been
 * answered. The message parsers and writers are also tested directly, mostly at the edges of what
 * they accept.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "broker/channel/agent.h"
#include "broker/channel/agent_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "stream/rate/decoder_report.h"

namespace host {
namespace {

using testing::FakeBrokerStatus;
using testing::FakeChannel;
using testing::ManualClock;

// The fixtures below start their stream under this id. The next id differs from it in the first
// group only and is just as well formed, so a message carrying it is turned away for naming
// another session, not for its format.
const char kControlDispatchSession[] = "11111111-2222-3333-4444-555555555555";
const char kOther[] = "99999999-2222-3333-4444-555555555555";
const char kStopId[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class ControlDispatchStreams : public StreamSide {
public:
    std::vector<bool> lossless;
    int feedback = 0;
    bool available() const override { return true; }
    void setLossless(bool on) override { lossless.push_back(on); }
    void streamFeedback(const Json&) override { ++feedback; }
};

// Records input by event name and takes everything it is given. Text arrives through a method of
// its own and is logged as "text", so an empty list shows that neither road was used.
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

// The service's way to the worker, replaced by lists and counters. A forwarded message is stored
// twice, as its type for the routing tests and as its full JSON for the tests that compare
// content. Its fields are written by the agent's bridge work, so a test calls Service::settle
// before it reads what a message caused.
class Bridge : public AgentBridge {
public:
    std::vector<std::string> forwarded;
    int keyframes = 0;
    int stops = 0;
    // The same answer serves a stop and a status question. Tests may change it before they send a
    // message.
    SessionStopResult result{false, true, true};
    std::vector<std::string> forwardedTexts;
    void forwardToWorker(const Json& message) override {
        forwarded.push_back(jsonString(&jsonMember(&message, "type")));
        forwardedTexts.push_back(serializeJson(&message));
    }
    void requestKeyframe() override { ++keyframes; }
    // Counts real stop orders; stopStatus leaves the counter alone, so stops tells how often the
    // worker was told to stop.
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
    std::shared_ptr<ControlDispatchStreams> streams = std::make_shared<ControlDispatchStreams>();
    std::shared_ptr<Input> input = std::make_shared<Input>();
    // The agent is declared last because it uses the members above: its sink appends to out and
    // its platform is built from the clock and the channel. Members are built in order of
    // declaration and destroyed in reverse, so these exist before the agent and outlive it.
    Agent agent{nullptr, nullptr,
                [this](bool, std::vector<std::uint8_t> bytes) { out.emplace_back(bytes.begin(), bytes.end()); },
                nullptr, clock.platform(channel)};
    // The stream side and the input have to be in place before the session.start, since an agent
    // without a stream side ignores the start. After this the agent is streaming, and what the
    // start itself did, such as releasing input, is already counted in the fakes.
    Worker() {
        agent.setStreamSide(streams);
        agent.setRemoteInput(input);
        agent.control(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kControlDispatchSession + "\"}");
    }
};

// One message for each case, sent to a fresh streaming worker, with a check of the one effect it
// should have. The refused variants differ from an accepted message in a single point, so a
// failing case names the rule that moved.
TEST(ControlDispatch, WorkerStreamTable) {
    struct Case {
        const char* name;
        std::string message;
        std::function<void(Worker&)> check;
    };
    // The numeric cases sit on the limits. A bitrate of 500000 and one of 100000000 are taken,
    // while 499999, a fraction and a number written as text leave the request at 0. A recover with
    // pts 0 reads back as 1, and a refused pts leaves 0, so a request for the very first frame is
    // not mistaken for no request.
    const Case cases[] = {
        {"ping answered", "{\"type\":\"ping\",\"id\":\"p1\"}",
         [](Worker& w) { EXPECT_EQ(w.out, std::vector<std::string>{"{\"type\":\"pong\",\"id\":\"p1\"}"}); }},
        {"ping lt1- switches tiles on", "{\"type\":\"ping\",\"id\":\"lt1-x\"}",
         [](Worker& w) {
             // The id does two jobs: its prefix switches the tiles, and the ping is still answered
             // as usual. Both are checked, because a switch that swallowed the pong would look to
             // the sender like a dead connection.
             EXPECT_EQ(w.streams->lossless, std::vector<bool>{true});
             EXPECT_EQ(w.out.size(), 1u);
         }},
        {"ping lt0- switches tiles off", "{\"type\":\"ping\",\"id\":\"lt0-\"}",
         [](Worker& w) { EXPECT_EQ(w.streams->lossless, std::vector<bool>{false}); }},
        {"ping id of 129 bytes ignored", "{\"type\":\"ping\",\"id\":\"lt1-" + std::string(125, 'a') + "\"}",
         [](Worker& w) {
             // The id is 4 + 125 = 129 bytes, one over the limit. The whole ping is dropped, so
             // neither the pong nor the switch that the prefix asks for may happen.
             EXPECT_TRUE(w.out.empty());
             EXPECT_TRUE(w.streams->lossless.empty());
         }},
        {"ping naming another session answered", std::string("{\"type\":\"ping\",\"sessionId\":\"") + kOther + "\"}",
         [](Worker& w) { EXPECT_EQ(w.out, std::vector<std::string>{"{\"type\":\"pong\",\"id\":\"\"}"}); }},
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
        // The start of the fixture's stream released once already.
        {"input.reset releases", "{\"type\":\"input.reset\"}", [](Worker& w) { EXPECT_EQ(w.input->releases, 2); }},
        {"decoder report", std::string("{\"type\":\"stream.decoder\",\"sessionId\":\"") + kControlDispatchSession +
                               "\",\"busy\":3,\"backlogMs\":42}",
         [](Worker& w) { EXPECT_EQ(streamDecoderMembers(w.agent.decoderReport()), ",\"busy\":3,\"backlogMs\":42"); }},
        // The loop reads a report while it is at most 3000 ms old.
        {"decoder report ages out", std::string("{\"type\":\"stream.decoder\",\"sessionId\":\"") + kControlDispatchSession +
                                        "\",\"busy\":-1,\"backlogMs\":0}",
         [](Worker& w) {
             // A busy value of -1 with a backlog of 0 packs to 2 to the power of 40 and not to 0.
             // That matters because 0 is what the agent returns when there is no usable report.
             EXPECT_EQ(w.agent.freshDecoderReport(), 1099511627776u);
             w.clock.tick += 3000;
             EXPECT_EQ(w.agent.freshDecoderReport(), 1099511627776u);
             // The limit is inclusive: at an age of exactly 3000 the report still counts, and this
             // one further tick, 3001, makes the agent read 0. The test moves the clock itself, so
             // no real time passes.
             w.clock.tick += 1;
             EXPECT_EQ(w.agent.freshDecoderReport(), 0u);
         }},
        {"decoder report of five members", std::string("{\"type\":\"stream.decoder\",\"sessionId\":\"") + kControlDispatchSession +
                                               "\",\"busy\":3,\"backlogMs\":42,\"y\":2}",
         [](Worker& w) { EXPECT_EQ(w.agent.decoderReport(), 0u); }},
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
        // Many cases expect that nothing happens, and they would also pass on an agent that was
        // not streaming. This check rules that out, and as an ASSERT it ends the whole table on
        // the first failure.
        ASSERT_TRUE(w.agent.streaming());
        w.agent.control(c.message);
        c.check(w);
    }
}

// The watch requests count only with their option switched on, and only in their exact form. "on"
// has to be a real boolean, an unknown extra member refuses the message, and a sessionId is the
// extra member that is allowed.
TEST(ControlDispatch, WatchOptionsAndRequestParsers) {
    Worker w;
    w.agent.caretOptionOn = true;
    // The option is on from here, so this refusal comes from the message: the text "true" is not
    // the boolean true. The next message has a proper boolean and fails on its extra member.
    w.agent.control("{\"type\":\"caret.watch\",\"on\":\"true\"}");
    EXPECT_FALSE(w.agent.caretWatching());
    w.agent.control("{\"type\":\"caret.watch\",\"on\":true,\"extra\":1}");
    EXPECT_FALSE(w.agent.caretWatching());
    w.agent.control(std::string("{\"type\":\"caret.watch\",\"on\":true,\"sessionId\":\"") + kControlDispatchSession + "\"}");
    EXPECT_TRUE(w.agent.caretWatching());

    // Switching the echo on moves its generation from 0 to 1, and switching it off puts it back to
    // 0, so 0 stands for "not echoing".
    w.agent.cursorWatchOn = true;
    w.agent.control("{\"type\":\"cursor.echo\",\"on\":true}");
    EXPECT_EQ(w.agent.cursorEchoGeneration(), 1u);
    w.agent.control("{\"type\":\"cursor.echo\",\"on\":false}");
    EXPECT_EQ(w.agent.cursorEchoGeneration(), 0u);

    EXPECT_FALSE(w.agent.cursorWatch().setCompose(true)) << "the watch was configured off at stream start";
    // The fixture's stream had started before the option was set, so its watch was configured as
    // off and refuses compose. Configuring it by hand for the same session brings it into the
    // state the compose message needs.
    w.agent.cursorWatch().configure(true, kControlDispatchSession);
    w.agent.control("{\"type\":\"cursor.compose\",\"on\":true}");
    EXPECT_TRUE(w.agent.cursorWatch().compose);
}

// Text that is no JSON value leaves control as a std::runtime_error, so whoever calls control has
// to catch it. Valid JSON of the wrong shape, such as an array or a type that is a number, is
// ignored without an exception.
TEST(ControlDispatch, ParserErrorsReachTheCaller) {
    Worker w;
    EXPECT_THROW(w.agent.control("{\"type\":"), std::runtime_error);
    EXPECT_THROW(w.agent.control(std::string(65537, ' ')), std::runtime_error);
    EXPECT_NO_THROW(w.agent.control("[1,2]"));
    EXPECT_NO_THROW(w.agent.control("{\"type\":5}"));
}

// With no stream side set, the session.start in the middle has no effect. The pings before and
// after it show that the agent goes on answering, and the exact list of two pongs shows that the
// reset and the start sent nothing.
TEST(ControlDispatch, IdleAgentIgnoresStreamMessagesButAnswersPings) {
    FakeChannel channel;
    ManualClock clock;
    std::vector<std::string> out;
    Agent agent(nullptr, nullptr, [&](bool, std::vector<std::uint8_t> b) { out.emplace_back(b.begin(), b.end()); },
                nullptr, clock.platform(channel));
    agent.control("{\"type\":\"input.reset\"}");
    agent.control("{\"type\":\"ping\",\"id\":\"a\"}");
    agent.control("{\"type\":\"session.start\",\"sessionId\":\"x\"}");  // no stream backend
    agent.control("{\"type\":\"ping\",\"id\":\"b\"}");
    EXPECT_EQ(out, (std::vector<std::string>{"{\"type\":\"pong\",\"id\":\"a\"}", "{\"type\":\"pong\",\"id\":\"b\"}"}));
    EXPECT_FALSE(agent.streaming());
}


// The service's agent without a connection: stop-v1 and resume decisions, forwarding.
struct Service {
    FakeChannel channel;
    ManualClock clock;
    FakeBrokerStatus broker;
    AgentBrokerLinks links = broker.links();
    Bridge bridge;
    std::shared_ptr<ControlDispatchStreams> streams = std::make_shared<ControlDispatchStreams>();
    // The agent is given the addresses of the bridge and the links, and the links come from the
    // broker fake, so those members have to be declared before it. It has no sink; that and the
    // bridge are what make it take the service's side of the dispatch.
    Agent agent{nullptr, &bridge, nullptr, &links, clock.platform(channel)};
    Service() {
        agent.setStreamSide(streams);
        agent.control(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kControlDispatchSession + "\"}");
        // Waits until the work caused by the start is over, so that a test begins with a quiet
        // bridge and the counts it reads belong to its own messages.
        settle();
    }
    // What the channel's thread handed to the bridge work has reached the bridge.
    void settle() { EXPECT_TRUE(agent.waitBridgeWorkIdle(std::chrono::seconds(10))); }
};

// The ping ids that switch lossless tiles, in the worker (which records the switch) and in the
// service (which forwards it to the worker, with or without a session).
TEST(ControlDispatch, PingIdsSwitchLosslessTiles) {
    // The forwarded text is compared as a whole, with its members in alphabetical order. Switching
    // on is written without an "on" member, so its absence means true; switching off has to say
    // "on":false.
    const std::string on = "{\"protocol\":\"tiles-v1\",\"type\":\"stream.lossless\"}";
    const std::string off = "{\"on\":false,\"protocol\":\"tiles-v1\",\"type\":\"stream.lossless\"}";
    struct Case {
        const char* name;
        std::string idMember;  // the ping's "id" member, as JSON
        std::vector<bool> switched;
        std::optional<std::string> pongId;  // nothing: no pong
    };
    // 4 + 124 = 128 bytes, the longest id that is still accepted. The 129-byte case adds one more
    // x to this same text, so the length is the only difference between the two.
    const std::string max = "lt0-" + std::string(124, 'x');
    const Case cases[] = {
        {"lt1-7", "\"lt1-7\"", {true}, "lt1-7"},
        {"lt0-7", "\"lt0-7\"", {false}, "lt0-7"},
        {"exactly lt1-", "\"lt1-\"", {true}, "lt1-"},
        {"lt1", "\"lt1\"", {}, "lt1"},
        {"LT1-x", "\"LT1-x\"", {}, "LT1-x"},
        {"leading space", "\" lt1-x\"", {}, " lt1-x"},
        {"xlt1-", "\"xlt1-\"", {}, "xlt1-"},
        {"lt2-", "\"lt2-\"", {}, "lt2-"},
        {"128 bytes", "\"" + max + "\"", {false}, max},
        {"129 bytes", "\"" + max + "x\"", {}, std::nullopt},
        {"a number", "5", {}, ""},
        {"no id", "", {}, ""},
    };
    // Each id is tried on a worker, on a streaming service and on an idle service. The prefix has
    // to match exactly, in lower case and at the very start, with its dash: "lt1-" switches, while
    // "lt1", "LT1-x" and " lt1-x" are merely answered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ping =
            c.idMember.empty() ? "{\"type\":\"ping\"}" : "{\"type\":\"ping\",\"id\":" + c.idMember + "}";
        Worker w;
        w.agent.control(ping);
        EXPECT_EQ(w.streams->lossless, c.switched);
        // An absent pongId means that no pong may be sent, while an empty one means a pong with an
        // empty id. The second is what a ping without an id, or with a number as its id, gets
        // back.
        if (c.pongId) {
            EXPECT_EQ(w.out, std::vector<std::string>{"{\"type\":\"pong\",\"id\":" + jsonQuote(*c.pongId) + "}"});
        } else {
            EXPECT_TRUE(w.out.empty());
        }
        for (const bool streaming : {true, false}) {
            Service service;
            // A plain stop makes the service idle. The lossless switch is expected to be forwarded
            // even then, unlike a stream.resize, which an idle service drops.
            if (!streaming) service.agent.control(std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kControlDispatchSession + "\"}");
            service.bridge.forwardedTexts.clear();
            service.agent.control(ping);
            service.settle();
            std::vector<std::string> expected;
            // Turns the switches seen in the worker into the messages the service should forward:
            // {true} gives the one "on" text, and an empty list gives no message at all.
            for (const bool s : c.switched) expected.push_back(s ? on : off);
            EXPECT_EQ(service.bridge.forwardedTexts, expected) << (streaming ? "streaming" : "idle");
            EXPECT_TRUE(service.streams->lossless.empty()) << "the service keeps no lossless state";
        }
    }
}

// Builds a stop with the five members the parser requires. The extra text is pasted in before the
// closing brace as it is, so it has to begin with a comma: passing ,"x":1 makes a sixth member and
// with it an invalid request.
std::string stopV1(const std::string& session, const std::string& extra = "") {
    return "{\"type\":\"session.stop\",\"sessionId\":\"" + session +
           "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId + "\",\"reason\":\"user_left\"" +
           extra + "}";
}

// The two request types have fixed sets of members: a stop has five, and a status question has
// four and no reason. The refused cases each break one rule, for example a session id of 35
// characters where a UUID has 36, or a reason of 81 characters.
TEST(StopV1, RequestParser) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"stop", stopV1(kControlDispatchSession), true},
        {"upper-case uuid", stopV1("11111111-2222-3333-4444-55555555555A"), true},
        {"sixth member", stopV1(kControlDispatchSession, ",\"x\":1"), false},
        {"35-character session", stopV1("1111111-2222-3333-4444-555555555555"), false},
        {"reason with upper case",
         std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kControlDispatchSession +
             "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId + "\",\"reason\":\"User\"}",
         false},
        {"reason of 81", std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kControlDispatchSession +
                             "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId +
                             "\",\"reason\":\"" + std::string(81, 'a') + "\"}",
         false},
        {"status", std::string("{\"type\":\"host.session.stop.status\",\"sessionId\":\"") + kControlDispatchSession +
                       "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId + "\"}",
         true},
        {"status with a reason", std::string("{\"type\":\"host.session.stop.status\",\"sessionId\":\"") + kControlDispatchSession +
                                     "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId +
                                     "\",\"reason\":\"a\"}",
         false},
        {"other protocol", std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kControlDispatchSession +
                               "\",\"sessionStopProtocol\":\"stop-v2\",\"stopRequestId\":\"" + kStopId +
                               "\",\"reason\":\"a\"}",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every text in the table is well-formed JSON, so the JSON reader does not throw and the
        // verdict is the request parser's own.
        EXPECT_EQ(parseSessionStopRequest(parseControlJson(c.text)).valid, c.valid);
    }
    SessionStopRequest r{kControlDispatchSession, kStopId, false, true};
    // Pins the exact bytes of the answer, including the order of its members. The result passed in
    // has its third flag set, yet profileRestored is written as false: while the worker is not
    // quiescent, the answer does not claim a restored profile.
    EXPECT_EQ(hostSessionStoppedJson(r, SessionStopResult{false, true, true}),
              std::string("{\"type\":\"host.session.stopped\",\"sessionId\":\"") + kControlDispatchSession +
                  "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId +
                  "\",\"workerQuiescent\":false,\"profileRequired\":true,\"profileRestored\":false}");
}

// Three stops are tried in turn: one for another session, one with an extra member and one that is
// right. The first two have to leave the stream running, so that the single stop counted at the
// end belongs to the last.
TEST(StopV1, StopsOnlyTheCurrentStreamAndRemembersTheRequest) {
    Service s;
    s.agent.control(stopV1(kOther));
    s.settle();
    // Reads 0 only after settle, so it proves that no stop was ordered and not just that none had
    // run yet.
    EXPECT_EQ(s.bridge.stops, 0);
    EXPECT_TRUE(s.agent.streaming());
    s.agent.control(stopV1(kControlDispatchSession, ",\"x\":1"));
    EXPECT_TRUE(s.agent.streaming()) << "an invalid stop-v1 is not a plain stop either";
    s.agent.control(stopV1(kControlDispatchSession));
    s.settle();
    EXPECT_EQ(s.bridge.stops, 1);
    EXPECT_FALSE(s.agent.streaming());
    // The request outlives its stream, because a later status question has to be matched with it.
    // This is an ASSERT since the next line dereferences the optional.
    ASSERT_TRUE(s.agent.pendingStopRequest());
    EXPECT_EQ(s.agent.pendingStopRequest()->stopRequestId, kStopId);
}

// A sessionStopProtocol of null counts as not given, so the message is a plain stop: it needs no
// session id, ends the stream and orders no identified stop from the bridge. The reason
// server_stopping also stores the current tick, which is compared with the clock the test holds
// still.
TEST(StopV1, NullProtocolIsAPlainStop) {
    Service s;
    s.agent.control(std::string("{\"type\":\"session.stop\",\"sessionStopProtocol\":null,\"reason\":\"server_stopping\"}"));
    EXPECT_FALSE(s.agent.streaming());
    s.settle();
    EXPECT_EQ(s.bridge.stops, 0);
    EXPECT_EQ(s.agent.serverStoppingTick(), s.clock.tick.load());
}

// Runs the resume decision without an agent. Only the first acknowledgement decides: if accepted,
// it offers the held session, or an empty list when nothing is held; if refused, it ends the held
// stream. A later one changes neither the hold nor the stream.
TEST(Resume, DecisionTable) {
    struct Case {
        const char* name;
        // The first flag is the hold itself and the third says that an acknowledgement has been
        // seen already, which is why the last case starts with it set.
        ResumeState state;
        bool accepted;
        std::string session;
        std::optional<std::string> offer;
        bool end;
        bool heldAfter;
    };
    // The quoting case uses an id made of a, a quote, closing brackets and a backslash. Pasted in
    // without escaping it would close the list early; the offer has to write the quote and the
    // backslash each with a backslash before it.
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
        // A copy, because the decision updates the state it is given and the table is const.
        ResumeState state = c.state;
        ResumeDecision d = decideSessionResume(state, c.accepted, c.session);
        EXPECT_EQ(d.offer, c.offer);
        EXPECT_EQ(d.endHeldStream, c.end);
        EXPECT_EQ(state.heldForResume, c.heldAfter);
        // The permission follows the newest acknowledgement even where nothing else is decided: in
        // the last case it becomes false although the stream stays held.
        EXPECT_EQ(state.resumeAllowed, c.accepted);
        EXPECT_TRUE(state.resumeAckSeen);
    }
}

// An accepted acknowledgement switches on the protocols it names, and accepting diagnostics also
// makes a report due at once. The flags are set anew by each acknowledgement and are not added to
// the earlier ones.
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
    // The text "true" is not an acceptance. It clears everything the first acknowledgement had
    // granted, the closing protocol included, although this message names that protocol again.
    s.agent.control("{\"type\":\"host.capabilities.ack\",\"accepted\":\"true\",\"closingProtocol\":\"host-closing-v1\"}");
    EXPECT_FALSE(s.agent.diagnosticsAccepted());
    EXPECT_FALSE(s.agent.diagnosticsDue());
    EXPECT_FALSE(s.agent.closingAccepted());
    EXPECT_FALSE(s.agent.resourcesV2());
    s.agent.control("{\"type\":\"host.diagnostics.request\"}");
    EXPECT_FALSE(s.agent.diagnosticsDue()) << "diagnostics were not accepted";
}

// Shows which stream messages the service passes on and which it handles in another way. The
// forwarded ones are sent with no members at all, so the service is seen to pass them on without
// judging their content; that is left to the worker.
TEST(ControlDispatch, ServiceForwardsStreamMessagesToTheWorker) {
    Service s;
    for (const char* type : {"display.scale", "caret.watch", "cursor.echo", "cursor.compose", "stream.decoder",
                             "input.reset", "input", "stream.resize"}) {
        s.agent.control(std::string("{\"type\":\"") + type + "\"}");
    }
    // None of these four may appear in the forwarded list. The key frame becomes a call of
    // requestKeyframe, the feedback goes to the service's own stream side, and the bitrate of
    // 600000, though within the range, is not kept as a requested bitrate here.
    s.agent.control("{\"type\":\"stream.lossless\",\"protocol\":\"tiles-v1\"}");
    s.agent.control("{\"type\":\"stream.bitrate\",\"bitrate\":600000}");
    s.agent.control("{\"type\":\"stream.keyframe\"}");
    s.agent.control("{\"type\":\"stream.feedback\"}");
    s.settle();
    // Compares the order as well as the content: the worker has to see the messages as they
    // arrived, since an input.reset that overtook an input would release the wrong state.
    EXPECT_EQ(s.bridge.forwarded, (std::vector<std::string>{"display.scale", "caret.watch", "cursor.echo",
                                                             "cursor.compose", "stream.decoder", "input.reset",
                                                             "input", "stream.resize"}));
    EXPECT_EQ(s.agent.requestedBitrate(), 0);
    EXPECT_EQ(s.bridge.keyframes, 1);
    EXPECT_EQ(s.streams->feedback, 1);
    s.agent.control("{\"type\":\"session.stop\"}");
    s.bridge.forwarded.clear();
    s.agent.control("{\"type\":\"stream.resize\"}");
    s.settle();
    EXPECT_TRUE(s.bridge.forwarded.empty()) << "no stream: dropped without reply";
}

// Follows a stream through a lost connection. A plain transport_closed keeps it held, and the
// broker's message for exactly this session lifts the hold; an empty session id does not.
TEST(SessionResumed, ClearsTheHoldOnlyForTheHeldStream) {
    Service s;
    s.agent.control("{\"type\":\"host.capabilities.ack\",\"accepted\":true,\"hostResumeProtocol\":\"host-resume-v1\"}");
    s.agent.onTransportLost("transport_closed");
    ASSERT_TRUE(s.agent.heldForResume());
    s.agent.control("{\"type\":\"host.session.resumed\",\"sessionId\":\"\"}");
    EXPECT_TRUE(s.agent.heldForResume());
    s.agent.control(std::string("{\"type\":\"host.session.resumed\",\"sessionId\":\"") + kControlDispatchSession + "\"}");
    EXPECT_FALSE(s.agent.heldForResume());
    // The resumed stream asks the worker for one key frame, so that a viewer can decode again from
    // a complete picture.
    EXPECT_EQ(s.bridge.keyframes, 1);
    s.agent.onTransportLost("protocol_rejected");
    EXPECT_FALSE(s.agent.streaming()) << "a lasting failure ends the stream at once";
}

// Every type of the dispatch table, through the roads it really takes: the service's agent reads
// each message from its connected channel, the worker's agent gets it from its pipe loop (a
// direct call). The fakes behind the dispatcher log each call; the service's answers are read
// off the channel.

// The handler calls, in order; the service's agent makes them on its channel thread.
class CallLog {
public:
    // Takes the lock because the calls are logged on the agent's threads while the test thread
    // reads them through has and take.
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Hands the list over and leaves an empty one, so the next take returns only what was
        // logged since. runInWorker uses this to drop the calls of the stream's start.
        return std::exchange(calls_, {});
    }
    bool has(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

std::string typeOf(const Json& message) { return jsonString(&jsonMember(&message, "type")); }

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Logs what the service asks of its worker side. A stop and a status question return different
// results, {true, false, false} and {true, true, true}, so the answer that is sent shows which of
// the two calls produced it.
class LoggingBridge : public AgentBridge {
public:
    explicit LoggingBridge(CallLog& log) : log_(log) {}
    void forwardToWorker(const Json& message) override { log_.add("forward " + typeOf(message)); }
    void requestKeyframe() override { log_.add("requestKeyframe"); }
    SessionStopResult stopForRequest(const SessionStopRequest& request) override {
        log_.add("stopForRequest " + request.stopRequestId);
        return {true, false, false};
    }
    SessionStopResult stopStatus(const SessionStopRequest& request) override {
        log_.add("stopStatus " + request.stopRequestId);
        return {true, true, true};
    }
    // Logs the value after the agent has read it, which shows that an "accepted" given as the text
    // "true" arrives here as false.
    bool diagnosticsAcknowledged(bool accepted) override {
        log_.add(std::string("diagnosticsAcknowledged ") + (accepted ? "true" : "false"));
        return false;
    }
    void displayRequest(const Json& message, BrokerReply reply) override { answer("displayRequest", message, reply); }
    void consoleRequest(const Json& message, BrokerReply reply) override { answer("consoleRequest", message, reply); }
    void qemuConsoleRequest(const Json& message, BrokerReply reply) override {
        answer("qemuConsoleRequest", message, reply);
    }

private:
    // Answers through the reply it was given. A message with "barrier" is the test's marker:
    // its answer leaves after everything queued before it.
    void answer(const char* name, const Json& message, const BrokerReply& reply) {
        // The marker is answered but not logged, so it does not show up among the calls a case
        // expects.
        if (jsonMember(&message, "barrier").isBool()) {
            reply(true, bytesOf("{\"type\":\"barrier\"}"));
            return;
        }
        log_.add(std::string(name) + " " + typeOf(message));
        // The answer names the type of its request, so an answer that belongs to another message
        // is noticed.
        reply(true, bytesOf("{\"type\":\"reply\",\"to\":\"" + typeOf(message) + "\"}"));
    }
    CallLog& log_;
};

// Logs the calls of the stream backend. With trackInput set, the agent hands input to
// injectTrackInput and accepts stream.tracks.ready; the worker runs use it that way and the
// service runs do not.
class LoggingStreams : public StreamSide {
public:
    LoggingStreams(CallLog& log, bool trackInput) : log_(log), trackInput_(trackInput) {}
    bool available() const override { return true; }
    void start(const Json& message) override { log_.add("start " + jsonString(&jsonMember(&message, "sessionId"))); }
    void end() override { log_.add("end"); }
    void setLossless(bool on) override { log_.add(std::string("setLossless ") + (on ? "true" : "false")); }
    bool hasTrackInput() const override { return trackInput_; }
    void tracksReady(const Json&) override { log_.add("tracksReady"); }
    void injectTrackInput(const Json& event, const std::function<bool(const Json&)>& inject) override {
        log_.add("injectTrackInput");
        // Passes the event on to the function it was given. Without this the log would end at
        // "injectTrackInput" and the remote input would not see the event.
        inject(event);
    }
    void streamFeedback(const Json&) override { log_.add("streamFeedback"); }

private:
    CallLog& log_;
    bool trackInput_;
};

class LoggingInput : public RemoteInput {
public:
    explicit LoggingInput(CallLog& log) : log_(log) {}
    bool inject(const Json& event) override {
        log_.add("inject " + jsonString(&jsonMember(&event, "event")));
        return true;
    }
    void releaseAll() override { log_.add("releaseAll"); }

private:
    CallLog& log_;
};

// Replaces both the greeting and the request handling of the real controller, so a "reboot" in the
// table is logged and answered without touching the machine. The base class is given empty
// functions because the overrides do not use them.
class LoggingPower : public PowerController {
public:
    LoggingPower(CallLog& log, std::function<void(std::string)> send)
        : PowerController({}, {}, [](std::uint32_t, std::uint32_t, bool) {}), log_(log), send_(std::move(send)) {}
    std::string hello() override { return "{\"type\":\"host.power.hello\"}"; }
    void request(const Json&) override {
        log_.add("power.request");
        send_("{\"type\":\"host.power.result\"}");
    }

private:
    CallLog& log_;
    std::function<void(std::string)> send_;
};

// The worker has no connection and no bridge. The second service role exists because the power
// controller is optional, and without one a power request has to be dropped in silence.
enum class Role { service, serviceWithoutPower, worker };

// Calls and sent messages are kept in two lists, so a case fixes the order within each list but
// not between a call and an answer.
struct Outcome {
    std::vector<std::string> calls;
    std::vector<std::string> sent;
};

// The Korean text says that the server is connected and waiting for remote access. The word
// "status" in front comes from the status callbacks in the two run functions.
const char kIdleStatus[] = "status 서버 연결됨 · 원격 접속 대기";
// The last of the announcements that follow a new connection. The service sends the same bytes
// again after certain requests, and the expected lists in the table then name it.
const char kCapabilitiesSent[] = "{\"type\":\"host.capabilities\",\"capabilities\":{\"streaming\":false}}";

// Pastes the id in without escaping, so it is meant for plain ids such as the constants above.
std::string sessionStart(const char* session) {
    return std::string("{\"type\":\"session.start\",\"sessionId\":\"") + session + "\"}";
}

// The service's agent, connected, streaming kSession, with an updater that has nothing saved
// and, unless told otherwise, a power controller.
Outcome runInService(const std::vector<std::string>& messages, bool withPower) {
    CallLog log;
    FakeChannel channel;
    ManualClock clock;
    FakeBrokerStatus broker;
    AgentBrokerLinks links = broker.links();
    // Wraps the function from the broker fake: the capture copies the old one before the
    // assignment replaces it, so the acknowledgement is logged and still recorded. This has to
    // happen before the agent is built on these links.
    links.recordAcknowledgement = [&log, record = links.recordAcknowledgement](std::uint64_t epoch, bool heartbeat,
                                                                               std::uint64_t tick, std::uint64_t utc) {
        log.add(heartbeat ? "acknowledged heartbeat" : "acknowledged acceptance");
        record(epoch, heartbeat, tick, utc);
    };
    LoggingBridge bridge(log);
    Agent agent([&log](const std::u16string& text) { log.add("status " + toUtf8(text)); }, &bridge, nullptr, &links,
                clock.platform(channel));
    agent.setStreamSide(std::make_shared<LoggingStreams>(log, false));
    // A fixed version and a fixed time keep the updater's greeting the same in every run; the
    // version appears again in the expected announcements below.
    agent.updateEnvironmentFactory = [](const std::u16string& origin) {
        HostUpdateEnvironment environment;
        environment.version = "1.0.0";
        environment.brokerOrigin = origin;
        environment.nowMs = [] { return std::int64_t{1700000000000}; };
        return environment;
    };
    // The factory has to be set before the agent starts, because the controller's greeting is one
    // of the connection's first messages. The expected announcements below depend on the same
    // flag.
    if (withPower) {
        agent.powerControllerFactory = [&log](std::function<void(std::string)> send) {
            return std::make_unique<LoggingPower>(log, std::move(send));
        };
    }
    // All of it arrives on the first connection, in this order. The stream's start runs beside
    // the channel's thread, so the messages follow once it has: what their handlers do comes
    // after it whichever thread they run on.
    channel.pushText(sessionStart(kControlDispatchSession));
    AgentCredentials credentials;
    credentials.origin = u"https://broker.test";
    credentials.token = "t";
    agent.start(credentials);
    const std::string startCall = std::string("start ") + kControlDispatchSession;
    EXPECT_TRUE(host::testing::eventually([&] { return log.has(startCall); }, std::chrono::seconds(20)))
        << "the stream started";
    for (const std::string& m : messages) channel.pushText(m);
    // A display request with the barrier member, which LoggingBridge answers with a barrier
    // message. As that answer leaves after those queued before it, seeing it means that the
    // earlier messages have been dealt with, including those a case expects to do nothing.
    channel.pushText("{\"type\":\"host.display.cancel\",\"barrier\":true}");
    // The result is kept and checked after the stop, so a timeout still shuts the agent down in
    // order.
    const bool done = channel.waitSent([](const std::vector<std::string>& sent) {
        return std::find(sent.begin(), sent.end(), "{\"type\":\"barrier\"}") != sent.end();
    });
    Outcome outcome;
    // The log is emptied before the agent stops, because stopping a streaming agent could add
    // calls that no message in the case caused.
    outcome.calls = log.take();
    agent.stop();
    EXPECT_TRUE(done) << "the barrier's answer left";

    // What the handlers did after the stream started.
    const auto started = std::find(outcome.calls.begin(), outcome.calls.end(), startCall);
    EXPECT_NE(started, outcome.calls.end());
    // Removes everything up to and including the start call. If that call is missing, started is
    // the end of the list and must not be moved one further, so the whole list is dropped instead.
    outcome.calls.erase(outcome.calls.begin(), started == outcome.calls.end() ? started : started + 1);
    // What left between the connection's announcements and the barrier, heartbeats aside.
    std::vector<std::string> preamble{
        "{\"type\":\"host.update.hello\",\"protocol\":\"host-update-v1\",\"version\":\"1.0.0\","
        "\"releaseSignature\":\"zorvane-windows-release-signature-v1\"}"};
    if (withPower) preamble.push_back("{\"type\":\"host.power.hello\"}");
    preamble.push_back(kCapabilitiesSent);
    for (const std::string& m : channel.sent()) {
        // A prefix test. Heartbeats follow their own schedule and not the messages under test, so
        // they may turn up anywhere and are left out.
        if (m.rfind("{\"type\":\"host.heartbeat\"", 0) == 0) continue;
        // What comes after the marker, such as anything sent while stopping, is not part of the
        // outcome.
        if (m == "{\"type\":\"barrier\"}") break;
        outcome.sent.push_back(m);
    }
    // The size is compared first, since equal reads as many elements from the sent list as the
    // announcements have.
    const bool announced = outcome.sent.size() >= preamble.size() &&
                           std::equal(preamble.begin(), preamble.end(), outcome.sent.begin());
    EXPECT_TRUE(announced) << "the connection's announcements leave first";
    // Cut off only if they match. Otherwise they stay in the list, and the failing comparison
    // shows what was really sent.
    if (announced) outcome.sent.erase(outcome.sent.begin(), outcome.sent.begin() + preamble.size());
    return outcome;
}

// The worker's agent, streaming kSession from a track source.
Outcome runInWorker(const std::vector<std::string>& messages) {
    CallLog log;
    FakeChannel channel;
    ManualClock clock;
    Outcome outcome;
    Agent agent([&log](const std::u16string& text) { log.add("status " + toUtf8(text)); }, nullptr,
                [&outcome](bool, std::vector<std::uint8_t> b) { outcome.sent.emplace_back(b.begin(), b.end()); },
                nullptr, clock.platform(channel));
    agent.setStreamSide(std::make_shared<LoggingStreams>(log, true));
    agent.setRemoteInput(std::make_shared<LoggingInput>(log));
    agent.control(sessionStart(kControlDispatchSession));
    // Drops the calls made by the stream's start. Messages sent during the start would stay in the
    // outcome, so the empty lists in the table also show that starting sends nothing.
    log.take();
    for (const std::string& m : messages) agent.control(m);
    outcome.calls = log.take();
    return outcome;
}

// The members are pasted in behind the type as they are, so a non-empty text has to begin with a
// comma.
std::string message(const std::string& type, const std::string& members = "") {
    return "{\"type\":\"" + type + "\"" + members + "}";
}

// Carries the same session and request ids as stopV1, so it asks about that very stop. Sent alone,
// it names a request the agent does not know and gets no answer.
std::string stopV1Status() {
    return std::string("{\"type\":\"host.session.stop.status\",\"sessionId\":\"") + kControlDispatchSession +
           "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopId + "\"}";
}

// Builds the expected answer with the production writer, so a change of format does not fail the
// table. The exact bytes are pinned in the StopV1 request parser test.
std::string stopped(bool quiescent, bool required, bool restored) {
    return hostSessionStoppedJson(SessionStopRequest{kControlDispatchSession, kStopId, false, true},
                                  SessionStopResult{quiescent, required, restored});
}

std::string reply(const std::string& type) { return "{\"type\":\"reply\",\"to\":\"" + type + "\"}"; }

// Each case gives the messages, the calls they cause and the answers they send, in order; two
// empty lists mean that the message has to be dropped in silence. Many types appear for both
// roles, because a message meant for the service must do nothing in the worker.
TEST(ControlDispatch, EveryTypeReachesItsHandlerOrIsRefused) {
    using V = std::vector<std::string>;
    const Role S = Role::service;
    const Role W = Role::worker;
    // Has a session and a ticket but nothing else, which is not enough for a valid grant, so
    // neither role may react to it.
    const std::string grant = message("udp.grant", std::string(",\"sessionId\":\"") + kControlDispatchSession + "\",\"ticket\":\"t\"");
    struct Case {
        const char* name;
        Role role;
        V messages;
        V calls;
        V sent;
    };
    // The status case shows the pattern: the stop logs stopForRequest and end and sends its answer
    // followed by the capabilities. The question then logs stopStatus and sends a second answer,
    // with the values the fake returns for a status, and the capabilities once more.
    const Case cases[] = {
        // Identified stop and its status question.
        {"stop-v1", S, {stopV1(kControlDispatchSession)}, {std::string("stopForRequest ") + kStopId, "end"},
         {stopped(true, false, false), kCapabilitiesSent}},
        {"stop-v1 status", S, {stopV1(kControlDispatchSession), stopV1Status()},
         {std::string("stopForRequest ") + kStopId, "end", std::string("stopStatus ") + kStopId},
         {stopped(true, false, false), kCapabilitiesSent, stopped(true, true, true), kCapabilitiesSent}},
        {"stop-v1 status of an unknown request", S, {stopV1Status()}, {}, {}},
        {"stop-v1 in the worker", W, {stopV1(kControlDispatchSession)}, {}, {}},
        // Requests the bridge answers through its reply; all but the prepare refresh the capabilities.
        {"qemu console prepare", S, {message("host.qemu-console.prepare")},
         {"qemuConsoleRequest host.qemu-console.prepare"}, {reply("host.qemu-console.prepare")}},
        {"qemu console cancel", S, {message("host.qemu-console.cancel")},
         {"qemuConsoleRequest host.qemu-console.cancel"}, {reply("host.qemu-console.cancel"), kCapabilitiesSent}},
        {"qemu console status", S, {message("host.qemu-console.status")},
         {"qemuConsoleRequest host.qemu-console.status"}, {reply("host.qemu-console.status"), kCapabilitiesSent}},
        {"qemu console renew", S, {message("host.qemu-console.renew")},
         {"qemuConsoleRequest host.qemu-console.renew"}, {reply("host.qemu-console.renew"), kCapabilitiesSent}},
        {"qemu console in the worker", W, {message("host.qemu-console.cancel")}, {}, {}},
        {"console prepare", S, {message("host.console.prepare")}, {"consoleRequest host.console.prepare"},
         {reply("host.console.prepare")}},
        {"console cancel", S, {message("host.console.cancel")}, {"consoleRequest host.console.cancel"},
         {reply("host.console.cancel")}},
        {"console in the worker", W, {message("host.console.prepare")}, {}, {}},
        {"display configure", S, {message("host.display.configure")}, {"displayRequest host.display.configure"},
         {reply("host.display.configure")}},
        {"display cancel", S, {message("host.display.cancel")}, {"displayRequest host.display.cancel"},
         {reply("host.display.cancel")}},
        {"display in the worker", W, {message("host.display.configure")}, {}, {}},
        // Stream start and the broker's own protocols.
        // A start ends any stream of the agent first (the held input of the worker's with it).
        {"session start", S, {sessionStart(kOther)}, {"end", std::string("start ") + kOther}, {}},
        {"session start in the worker", W, {sessionStart(kOther)}, {"end", "releaseAll", std::string("start ") + kOther},
         {}},
        {"heartbeat acknowledgement", S, {message("host.heartbeat.ack")}, {"acknowledged heartbeat"}, {}},
        {"heartbeat acknowledgement in the worker", W, {message("host.heartbeat.ack")}, {}, {}},
        {"capabilities acknowledgement", S,
         {message("host.capabilities.ack", ",\"accepted\":true,\"hostResumeProtocol\":\"host-resume-v1\"")},
         {"acknowledged acceptance"}, {"{\"type\":\"host.session.resume\",\"sessions\":[]}"}},
        {"resumed with nothing held", S,
         {message("host.session.resumed", std::string(",\"sessionId\":\"") + kControlDispatchSession + "\"")}, {}, {}},
        {"diagnostics request before acceptance", S, {message("host.diagnostics.request")}, {}, {}},
        {"diagnostics acknowledgement", S, {message("host.diagnostics.ack", ",\"accepted\":true")},
         {"diagnosticsAcknowledged true"}, {}},
        {"diagnostics acknowledgement not a boolean", S, {message("host.diagnostics.ack", ",\"accepted\":\"true\"")},
         {"diagnosticsAcknowledged false"}, {}},
        {"diagnostics acknowledgement in the worker", W, {message("host.diagnostics.ack", ",\"accepted\":true")}, {},
         {}},
        // A request without a well-formed id gets no answer (answered ones: agent_thumbnail_test).
        {"thumbnail without a request id", S, {message("host.thumbnail.request")}, {}, {}},
        {"thumbnail in the worker", W,
         {message("host.thumbnail.request", ",\"requestId\":\"0123456789abcdef0123456789abcdef\"")}, {}, {}},
        // The updater answers by itself; a start without a request id gets no answer at all.
        {"update start", S, {message("host.update.start", ",\"requestId\":\"r\"")}, {}, {}},
        {"update hello acknowledgement", S, {message("host.update.hello.ack")}, {}, {}},
        {"update status acknowledgement", S, {message("host.update.status.ack")}, {}, {}},
        {"power request", S, {message("host.power.request", ",\"action\":\"reboot\"")}, {"power.request"},
         {"{\"type\":\"host.power.result\"}"}},
        {"power request without a controller", Role::serviceWithoutPower,
         {message("host.power.request", ",\"action\":\"reboot\"")}, {}, {}},
        {"power request in the worker", W, {message("host.power.request", ",\"action\":\"reboot\"")}, {}, {}},
        {"resize", S, {message("stream.resize")}, {"forward stream.resize"}, {}},
        {"resize in the worker", W, {message("stream.resize")}, {}, {}},
        // The stream table.
        {"tracks ready without a track source", S, {message("stream.tracks.ready")}, {}, {}},
        {"tracks ready", W, {message("stream.tracks.ready")}, {"tracksReady"}, {}},
        {"input reset", S, {message("input.reset")}, {"forward input.reset"}, {}},
        {"input reset in the worker", W, {message("input.reset")}, {"releaseAll"}, {}},
        {"plain stop", S, {message("session.stop", ",\"reason\":\"user_left\"")}, {"end", kIdleStatus}, {}},
        {"session ended", S, {message("session.ended")}, {"end", kIdleStatus}, {}},
        {"session ended in the worker", W, {message("session.ended")}, {"end", "releaseAll", kIdleStatus}, {}},
        {"input", S, {message("input", ",\"event\":\"move\"")}, {"forward input"}, {}},
        {"input through the track source", W, {message("input", ",\"event\":\"move\"")},
         {"injectTrackInput", "inject move"}, {}},
        {"ping", S, {message("ping", ",\"id\":\"p\"")}, {}, {"{\"type\":\"pong\",\"id\":\"p\"}"}},
        {"ping naming another session", S,
         {message("ping", std::string(",\"id\":\"p\",\"sessionId\":\"") + kOther + "\"")}, {},
         {"{\"type\":\"pong\",\"id\":\"p\"}"}},
        {"lossless", S, {message("stream.lossless", ",\"protocol\":\"tiles-v1\"")}, {}, {}},
        {"lossless in the worker", W, {message("stream.lossless", ",\"protocol\":\"tiles-v1\"")},
         {"setLossless true"}, {}},
        {"display scale", S, {message("display.scale")}, {"forward display.scale"}, {}},
        {"display scale in the worker", W, {message("display.scale")}, {}, {}},
        {"caret watch", S, {message("caret.watch", ",\"on\":true")}, {"forward caret.watch"}, {}},
        {"cursor echo", S, {message("cursor.echo", ",\"on\":true")}, {"forward cursor.echo"}, {}},
        {"cursor compose", S, {message("cursor.compose", ",\"on\":true")}, {"forward cursor.compose"}, {}},
        {"decoder report", S, {message("stream.decoder")}, {"forward stream.decoder"}, {}},
        {"feedback", S, {message("stream.feedback")}, {"streamFeedback"}, {}},
        {"feedback in the worker", W, {message("stream.feedback")}, {}, {}},
        {"bitrate", S, {message("stream.bitrate", ",\"bitrate\":600000")}, {}, {}},
        {"key frame", S, {message("stream.keyframe")}, {"requestKeyframe"}, {}},
        {"recover", S, {message("stream.recover", ",\"pts\":5")}, {}, {}},
        // The agent's own UDP handlers: an invalid grant and a key without a leg change nothing
        // (their effects are the UDP leg tests').
        {"udp grant", S, {grant}, {}, {}},
        {"udp grant in the worker", W, {grant}, {}, {}},
        {"udp key", S, {message("udp.key")}, {}, {}},
        {"udp key in the worker", W, {message("udp.key")}, {}, {}},
        {"unknown type", S, {message("host.no.such.thing")}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only Role::service is run with the power controller; the worker does not take the
        // service's road at all.
        const Outcome outcome = c.role == W ? runInWorker(c.messages) : runInService(c.messages, c.role == S);
        EXPECT_EQ(outcome.calls, c.calls);
        EXPECT_EQ(outcome.sent, c.sent);
    }

    // The service, where the broker's messages arrive, is given every type of the table.
    const char* const dispatchTypes[] = {
        "host.session.stop.status", "session.stop", "host.qemu-console.prepare", "host.qemu-console.cancel",
        "host.qemu-console.status", "host.qemu-console.renew", "host.console.prepare", "host.console.cancel",
        "host.display.configure", "host.display.cancel", "session.start", "host.heartbeat.ack",
        "host.capabilities.ack", "host.session.resumed", "host.diagnostics.request", "host.diagnostics.ack",
        "host.thumbnail.request", "host.update.start", "host.update.hello.ack", "host.update.status.ack",
        "host.power.request", "stream.resize", "stream.tracks.ready", "input.reset", "session.ended", "input",
        "ping", "stream.lossless", "display.scale", "caret.watch", "cursor.echo", "cursor.compose",
        "stream.decoder", "stream.feedback", "stream.bitrate", "stream.keyframe", "stream.recover", "udp.grant",
        "udp.key"};
    // Guards the table against gaps. The list is written by hand, so a type added to the dispatch
    // has to be added here and given a case for the service.
    for (const char* type : dispatchTypes) {
        bool given = false;
        for (const Case& c : cases) {
            // Cases for the worker or for a service without power do not count, so a type tried
            // only there is reported here by its name.
            if (c.role != S) continue;
            for (const std::string& m : c.messages) given = given || typeOf(parseControlJson(m)) == type;
        }
        EXPECT_TRUE(given) << type;
    }
}

}  // namespace
}  // namespace host

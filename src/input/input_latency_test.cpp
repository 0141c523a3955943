#include "input/input_latency.h"

#include <gtest/gtest.h>

namespace host {
namespace {

const char kStart[] =
    R"({"type":"session.start","sessionId":"s1","mode":"stream","inputLatencyProtocol":"input-latency-v1","inputFrameTimingProtocol":"frame-timing-v1"})";

TEST(InputLatency, Negotiation) {
    struct Case {
        const char* name;
        std::string start;
        bool latency;
        bool frame;
    };
    const Case cases[] = {
        {"both", kStart, true, true},
        {"rdp", R"({"type":"session.start","sessionId":"s1","mode":"rdp","inputLatencyProtocol":"input-latency-v1"})",
         false, false},
        {"no session id", R"({"type":"session.start","mode":"stream","inputLatencyProtocol":"input-latency-v1"})", false,
         false},
        {"tracks", R"({"type":"session.start","sessionId":"s1","mediaProtocol":"tracks-v1","inputLatencyProtocol":"input-latency-v1"})",
         false, false},
        {"latency only", R"({"type":"session.start","sessionId":"s1","inputLatencyProtocol":"input-latency-v1"})", true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFrameTiming timing;
        timing.negotiate(parseControlJson(c.start));
        EXPECT_EQ(timing.inputLatencyOn(), c.latency);
        EXPECT_EQ(timing.frameTimingOn(), c.frame);
    }
}

TEST(InputLatency, StampReportAndAcknowledgement) {
    InputFrameTiming service, worker;
    service.negotiate(parseControlJson(kStart));
    worker.negotiate(parseControlJson(kStart));
    for (const char* sample : {"0", "2147483648", "3.5", "\"7\""}) {
        SCOPED_TRACE(sample);
        const std::string text = std::string(R"({"type":"input","event":"key","vk":65,"sample":)") + sample + "}";
        Json unsampled = parseControlJson(text);
        EXPECT_FALSE(service.stampInputLatencySample(unsampled, 1000));
        const Json original = parseControlJson(text);
        EXPECT_EQ(serializeJson(&unsampled), serializeJson(&original)) << "left as it came";
    }
    Json stamped = parseControlJson(R"({"type":"input","event":"key","vk":65,"down":true,"sample":9,"latencyReceivedUs":1})");
    ASSERT_TRUE(service.stampInputLatencySample(stamped, 1000));
    EXPECT_EQ(jsonNumber(&jsonMember(&stamped, "latencyReceivedUs"), 0), 1000);

    const auto report = worker.workerInputLatencyMessage(stamped, true, 1500, true);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report,
              R"({"type":"worker.input.latency","sessionId":"s1","sample":9,"ok":true,"receivedUs":1000,"injectedUs":1500})");
    EXPECT_EQ(service.inputAckFromLatency(parseControlJson(*report), 1700),
              std::optional<std::string>(
                  R"({"type":"input.ack","sessionId":"s1","sample":9,"ok":true,"injectUs":500,"holdUs":700})"));
    // A receipt in the worker's future is not reported; a report older than 10 s, an injection
    // before its receipt or a numeric "ok" is not acknowledged.
    EXPECT_FALSE(worker.workerInputLatencyMessage(stamped, true, 999, true));
    EXPECT_FALSE(service.inputAckFromLatency(parseControlJson(*report), 10'001'001));
    EXPECT_FALSE(service.inputAckFromLatency(
        parseControlJson(R"({"type":"worker.input.latency","sessionId":"s1","sample":9,"ok":true,"receivedUs":1600,"injectedUs":1500})"),
        1700));
    EXPECT_FALSE(service.inputAckFromLatency(
        parseControlJson(R"({"type":"worker.input.latency","sessionId":"s1","sample":9,"ok":1,"receivedUs":1000,"injectedUs":1500})"),
        1700));
    EXPECT_FALSE(service.inputAckFromLatency(
        parseControlJson(R"({"type":"worker.input.latency","sessionId":"s2","sample":9,"ok":true,"receivedUs":1000,"injectedUs":1500})"),
        1700));
}

TEST(InputLatency, PendingSampleFollowsCandidatesAndButtonsDropIt) {
    InputFrameTiming worker;
    worker.negotiate(parseControlJson(kStart));
    const Json move = parseControlJson(R"({"type":"input","event":"move","x":0,"y":0,"sample":3,"latencyReceivedUs":10})");
    // Refused: reported with "ok" false, pending unchanged.
    const auto refused = worker.workerInputLatencyMessage(move, false, 20, true);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("\"ok\":false"), std::string::npos);
    EXPECT_FALSE(worker.withLatencyState([](InputLatencyState& s) { return s.pending.has_value(); }));
    // A Shift key-down is reported but not followed.
    EXPECT_TRUE(worker.workerInputLatencyMessage(
        parseControlJson(R"({"type":"input","event":"key","vk":16,"down":true,"sample":4,"latencyReceivedUs":10})"), true,
        20, isLatencyCandidate(parseControlJson(R"({"event":"key","vk":16,"down":true})"), true, false)));
    EXPECT_FALSE(worker.withLatencyState([](InputLatencyState& s) { return s.pending.has_value(); }));
    worker.workerInputLatencyMessage(move, true, 30, true);
    EXPECT_EQ(worker.withLatencyState([](InputLatencyState& s) { return s.pending ? s.pending->sample : 0u; }), 3u);
    // An injected button without a sample supersedes it.
    EXPECT_FALSE(worker.workerInputLatencyMessage(
        parseControlJson(R"({"type":"input","event":"button","button":"left","down":true})"), true, 40, true));
    EXPECT_EQ(worker.withLatencyState([](InputLatencyState& s) { return std::pair(s.pending.has_value(), s.superseded); }),
              std::pair(false, std::uint64_t{1}));
}

TEST(InputLatency, Candidates) {
    struct Case {
        std::string event;
        bool cursor;
        bool held;
        bool candidate;
    };
    const Case cases[] = {
        {R"({"event":"key","vk":65,"down":true})", true, false, true},
        {R"({"event":"key","vk":65,"down":false})", true, false, false},
        {R"({"event":"key","vk":165,"down":true})", true, false, false},
        {R"({"event":"key","vk":91,"down":true})", true, false, false},
        {R"({"event":"move"})", true, false, false},
        {R"({"event":"move"})", true, true, true},
        {R"({"event":"move"})", false, false, true},
        {R"({"event":"wheel"})", true, false, true},
        {R"({"event":"moveRelative"})", true, false, true},
        {R"({"event":"text"})", false, true, false},
        {R"({"event":"touch"})", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(isLatencyCandidate(parseControlJson(c.event), c.cursor, c.held), c.candidate);
    }
}

TEST(InputFrameTiming, FrameMessageAnnotationAndSendStatistics) {
    InputFrameTiming worker, service;
    worker.negotiate(parseControlJson(kStart));
    service.negotiate(parseControlJson(kStart));
    worker.workerInputLatencyMessage(
        parseControlJson(R"({"type":"input","event":"wheel","delta":1,"sample":5,"latencyReceivedUs":100})"), true, 1000,
        true);
    worker.withLatencyState([](InputLatencyState& s) { s.markCaptured(77, 13'340); });
    EXPECT_FALSE(worker.inputFrameMessage(76, 3, true, 20'000));
    const auto message = worker.inputFrameMessage(77, 3, true, 20'000);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message,
              R"({"type":"input.frame","sessionId":"s1","epoch":3,"sample":5,"pts":77,"outputUs":20000,"captureUs":12340,"encodeUs":6660})");
    EXPECT_EQ(worker.inputLatencySummary(20'000),
              R"(,"inputFrame":{"samples":1,"injectToCaptureP50Ms":12.34,"injectToCaptureP95Ms":12.34,"captureToEncodedP50Ms":6.66,"captureToEncodedP95Ms":6.66,"expired":0,"ambient":0})");
    EXPECT_EQ(worker.inputLatencySummary(20'000 + 30'000'001), "");

    const Json parsed = parseControlJson(*message);
    EXPECT_EQ(service.annotateInputFrame(parsed, 20'000),
              std::optional<std::string>(
                  R"({"type":"input.frame","sessionId":"s1","epoch":3,"sample":5,"pts":77,"captureUs":12340,"encodeUs":6660,"queueUs":0})"));
    EXPECT_EQ(service.annotateInputFrame(parsed, 20'000 + 10'000'001),
              std::optional<std::string>(R"({"type":"input.frame","sessionId":"s1","epoch":3,"sample":5,"pts":77})"));
    for (const char* bad : {R"({"type":"input.frame","sessionId":"s2","epoch":3,"sample":5,"pts":77})",
                            R"({"type":"input.frame","sessionId":"s1","epoch":3,"sample":0,"pts":77})",
                            R"({"type":"input.frame","sessionId":"s1","epoch":65536,"sample":5,"pts":77})"}) {
        EXPECT_FALSE(service.annotateInputFrame(parseControlJson(bad), 20'000)) << bad;
    }
    service.noteFrameOutput(parsed, 20'500);
    service.noteFrameSend(77, 21'000, 23'000);
    EXPECT_EQ(service.statsFragment(23'000),
              R"(,"inputSend":{"samples":1,"queueP50Ms":1.00,"queueP95Ms":1.00,"writeP50Ms":2.00,"writeP95Ms":2.00})");
    service.noteFrameSend(77, 24'000, 25'000);  // the output was used up
    EXPECT_NE(service.statsFragment(25'000).find("\"samples\":1"), std::string::npos);
}

TEST(InputFrameTiming, AFrameTakesEveryInputItCanShowAndAnswersWithTheLast) {
    InputLatencyState state;
    state.captured = {{1, 100, 150, 10}, {2, 200, 250, 20}, {3, 300, 350, 30}, {4, 400, 450, 40}};
    const auto shown = state.matchFrame(30, 1000);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->sample, 3u);
    EXPECT_EQ(shown->injectToCaptureUs, std::optional<std::uint64_t>(50));
    EXPECT_EQ(shown->captureToEncodedUs, std::optional<std::uint64_t>(650));
    EXPECT_EQ(state.matched, 1u);
    EXPECT_EQ(state.superseded, 2u);
    ASSERT_EQ(state.captured.size(), 1u);  // the input the next frame shows stays
    EXPECT_EQ(state.completed.size(), 1u);

    EXPECT_FALSE(state.matchFrame(39, 1000));
    // Without an output time (or with one before the capture) there are no durations and no record.
    const auto unmeasured = state.matchFrame(40, 0);
    ASSERT_TRUE(unmeasured);
    EXPECT_FALSE(unmeasured->injectToCaptureUs);
    EXPECT_EQ(state.completed.size(), 1u);
    EXPECT_EQ(state.matched, 2u);
}

TEST(InputFrameTiming, PercentilesOverTwentySamplesAndTheCap) {
    InputLatencyState state;
    for (std::uint64_t ms = 1; ms <= 20; ++ms) state.completed.push_back({ms * 1000, 12'000'000, 1'000'000});
    state.noteEvent(0, 1'000'000);
    state.noteEvent(2, 1'000'000);
    EXPECT_EQ(inputFrameStatsJson(state, 1'000'000),
              R"(,"inputFrame":{"samples":20,"injectToCaptureP50Ms":10.00,"injectToCaptureP95Ms":19.00,"captureToEncodedP50Ms":10000.00,"captureToEncodedP95Ms":10000.00,"expired":1,"ambient":1})");
    state.completed.clear();
    EXPECT_EQ(inputFrameStatsJson(state, 1'000'000), R"(,"inputFrame":{"samples":0,"expired":1,"ambient":1})");
}

}  // namespace
}  // namespace host

#include "stream/session/session_start_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/platform/error_testing.h"

namespace host {
namespace {

TEST(SessionStartRules, CursorTracksAndOpus) {
    const std::string tracks =
        "\"type\":\"session.start\",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"cursorProtocol\":\"cursor-v1\"";
    struct Case {
        std::string members;
        bool cursorTracks;
        bool opus;
    } cases[] = {
        {tracks + ",\"cursorTracksProtocol\":\"cursor-tracks-v1\",\"audioCodec\":\"opus\"", true, true},
        {tracks, false, false},
        {tracks + ",\"cursorTracksProtocol\":\"cursor-tracks-v2\"", false, false},
        {"\"type\":\"session.start\",\"mode\":\"rdp\",\"mediaProtocol\":\"tracks-v1\",\"cursorProtocol\":\"cursor-v1\","
         "\"cursorTracksProtocol\":\"cursor-tracks-v1\"",
         false, false},
        {"\"type\":\"session.start\",\"mode\":\"stream\",\"cursorProtocol\":\"cursor-v1\","
         "\"cursorTracksProtocol\":\"cursor-tracks-v1\",\"audioCodec\":\"Opus\"",
         false, false},
        {"\"audioCodec\":\"opus\",\"type\":\"stream.resize\"", false, true},
        {"\"audioCodec\":[\"opus\"]", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const Json message = parseControlJson("{" + c.members + "}");
        EXPECT_EQ(sessionStartUsesCursorTracks(message), c.cursorTracks);
        EXPECT_EQ(requestsOpusAudio(message), c.opus);
    }
    EXPECT_FALSE(sessionStartUsesCursorTracks(Json()));
    EXPECT_FALSE(requestsOpusAudio(Json()));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

Json start(const std::string& members) { return parseControlJson("{\"type\":\"session.start\",\"mode\":\"stream\"" + members + "}"); }


TEST(SessionStartRules, SingleStreamPredicatesCompareBytes) {
    struct Case {
        std::string members;
        bool opus;
        bool caret;
    } cases[] = {
        {R"(,"audioCodec":"opus","caretProtocol":"caret-v1")", true, true},
        {R"(,"audioCodec":"opus","caretProtocol":"caret-v1","mediaProtocol":"")", true, true},
        {R"(,"audioCodec":"Opus","caretProtocol":"caret-v2")", false, false},
        {R"(,"audioCodec":"opus","caretProtocol":"caret-v1","mediaProtocol":"tracks-v1")", false, false},
        {R"(,"audioCodec":"opus","caretProtocol":"caret-v1","mediaProtocol":"other")", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const Json message = start(c.members);
        EXPECT_EQ(singleStreamRequestsOpus(message), c.opus);
        EXPECT_EQ(singleStreamRequestsCaret(message), c.caret);
    }
    EXPECT_FALSE(singleStreamRequestsOpus(parseControlJson(R"({"type":"session.start","mode":"rdp","audioCodec":"opus"})")));
}

TEST(SessionStartRules, BitratePolicy) {
    struct Case {
        std::string members;
        StreamBitratePolicy expected;
    } cases[] = {
        {"", {false, 12000000, 12000000}},
        {R"(,"bitrate":"8000000")", {false, 12000000, 12000000}},
        {R"(,"bitrate":1000000)", {false, 4000000, 4000000}},
        {R"(,"bitrate":1000000,"bitrateMode":"auto")", {true, 2000000, 2000000}},
        {R"(,"bitrate":8000000,"bitrateMode":"auto","bitrateMax":4000000)", {true, 8000000, 8000000}},
        {R"(,"bitrate":8000000,"bitrateMode":"auto","bitrateMax":20000000)", {true, 8000000, 20000000}},
        {R"(,"bitrate":8000000,"bitrateMode":"auto","bitrateMax":200000000)", {true, 8000000, 100000000}},
        {R"(,"bitrate":8000000,"bitrateMax":20000000)", {false, 8000000, 8000000}},
        {R"(,"bitrate":500000000,"bitrateMode":"auto","mediaProtocol":"tracks-v1")", {false, 100000000, 100000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(parseStreamBitratePolicy(start(c.members)), c.expected);
    }
}

TEST(SessionStartRules, AdmissionOfIdentityEpochSizeAndGeometry) {
    const std::string geometry = R"(,"captureLeft":-1920,"captureTop":0,"captureWidth":1920,"captureHeight":1080)";
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {"id of 80", [] { EXPECT_TRUE(isPairedSessionId(std::string(80, 'a'))); }, ""},
        {"id of 81", [] { EXPECT_FALSE(isPairedSessionId(std::string(81, 'a'))); }, ""},
        {"id with a dot", [] { EXPECT_FALSE(isPairedSessionId("a.b")); }, ""},
        {"empty id", [] { EXPECT_FALSE(isPairedSessionId("")); }, ""},
        {"epoch 65535", [] { EXPECT_EQ(parseStreamEpoch(start(R"(,"resizeProtocol":"epoch-v1","epoch":65535)")), 65535); }, ""},
        {"epoch without epoch-v1", [] { EXPECT_EQ(parseStreamEpoch(start(R"(,"epoch":7)")), 0); }, ""},
        {"epoch absent", [] { EXPECT_EQ(parseStreamEpoch(start(R"(,"resizeProtocol":"epoch-v1")")), 0); }, ""},
        {"epoch 65536", [] { parseStreamEpoch(start(R"(,"epoch":65536)")); }, "Invalid stream epoch"},
        {"epoch 1.5", [] { parseStreamEpoch(start(R"(,"resizeProtocol":"epoch-v1","epoch":1.5)")); }, "Invalid stream epoch"},
        {"epoch text", [] { parseStreamEpoch(start(R"(,"epoch":"1")")); }, "Invalid stream epoch"},
        {"width 127", [] { readStreamDimension(start(R"(,"width":127)"), "width", 1920, 3840, false); }, "encoder_format_unsupported"},
        {"width 3842", [] { readStreamDimension(start(R"(,"width":3842)"), "width", 1920, 3840, false); }, "encoder_format_unsupported"},
        {"width 16 v2", [] { EXPECT_EQ(readStreamDimension(start(R"(,"width":16)"), "width", 1920, 536870911, true), 16); }, ""},
        {"width absent", [] { EXPECT_EQ(readStreamDimension(start(""), "width", 1920, 3840, false), 1920); }, ""},
        {"height 3840 plain", [] { readStreamDimension(start(R"(,"height":3840)"), "height", 1080, 2160, false); }, "encoder_format_unsupported"},
        {"capture", [geometry] {
             const StreamCaptureGeometry g = readCaptureGeometry(start(geometry));
             EXPECT_EQ(g.left, -1920);
             EXPECT_EQ(g.width, 1920);
         }, ""},
        {"captureLeft missing", [] { readCaptureGeometry(start(R"(,"captureTop":0,"captureWidth":1920,"captureHeight":1080)")); },
         "Validated virtual display geometry required"},
        {"capture width 15", [] { readCaptureGeometry(start(R"(,"captureLeft":0,"captureTop":0,"captureWidth":15,"captureHeight":1080)")); },
         "Validated virtual display geometry required"},
        {"right edge past 32 bits", [] {
             readCaptureGeometry(start(R"(,"captureLeft":2147483000,"captureTop":0,"captureWidth":1920,"captureHeight":1080)"));
         }, "Validated virtual display geometry required"},
        {"width past the layout", [] {
             readCaptureGeometry(start(R"(,"captureLeft":0,"captureTop":0,"captureWidth":536870912,"captureHeight":16)"));
         }, "Validated virtual display geometry required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.call), c.error);
    }
}

TEST(SessionStartRules, ResultSuffixAndStages) {
    const Json plain = start(R"(,"sessionId":"s1","epoch":3)");
    EXPECT_EQ(streamResultSuffix(plain, 0), "");
    const Json resized = start(
        R"(,"sessionId":"s1","resizeProtocol":"epoch-v1","epoch":3,"requestId":"r","resizeId":"z","resizeStages":{"suspendMs":5,"displayMs":600001,"audioMs":2.5,"sdkMs":"1"})");
    EXPECT_EQ(streamResultSuffix(resized, 3), R"(,"sessionId":"s1","epoch":3,"requestId":"r","resizeId":"z")");
    // An id the writer would spell past the bound is left out of every description.
    std::string feeds;
    for (int i = 0; i < 20000; ++i) feeds += "\\n";
    const Json odd = start(R"(,"sessionId":"s1","resizeProtocol":"epoch-v1","requestId":")" + feeds + R"(","resizeId":"z")");
    EXPECT_EQ(streamResultSuffix(odd, 0), R"(,"sessionId":"s1","epoch":0,"resizeId":"z")");
    const auto stages = parseResizeStages(resized);
    ASSERT_TRUE(stages);
    EXPECT_EQ(*stages, (std::array<std::int32_t, 9>{5, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(parseResizeStages(plain));
    EXPECT_EQ(streamFps(start(R"(,"fps":0)")), 1);
    EXPECT_EQ(streamFps(start(R"(,"fps":120)")), 60);
    EXPECT_EQ(streamFps(start(R"(,"fps":"30")")), 60);
}

}  // namespace
}  // namespace host

#include "stream/reports/stream_messages.h"

#include <gtest/gtest.h>

#include "foundation/text/json.h"

namespace host {
namespace {

// One scripted session: 1920x1080 captured, encoded at 1280x720, x264, one second of 60 frames.
TEST(StreamMessages, InfoAndStatsOfAScriptedSession) {
    StreamInfoFields info;
    info.width = 1280;
    info.height = 720;
    info.sourceWidth = 1920;
    info.sourceHeight = 1080;
    info.captureBackend = "gdi";
    info.fpsTarget = 60;
    info.bitrate = 12000000;
    info.identitySuffix = R"(,"sessionId":"s-1","epoch":2)";
    EXPECT_EQ(streamInfoJson(info),
              R"({"type":"stream.info","codec":"h264","width":1280,"height":720,"sourceWidth":1920,"sourceHeight":1080,)"
              R"("captureBackend":"gdi","fpsTarget":60,"bitrate":12000000,)"
              R"("audio":{"sampleRate":48000,"channels":2,"format":"s16le","available":false},"sessionId":"s-1","epoch":2})");
    info.adaptive = true;
    info.bitrateMax = 20000000;
    info.audioAvailable = true;
    info.opus = true;
    info.encodeLimit = 1;
    info.identitySuffix.clear();
    info.resizeStages = R"({"startMs":4})";
    EXPECT_EQ(streamInfoJson(info),
              R"({"type":"stream.info","codec":"h264","width":1280,"height":720,"sourceWidth":1920,"sourceHeight":1080,)"
              R"("captureBackend":"gdi","fpsTarget":60,"bitrate":12000000,"bitrateMode":"auto","bitrateMax":20000000,)"
              R"("audio":{"sampleRate":48000,"channels":2,"format":"opus","available":true},)"
              R"("encodeScale":667,"encodeLimit":"decoder_size","resizeStages":{"startMs":4}})");

    StreamStatsFields stats;
    stats.capturedFrames = 60;
    stats.encodedFrames = 59;
    stats.encodedBytes = 1500000;
    stats.measuredMs = 1001;
    stats.identitySuffix = R"(,"sessionId":"s-1","epoch":2)";
    stats.bitrateTarget = 12000000;
    stats.encoderKind = 1;
    stats.encoderInfo = R"({"protocol":"h264-encoder-v1"})";
    stats.frameIntervalUs = 16666;
    stats.stall.encodeGapMs = 17.4;
    stats.stall.captureGapMs = 16.6;
    stats.stall.waitMs = 12.5;
    stats.stall.captureMs = 2.49;
    stats.stall.convertMs = 700000;
    stats.stall.encodeMs = -3;
    stats.stall.keyFrames = 1;
    stats.stall.changeLateMs = 4.5;
    stats.stall.targetMinKbps = 9000;  // no bitrate step: not written
    PipelineTimingWindow pipeline;
    pipeline.add(0.1, 2, 1, 10);
    stats.pipeline = pipeline.fragment();
    EXPECT_EQ(streamStatsJson(stats),
              R"({"type":"stream.stats","capturedFps":59.94,"encodedFps":58.94,"bitrateKbps":11988.01,"measuredMs":1001.00,)"
              R"("sessionId":"s-1","epoch":2,"bitrateTarget":12000000,"bitrateMode":"fixed","encoder":"x264",)"
              R"("encoderInfo":{"protocol":"h264-encoder-v1"},)"
              R"("pipeline":{"sampleCount":1,"topologyAvgMs":0.10,"captureAvgMs":2.00,"convertAvgMs":1.00,"encodeAvgMs":10.00,)"
              R"("workAvgMs":13.10,"workP95Ms":13.10,"workMaxMs":13.10,"topologyMaxMs":0.10,"captureMaxMs":2.00,)"
              R"("convertMaxMs":1.00,"encodeMaxMs":10.00},"fpsTarget":60,)"
              R"("stall":{"encodeGapMs":17,"captureGapMs":17,"waitMs":13,"captureMs":2,"convertMs":600000,"encodeMs":0,)"
              R"("keyFrames":1,"keyRequests":0,"bitrateSteps":0,"changeLateMs":5}})");
    stats.adaptive = true;
    stats.bitrateMax = 20000000;
    stats.stall.bitrateSteps = 2;
    stats.pipeline.clear();
    const Json parsed = parseControlJson(streamStatsJson(stats));
    EXPECT_EQ(jsonString(&jsonMember(&parsed, "bitrateMode")), "auto");
    EXPECT_EQ(jsonNumber(&jsonMember(&parsed, "bitrateMax"), 0), 20000000);
    EXPECT_EQ(jsonNumber(&jsonMember(&jsonMember(&parsed, "stall"), "targetMinKbps"), 0), 9000);
}

// The lossless tiles' and the cursor channel's objects stand between the input latency summary
// and the encode scale, each only while its source runs; the cursor echo's count only with it.
TEST(StreamMessages, StatsCarryTheTilesAndTheCursorInTheirPlace) {
    StreamStatsFields base;
    base.capturedFrames = 30;
    base.encodedFrames = 30;
    base.encodedBytes = 125000;
    base.measuredMs = 1250;
    base.bitrateTarget = 4000000;
    base.encoderKind = 3;
    base.encoderInfo = R"({"protocol":"h264-encoder-v1"})";
    base.audioCapture = R"({"packets":50})";
    base.inputFrame = R"({"samples":1})";
    base.encodeScale = 667;
    base.encodeLimit = 2;
    base.frameIntervalUs = 33333;
    const std::string head =
        R"({"type":"stream.stats","capturedFps":24.00,"encodedFps":24.00,"bitrateKbps":800.00,"measuredMs":1250.00,)"
        R"("bitrateTarget":4000000,"bitrateMode":"fixed","encoder":"nvenc","encoderInfo":{"protocol":"h264-encoder-v1"},)"
        R"("audioCapture":{"packets":50},"inputFrame":{"samples":1})";
    const std::string tail =
        R"(,"encodeScale":667,"encodeLimit":"decoder_rate","fpsTarget":30,"stall":{"encodeGapMs":0,"captureGapMs":0,)"
        R"("waitMs":0,"captureMs":0,"convertMs":0,"encodeMs":0,"keyFrames":0,"keyRequests":0,"bitrateSteps":0,)"
        R"("changeLateMs":0}})";
    struct Case {
        const char* name;
        std::optional<StreamLosslessStats> lossless;
        std::optional<StreamCursorStats> cursor;
        std::string middle;
    };
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, ""},
        // 30 000 bytes in 1.25 s are 192 kbit/s.
        {"tiles", StreamLosslessStats{12, 3, 30000, 4.567, 2}, std::nullopt,
         R"(,"lossless":{"protocol":"tiles-v1","presentTiles":12,"packets":3,"kbps":192.00,"tileMs":4.57,"mismatches":2})"},
        {"cursor without echo", std::nullopt, StreamCursorStats{1, 4, 1, 0, std::nullopt},
         R"(,"cursor":{"protocol":"cursor-v1","shapes":1,"states":4,"warps":1,"composed":0})"},
        {"both, idle tiles and the echo", StreamLosslessStats{0, 0, 0, 0, 0}, StreamCursorStats{0, 0, 0, 7, 15},
         R"(,"lossless":{"protocol":"tiles-v1","presentTiles":0,"packets":0,"kbps":0.00,"tileMs":0.00,"mismatches":0})"
         R"(,"cursor":{"protocol":"cursor-v1","shapes":0,"states":0,"warps":0,"composed":7,"echoes":15})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamStatsFields stats = base;
        stats.lossless = c.lossless;
        stats.cursor = c.cursor;
        EXPECT_EQ(streamStatsJson(stats), head + c.middle + tail);
    }
}

TEST(StreamMessages, PipelineWindowKeepsOnlyValidWindows) {
    PipelineTimingWindow window;
    for (int i = 1; i <= 20; ++i) window.add(0, i, 0, 0);
    const Json parsed = parseControlJson("{" + window.fragment().substr(1) + "}");
    const Json& p = jsonMember(&parsed, "pipeline");
    EXPECT_EQ(jsonNumber(&jsonMember(&p, "sampleCount"), 0), 20);
    EXPECT_EQ(jsonNumber(&jsonMember(&p, "workP95Ms"), 0), 19);  // W[18]
    EXPECT_EQ(jsonNumber(&jsonMember(&p, "workMaxMs"), 0), 20);

    PipelineTimingWindow full;
    for (int i = 0; i < 300; ++i) full.add(1, 1, 1, 1);
    EXPECT_EQ(full.fragment(), "");
    PipelineTimingWindow slow;
    slow.add(1, 60000, 0, 0);
    EXPECT_EQ(slow.fragment(), "");
    slow.clear();
    slow.add(1, 1, 1, 1);
    EXPECT_NE(slow.fragment(), "");
}

}  // namespace
}  // namespace host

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

#include <gtest/gtest.h>

#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/session/worker_messages.h"
#include "media/encode/encoder_usage.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::FakeWorkerPlan;
using testing::ScriptedWorkerEnd;
using testing::valueOf;

constexpr const char* kReportsSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

EncoderInfo x264AfterNvenc() {
    EncoderInfo info;
    info.backend = "x264";
    info.initialized = true;
    info.gpuFallbackCode = 42;
    return info;
}

std::string usageText(std::uint32_t epoch, const std::string& id = "0") {
    WorkerEncoderUsage usage;
    usage.sessionId = kReportsSession;
    usage.track.id = id;
    usage.track.epoch = epoch;
    usage.track.info = x264AfterNvenc();
    usage.track.gpuFailure = {104, 8, 0x10DE, 0x2204};
    const std::string text = workerEncoderUsageJson(usage);
    return text.empty() ? R"({"type":"worker.encoder.usage","id":")" + id + "\"}" : text;
}

std::string statsText(std::uint32_t epoch) {
    return std::string(R"({"type":"stream.stats","sessionId":")") + kReportsSession + R"(","epoch":)" +
           std::to_string(epoch) + R"(,"encoderInfo":)" + encoderInfoJson(x264AfterNvenc()) + "}";
}

// A single-stream worker that describes its stream, reports statistics and its encoder usage:
// the service keeps the encoder entries for the diagnostics, logs each changed usage once, and
// never forwards a usage report.
TEST(StreamReports, EncoderUsageIsLoggedOncePerChangeAndFeedsTheDiagnostics) {
    struct Case {
        const char* name;
        std::vector<std::string> worker;
        std::size_t inUse;         // action 254 records
        std::size_t gpuFailures;   // action 255 records
        bool observed;             // the diagnostics' encoder section
        std::int64_t epoch = 3;    // of the stream and its usage
    };
    const std::string info = std::string(R"({"type":"stream.info","sessionId":")") + kReportsSession + R"(","epoch":3})";
    const Case cases[] = {
        {"usage twice", {info, statsText(3), usageText(3), usageText(3)}, 1, 1, true},
        {"usage of another epoch", {info, statsText(3), usageText(4)}, 0, 0, true},
        {"usage of track 1 in a single stream", {info, statsText(3), usageText(3, "1")}, 0, 0, true},
        {"statistics of another epoch", {info, statsText(2), usageText(3)}, 1, 1, false},
        {"a stream at epoch 0 (its start had none)",
         {std::string(R"({"type":"stream.info","sessionId":")") + kReportsSession + R"(","epoch":0})", statsText(0),
          usageText(0)},
         1, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        FakeWorkerPlan plan;
        const std::vector<std::string> worker = c.worker;
        plan.script = [worker](ScriptedWorkerEnd& w) {
            if (!w.readUntil("session.start")) return;
            for (const std::string& text : worker) w.sendText(text);
            w.sendText(std::string(R"({"type":"stream.resize.failed","sessionId":"x","marker":true})"));
            w.readText(5000);
        };
        h.workers.setPlan(plan);
        auto bridge = h.make();
        bridge->start(testing::sessionStart(kReportsSession, R"(,"resizeProtocol":"epoch-v1")"), h.client.sink());
        ASSERT_TRUE(h.client.waitForText("\"marker\":true"));
        const Json diagnostics = parseControlJson(bridge->diagnostics());
        const Json& encoder = jsonMember(&diagnostics, "encoder");
        EXPECT_EQ(jsonBool(&jsonMember(&encoder, "observed"), false), c.observed);
        bridge->stop();
        const auto inUse = h.events.find(254);
        ASSERT_EQ(inUse.size(), c.inUse);
        ASSERT_EQ(h.events.find(255).size(), c.gpuFailures);
        if (c.inUse == 1) {
            EXPECT_EQ(valueOf(inUse[0], "stage"), 1);
            EXPECT_EQ(valueOf(inUse[0], "fallback"), 42);
            EXPECT_EQ(valueOf(inUse[0], "expected"), c.epoch);
            const auto failure = h.events.find(255)[0];
            EXPECT_EQ(valueOf(failure, "stage"), 104);
            EXPECT_EQ(valueOf(failure, "win32"), 8);
            EXPECT_EQ(valueOf(failure, "format"), 0x10DE);
            EXPECT_EQ(valueOf(failure, "cause"), 0x2204);
            EXPECT_EQ(valueOf(failure, "error"), 42);
            EXPECT_EQ(valueOf(failure, "fallback"), 1);
        }
        for (const std::string& text : h.client.texts())
            EXPECT_EQ(text.find("worker.encoder.usage"), std::string::npos);
        bridge.reset();
        h.workers.joinAll();
    }
}

TEST(StreamReports, TheLastStreamFailureStageIsLoggedAs455) {
    BridgeHarness h;
    FakeWorkerPlan plan;
    plan.script = [](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText(std::string(R"({"type":"worker.stream.failure","sessionId":")") + kReportsSession +
                   R"(","stage":255,"error":4294967295})");
        w.sendText(R"({"type":"stream.resize.failed","sessionId":"x","marker":true})");
        w.readText(5000);
    };
    h.workers.setPlan(plan);
    auto bridge = h.make();
    bridge->start(testing::sessionStart(kReportsSession), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("\"marker\":true"));
    bridge->stop();
    const auto failures = h.events.find(200, 455);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(valueOf(failures[0], "error"), 4294967295);
    EXPECT_EQ(valueOf(failures[0], "ok"), 0);
    bridge.reset();
    h.workers.joinAll();
}

TEST(StreamReports, StatusTextChangesWithTokenEpochAndRecord) {
    std::string texts[2];
    TrackEncoderUsage usage;
    usage.id = "0";
    usage.epoch = 1;
    usage.info = x264AfterNvenc();
    EXPECT_FALSE(updateEncoderStatusText(texts, 0, usage)) << "no worker";
    EXPECT_TRUE(updateEncoderStatusText(texts, 5, usage));
    EXPECT_FALSE(updateEncoderStatusText(texts, 5, usage)) << "unchanged";
    EXPECT_TRUE(updateEncoderStatusText(texts, 6, usage)) << "a new worker logs again";
    usage.id = "1";
    EXPECT_TRUE(updateEncoderStatusText(texts, 6, usage)) << "each track has its own text";
    usage.info.backend = "nvenc";
    usage.info.gpuFallbackCode = 0;
    EXPECT_FALSE(updateEncoderStatusText(texts, 6, usage)) << "an unverified GPU backend";
}

}  // namespace
}  // namespace host

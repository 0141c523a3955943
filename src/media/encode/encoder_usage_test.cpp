/*
 * Checks the encoder usage report in both directions, the writer against the reader, and then the
 * two JSON views made for diagnostics and for settings. Small helpers build records in memory, the
 * writer turns them into text, and the refusal cases damage that text one spot at a time. Where
 * the expected JSON is spelled out it is compared as exact text, so member order and number format
 * are fixed too. Times are passed in as plain numbers, and no test waits on a clock.
 */
#include "media/encode/encoder_usage.h"

#include <gtest/gtest.h>

namespace host {
namespace {

constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// With fallback 0 this is x264 with no GPU failure behind it; a nonzero code records the failed
// GPU attempt that x264 replaced.
EncoderInfo x264FromGpu(std::uint32_t fallback) {
    EncoderInfo info;
    info.backend = "x264";
    info.initialized = true;
    info.gpuFallbackCode = fallback;
    return info;
}

// The LUID has a nonzero high half on purpose: 0x1000000A0 splits into 1 and 0xA0, so a reader
// that kept 32 bits would lose part of it.
EncoderInfo nvenc(bool verified) {
    EncoderInfo info;
    info.backend = "nvenc";
    info.initialized = true;
    info.hardwareVerified = verified;
    info.adapterLuid = 0x1000000A0ull;
    info.vendorId = 0x10DE;
    info.deviceId = 0x2204;
    return info;
}

// The failure defaults to all zeros, which the cases below treat as no detail, and the session
// comes last so that one case can replace it alone.
WorkerEncoderUsage usage(std::uint32_t topologyEpoch, std::string id, std::uint32_t epoch, EncoderInfo info,
                         GpuFailureDetail failure = {}, std::string session = kSession) {
    WorkerEncoderUsage u;
    u.sessionId = std::move(session);
    u.topologyEpoch = topologyEpoch;
    u.track.id = std::move(id);
    u.track.epoch = epoch;
    u.track.info = std::move(info);
    u.track.gpuFailure = failure;
    return u;
}

TEST(EncoderUsage, WorkerMessageIsSentOnlyForAValidUsage) {
    const GpuFailureDetail nvidiaFailure{104, 8, 0x10DE, 0x2204};
    struct Case {
        const char* name;
        WorkerEncoderUsage usage;
        bool sent;
        bool withFailure;
    };
    const Case cases[] = {
        {"single stream", usage(0, "0", 3, x264FromGpu(0)), true, false},
        {"topology 0 with track 1", usage(0, "1", 3, x264FromGpu(0)), false, false},
        {"topology 3 with track epoch 0", usage(3, "0", 0, x264FromGpu(0)), false, false},
        {"upper-case session", usage(0, "0", 1, x264FromGpu(0), {}, "0F8FAD5B-D9CB-469F-A165-70867728950E"), false,
         false},
        {"unverified NVENC", usage(0, "0", 1, nvenc(false)), false, false},
        {"verified NVENC", usage(2, "1", 4, nvenc(true)), true, false},
        {"x264 after an NVENC failure", usage(0, "0", 1, x264FromGpu(42), nvidiaFailure), true, true},
        {"AMD vendor at an NVENC site", usage(0, "0", 1, x264FromGpu(42), {104, 8, 0x1002, 0}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = workerEncoderUsageJson(c.usage);
        EXPECT_EQ(!text.empty(), c.sent);
        // Sending and carrying a failure detail are judged apart: the AMD vendor at site 104 loses
        // only its gpuFailure member, and the report itself still goes out.
        EXPECT_EQ(text.find("\"gpuFailure\"") != std::string::npos, c.withFailure);
        EXPECT_EQ(gpuFailureEventValues(c.usage).has_value(), c.withFailure);
        // A refused usage gives empty text, so there is nothing to read back.
        if (!c.sent) continue;
        // What the worker writes, the service reads back as the same record.
        const std::optional<WorkerEncoderUsage> parsed = parseWorkerEncoderUsage(parseControlJson(text));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(workerEncoderUsageJson(*parsed), text);
    }
    const std::string text = workerEncoderUsageJson(usage(0, "0", 1, x264FromGpu(42), nvidiaFailure));
    const std::string head = std::string(R"({"type":"worker.encoder.usage","sessionId":")") + kSession +
                             R"(","topologyEpoch":0,"id":"0","epoch":1,"encoderInfo":{)";
    // Head and tail are compared separately, which leaves the encoderInfo members between them
    // free to change without breaking this test.
    EXPECT_EQ(text.substr(0, head.size()), head);
    const std::string tail = R"(,"gpuFailure":{"site":104,"nativeStatus":8,"vendorId":4318,"deviceId":8708}})";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The first four values repeat the failure detail and the fifth is the fallback code 42.
    EXPECT_EQ(*gpuFailureEventValues(usage(0, "0", 1, x264FromGpu(42), nvidiaFailure)),
              (std::array<std::uint32_t, 8>{104, 8, 0x10DE, 0x2204, 42, 1, 0, 1}));
    // A negative site is written as its unsigned 32-bit value: -2147467259 + 4294967296 =
    // 2147500037.
    EXPECT_EQ(gpuFailureDetailJson({-2147467259, 0, 0x8086, 1}),
              R"({"site":2147500037,"nativeStatus":0,"vendorId":32902,"deviceId":1})");
}

TEST(EncoderUsage, ServiceRefusesMalformedUsageAndFailureDetails) {
    const std::string good = workerEncoderUsageJson(usage(0, "0", 1, x264FromGpu(42), {104, 8, 0x10DE, 0}));
    // Replaces the first match only. The searched text must occur in the good report, since
    // replace throws when find returns npos.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The writer drops a vendor that does not fit its site, but the reader refuses the whole text
    // for it: 4098 is 0x1002, the vendor of the writer's AMD case. The opening quote in the epoch
    // pattern keeps the match off topologyEpoch.
    const Case cases[] = {
        {"as written", good, true},
        {"extra member", with("}}", "},\"x\":1}"), false},
        {"fractional epoch", with("\"epoch\":1", "\"epoch\":1.5"), false},
        {"topology epoch over 65535", with("\"topologyEpoch\":0", "\"topologyEpoch\":65536"), false},
        {"site 105 with AMD", with("\"site\":104,\"nativeStatus\":8,\"vendorId\":4318",
                                   "\"site\":105,\"nativeStatus\":8,\"vendorId\":4098"),
         false},
        {"site 16", with("\"site\":104", "\"site\":16"), false},
        {"other type", with("worker.encoder.usage", "worker.encoder.used"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseWorkerEncoderUsage(parseControlJson(c.text)).has_value(), c.accepted);
    }
}

TEST(EncoderUsage, DiagnosticsAreObservedForFiveSeconds) {
    EncoderUsageSnapshot snapshot;
    snapshot.activeSession = true;
    snapshot.entries.push_back({"0", 7, x264FromGpu(0)});
    snapshot.receivedMs = 10000;
    const std::string unobserved =
        R"({"protocol":"host-encoder-diagnostics-v1","observed":false,"observationAgeMs":null,"tracks":[]})";
    // The limit is inclusive: 15000 - 10000 is exactly 5000 and still observed, while one
    // millisecond more is not.
    EXPECT_EQ(encoderDiagnosticsJson(snapshot, 15000),
              R"({"protocol":"host-encoder-diagnostics-v1","observed":true,"observationAgeMs":5000,"tracks":[{"id":"0","epoch":7,"info":)" +
                  encoderInfoJson(x264FromGpu(0)) + "}]}");
    EXPECT_EQ(encoderDiagnosticsJson(snapshot, 15001), unobserved);
    EXPECT_EQ(encoderDiagnosticsJson(snapshot, 9999), unobserved) << "an observation from the future";
    // Without an active session even an observation of age 0 is reported as unobserved.
    snapshot.activeSession = false;
    EXPECT_EQ(encoderDiagnosticsJson(snapshot, 10000), unobserved);
}

// The values text must end without its closing brace, because the two braces added here close the
// values and the record.
std::string usageRecord(const char* time, const std::string& values) {
    return std::string(R"({"time":")") + time + R"(","event":"hostAction","values":{"action":254,)" + values + "}}";
}

TEST(EncoderUsage, SettingsViewWithInventoryAndRecentUsage) {
    EncoderSettingsState state;
    state.revision = std::string(64, 'c');
    state.backend = "gpu";
    state.adapter = 0x1000000A0ull;
    // The adapter with LUID 0 must vanish from the view. The last one stays, but its
    // control-character name becomes null and it is no candidate.
    const std::vector<gpu::Adapter> adapters = {
        {0x1000000A0ull, 0x10DE, 0x2204, "NVIDIA \"RTX\""},
        {0, 0x8086, 1, "no LUID"},
        {0x2000000B0ull, 0x1414, 0x8C, std::string("\x01", 1)},
    };
    EncoderSettingsViewInput input;
    input.administrator = true;
    input.inventoryKnown = true;
    input.eventsReadable = true;
    input.eventsText =
        "[" +
        usageRecord("2026-01-02T03:04:05.678Z",
                    R"("stage":3,"fallback":0,"error":0,"items":1,"expected":2,"ok":true,"owned":true,"active":true)") +
        "," +
        usageRecord("2026-01-02T03:04:06.000Z",
                    R"("stage":1,"fallback":42,"error":0,"items":0,"ok":true,"owned":true,"active":true)") +
        "," +
        usageRecord("2026-01-02T03:04:07.000Z",
                    R"("stage":1,"fallback":31,"error":0,"items":0,"ok":true,"active":true)") +
        "," +
        usageRecord("2026-01-02T03:04:08.000Z",
                    R"("stage":1,"fallback":0,"error":0,"items":2,"ok":true,"active":true)") +
        "]";
    // The first record is the one reported although three later ones follow it. Those three lack
    // the expected member, and the last two lack owned as well.
    EXPECT_EQ(encoderSettingsViewJson(state, adapters, input),
              R"({"schema":1,"supported":true,"autoSupported":true,"administrator":true,"revision":")" +
                  std::string(64, 'c') +
                  R"(","backend":"gpu","adapterId":"00000001:000000a0","operationId":null,"inventoryKnown":true,)"
                  R"("inventoryIsEncoderSupport":false,"adapters":[)"
                  R"({"id":"00000001:000000a0","vendorId":4318,"deviceId":8708,"name":"NVIDIA \"RTX\"","candidate":true},)"
                  R"({"id":"00000002:000000b0","vendorId":5140,"deviceId":140,"name":null,"candidate":false}],)"
                  R"("recentUsage":{"protocol":"host-encoder-usage-v1","trackId":"1","time":"2026-01-02T03:04:05.678Z",)"
                  R"("backend":"nvenc","hardwareVerified":true,"gpuFallbackCode":0,"softwareFallbackCode":0}})");

    // The events text is still filled in here, so the null recentUsage comes from the flag alone.
    input.eventsReadable = false;
    EXPECT_NE(encoderSettingsViewJson(state, {}, input).find(R"("adapters":[],"recentUsage":null})"),
              std::string::npos);
    std::vector<gpu::Adapter> many;
    // The view takes at most 32 adapters: 33 throw, and after one is removed the same call passes.
    for (std::uint64_t i = 1; i <= 33; ++i) many.push_back({i, 0x10DE, 1, "GPU"});
    EXPECT_THROW(encoderSettingsViewJson(state, many, input), std::runtime_error);
    many.pop_back();
    EXPECT_NO_THROW(encoderSettingsViewJson(state, many, input));
}

}  // namespace
}  // namespace host

#include "stream/reports/stream_observer.h"

#include <gtest/gtest.h>

#include <memory>

namespace host {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A process that uses a quarter of its one processor between samples.
ProcessCpuAccess quarterCpu() {
    auto clock = std::make_shared<std::uint64_t>(0);
    return ProcessCpuAccess{[clock] { return std::optional<std::uint64_t>(*clock / 4); },
                            [clock] { return *clock += 1000; }, [] { return 1u; }};
}

Json start(const std::string& extra) {
    return parseControlJson(std::string("{\"type\":\"session.start\",\"mode\":\"stream\",\"sessionId\":\"") + kId +
                            "\",\"epoch\":7" + extra + "}");
}

const std::string kObservability = ",\"observabilityProtocol\":\"stream-observability-v1\"";

TEST(StreamObserver, AnnotatesOnlyWhatBelongsToTheStream) {
    struct Case {
        const char* name;
        std::string startExtra;
        bool serviceSide;
        std::string text;
        std::string expected;  // empty: unchanged
    };
    const std::string stats = std::string("{\"type\":\"stream.stats\",\"fps\":29.97,\"sessionId\":\"") + kId + "\"";
    const Case cases[] = {
        {"off", "", false, stats + ",\"epoch\":7}", ""},
        {"worker gains the epoch", kObservability, false, stats + "}",
         std::string("{\"type\":\"stream.stats\",\"epoch\":7,\"fps\":29.969999999999999,\"observability\":{"
                     "\"metrics\":{\"readbackMaxUs\":900,\"readbackUs\":450,\"workerCpuPct10\":250},"
                     "\"protocol\":\"stream-observability-v1\"},\"sessionId\":\"") +
             kId + "\"}"},
        // The tiles' and the cursor's objects come through whole, rewritten like the rest.
        {"worker keeps the tiles and the cursor", kObservability, false,
         stats + ",\"epoch\":7,\"lossless\":{\"protocol\":\"tiles-v1\",\"presentTiles\":20,\"packets\":3,"
                 "\"kbps\":192.00,\"tileMs\":0.30,\"mismatches\":0},\"cursor\":{\"protocol\":\"cursor-v1\","
                 "\"shapes\":1,\"states\":2,\"warps\":0,\"composed\":0,\"echoes\":5}}",
         std::string("{\"type\":\"stream.stats\",\"cursor\":{\"composed\":0,\"echoes\":5,\"protocol\":\"cursor-v1\","
                     "\"shapes\":1,\"states\":2,\"warps\":0},\"epoch\":7,\"fps\":29.969999999999999,"
                     "\"lossless\":{\"kbps\":192,\"mismatches\":0,\"packets\":3,\"presentTiles\":20,"
                     "\"protocol\":\"tiles-v1\",\"tileMs\":0.29999999999999999},\"observability\":{"
                     "\"metrics\":{\"readbackMaxUs\":900,\"readbackUs\":450,\"workerCpuPct10\":250},"
                     "\"protocol\":\"stream-observability-v1\"},\"sessionId\":\"") +
             kId + "\"}"},
        {"service needs the epoch", kObservability, true, stats + "}", ""},
        {"worker: another epoch", kObservability, false, stats + ",\"epoch\":6}", ""},
        {"worker: another session", kObservability, false,
         "{\"type\":\"stream.stats\",\"sessionId\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"}", ""},
        {"tracks observer leaves stream.stats", kObservability + ",\"mediaProtocol\":\"tracks-v1\"", false,
         stats + "}", ""},
        {"not json", kObservability, false, "{\"type\":\"stream.stats\"", ""},
        // The worker's queue metric stays in the worker; the service keeps only the worker's own
        // metrics and adds its queue. Out-of-bound values are not carried.
        {"service replaces queue metrics", kObservability, true,
         std::string("{\"type\":\"stream.stats\",\"epoch\":7,\"observability\":{\"protocol\":\"stream-observability-v1\","
                     "\"metrics\":{\"hostQueuePackets\":5,\"workerCpuPct10\":1001,\"readbackUs\":12}},\"sessionId\":\"") +
             kId + "\"}",
         std::string("{\"type\":\"stream.stats\",\"epoch\":7,\"observability\":{\"metrics\":{\"hostQueueBytes\":2000,"
                     "\"hostQueueOldestUs\":300,\"hostQueuePackets\":2,\"hostWriteUs\":40,\"readbackUs\":12,"
                     "\"serviceCpuPct10\":250},\"protocol\":\"stream-observability-v1\"},\"sessionId\":\"") +
             kId + "\"}"},
        {"worker keeps its queue metric", kObservability, false,
         std::string("{\"type\":\"stream.stats\",\"observability\":{\"protocol\":\"stream-observability-v1\","
                     "\"metrics\":{\"hostQueuePackets\":5}}}"),
         std::string("{\"type\":\"stream.stats\",\"epoch\":7,\"observability\":{\"metrics\":{\"hostQueuePackets\":5,"
                     "\"readbackMaxUs\":900,\"readbackUs\":450,\"workerCpuPct10\":250},"
                     "\"protocol\":\"stream-observability-v1\"},\"sessionId\":\"") +
             kId + "\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamObserver observer(quarterCpu());
        configureStreamObserver(observer, start(c.startExtra));
        const std::optional<HostQueueSnapshot> queue =
            c.serviceSide ? std::optional<HostQueueSnapshot>(HostQueueSnapshot{2, 2000, 300, 40, true}) : std::nullopt;
        const std::optional<ReadbackSample> readback =
            c.serviceSide ? std::nullopt : std::optional<ReadbackSample>(ReadbackSample{450, 900});
        const std::string out = annotateStreamStats(observer, c.text, c.serviceSide, queue, readback);
        EXPECT_EQ(out, c.expected.empty() ? c.text : c.expected);
    }
}

TEST(StreamObserver, ResetAndRdpSessionsTurnItOff) {
    StreamObserver observer(quarterCpu());
    configureStreamObserver(observer, start(kObservability));
    EXPECT_TRUE(observer.enabled());
    observer.noteHostWrite(812);
    EXPECT_EQ(observer.hostWriteUs(), std::optional<std::uint64_t>(812));
    resetStreamObserver(observer);
    EXPECT_FALSE(observer.enabled());
    EXPECT_FALSE(observer.hostWriteUs()) << "the next stream does not report this one's write time";
    configureStreamObserver(observer, parseControlJson(std::string("{\"type\":\"session.start\",\"mode\":\"rdp\",\"sessionId\":\"") +
                                                       kId + "\"" + kObservability + "}"));
    EXPECT_FALSE(observer.enabled());
}

TEST(StreamObserver, ReadbackWindowAveragesInWholeMicroseconds) {
    ReadbackWindow window;
    EXPECT_FALSE(window.take());
    for (const double ms : {1.0, 2.0, 2.5, -1.0, 60001.0}) window.add(ms);
    const auto sample = window.take();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->avgUs, 1833u);
    EXPECT_EQ(sample->maxUs, 2500u);
    EXPECT_FALSE(window.take());
    for (int i = 0; i < 1100; ++i) window.add(i < 1024 ? 1.0 : 50.0);
    EXPECT_EQ(window.take()->maxUs, 1000u);
}

}  // namespace
}  // namespace host

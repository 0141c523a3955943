#include "foundation/events/stream_observation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/events/event_log_testing.h"

namespace host {
namespace {

class StreamObservationDrain : public ::testing::Test {
protected:
    void SetUp() override { operationalLogEnabled = true; }
    void TearDown() override { operationalLogEnabled = false; }

    static std::string line(int i) { return "{\"n\":" + std::to_string(i) + "}"; }
};

TEST_F(StreamObservationDrain, FourLinesPerDrainInOrder) {
    StreamObservationLog log;
    FakeLogFiles files;
    for (int i = 0; i < 6; ++i) log.queuePendingLine(line(i));
    EXPECT_EQ(log.pendingCount(), 6u);

    drainOperationalLog(log, files.access());
    EXPECT_EQ(log.pendingCount(), 2u);
    EXPECT_EQ(files.files["events.jsonl"], line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n");

    drainOperationalLog(log, files.access());
    EXPECT_EQ(log.pendingCount(), 0u);
    std::string all;
    for (int i = 0; i < 6; ++i) all += line(i) + "\n";
    EXPECT_EQ(files.files["events.jsonl"], all);
}

TEST_F(StreamObservationDrain, AFailedWriteLosesOnlyItsLines) {
    StreamObservationLog log;
    FakeLogFiles files;
    files.mutexAvailable = false;
    for (int i = 0; i < 5; ++i) log.queuePendingLine(line(i));
    drainOperationalLog(log, files.access());
    EXPECT_EQ(log.pendingCount(), 1u) << "the lines taken are gone, the rest waits";
    files.mutexAvailable = true;
    drainOperationalLog(log, files.access());
    EXPECT_EQ(files.files["events.jsonl"], line(4) + "\n");
}

TEST_F(StreamObservationDrain, FullQueueDropsTheOldestAndCountsIt) {
    StreamObservationLog log;
    FakeLogFiles files;
    for (int i = 0; i < 18; ++i) log.queuePendingLine(line(i));
    EXPECT_EQ(log.pendingCount(), 16u);
    EXPECT_EQ(log.droppedRecords(), 2u);
    drainOperationalLog(log, files.access());
    EXPECT_EQ(files.files["events.jsonl"].substr(0, line(2).size()), line(2));
}


StreamObservationWindow sampleWindow(const std::string& sessionId) {
    StreamObservationWindow w;
    w.sessionId = sessionId;
    w.epoch = 3;
    w.startTick = 1000;
    w.samples = 2;
    JsonObject values;
    values["hostQueuePackets"] = Json(4);
    values["readbackUs"] = Json(900);
    w.values = Json(std::move(values));
    return w;
}

TEST(StreamObservationEnd, EndingASessionClosesItsWindowWithAFinalSnapshot) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    StreamObservationLog log;
    log.openWindow(sampleWindow(id));
    EXPECT_EQ(log.currentSessionKey(), id);

    // Not UUID texts: nothing happens.
    for (const std::string& bad : {id.substr(1), id.substr(0, 9) + "-" + id.substr(10, 26)}) {
        log.endSession(bad, 5000);
        EXPECT_TRUE(log.windowOpen());
        EXPECT_EQ(log.pendingCount(), 0u);
    }
    // Another session's end leaves this window open but is remembered.
    log.endSession("7c9e6679-7425-40de-944b-e07fc1f90ae7", 5000);
    EXPECT_TRUE(log.windowOpen());

    log.endSession(id, 5000);
    EXPECT_FALSE(log.windowOpen());
    EXPECT_EQ(log.currentSessionKey(), "");
    const std::vector<std::string> lines = log.takePendingLines(4);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"source\":\"host-service\",\"sessionId\":\"" + id +
                            "\",\"epoch\":3,\"windowMs\":4000,\"samples\":2,\"droppedRecords\":0,\"final\":true,"
                            "\"values\":{\"hostQueuePackets\":4}}"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"source\":\"host-worker\""), std::string::npos) << lines[1];
    EXPECT_EQ(log.endedSessions(), (std::vector<std::string>{"7c9e6679-7425-40de-944b-e07fc1f90ae7", id}));

    // Ending it again changes nothing; a seventeenth session pushes out the oldest.
    log.endSession(id, 6000);
    EXPECT_EQ(log.pendingCount(), 0u);
    EXPECT_EQ(log.endedSessions().size(), 2u);
    for (int i = 0; i < 15; ++i) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
        log.endSession(text, 6000);
    }
    EXPECT_EQ(log.endedSessions().size(), 16u);
    EXPECT_EQ(log.endedSessions().front(), id);
}

TEST(StreamObservationObserve, LateEpochsAreIgnoredAndANewerEpochClosesTheWindow) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto stats = [&](int epoch, int packets) {
        return parseControlJson("{\"type\":\"stream.stats\",\"sessionId\":\"" + id + "\",\"epoch\":" +
                                std::to_string(epoch) +
                                ",\"observability\":{\"protocol\":\"stream-observability-v1\",\"metrics\":{"
                                "\"hostQueuePackets\":" +
                                std::to_string(packets) + ",\"workerCpuPct10\":1001,\"unknown\":3}}}");
    };
    StreamObservationLog log;
    log.observe(stats(7, 1), 1000);
    EXPECT_TRUE(log.windowOpen());
    log.observe(stats(6, 2), 2000);  // late: ignored
    log.observe(stats(8, 3), 3000);  // closes epoch 7 as final
    std::vector<std::string> lines = log.takePendingLines(4);
    ASSERT_EQ(lines.size(), 1u);  // the worker's metric was out of bounds: only the service line
    EXPECT_NE(lines[0].find("\"epoch\":7,\"windowMs\":2000,\"samples\":1,\"droppedRecords\":0,\"final\":true,"
                            "\"values\":{\"hostQueuePackets\":1}}"),
              std::string::npos)
        << lines[0];
    // Thirty seconds after the window opened: a snapshot that is not final.
    log.observe(stats(8, 4), 33000);
    lines = log.takePendingLines(4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"epoch\":8,\"windowMs\":30000,\"samples\":2,\"droppedRecords\":0,\"final\":false,"
                            "\"values\":{\"hostQueuePackets\":4}}"),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(log.windowOpen());
    // No accepted metric, a session id that is not a UUID, or an ended session: nothing.
    log.observe(parseControlJson("{\"type\":\"stream.stats\",\"sessionId\":\"" + id +
                                 "\",\"epoch\":8,\"observability\":{\"protocol\":\"stream-observability-v1\","
                                 "\"metrics\":{\"hostQueuePackets\":4097}}}"),
                34000);
    EXPECT_FALSE(log.windowOpen());
    log.endSession(id, 35000);
    log.observe(stats(9, 1), 36000);
    EXPECT_FALSE(log.windowOpen());
}

}  // namespace
}  // namespace host

#include "foundation/stream_observation.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/event_log_testing.h"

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

}  // namespace
}  // namespace host

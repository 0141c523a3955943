#include "stream/session/stream_bridge_access.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(StreamBridgeAccess, StreamInfoKeepsTheEpochAndConfirmsThePendingResize) {
    struct Case {
        std::string message;
        std::uint32_t epoch;
        bool stillPending;
    } cases[] = {
        {R"({"type":"stream.info","sessionId":"s1","epoch":4,"requestId":"r","resizeId":"z"})", 4, false},
        {R"({"type":"stream.info","sessionId":"s1","epoch":3})", 3, true},
        {R"({"type":"stream.info","sessionId":"s1","epoch":4,"requestId":"r","resizeId":"other"})", 4, true},
        {R"({"type":"stream.info","sessionId":"s2","epoch":4,"requestId":"r","resizeId":"z"})", 9, true},
        {R"({"type":"stream.info","sessionId":"s1","epoch":0})", 9, true},
        {R"({"type":"stream.info","sessionId":"s1","epoch":65536})", 9, true},
        {R"({"type":"stream.info","sessionId":"s1"})", 9, true},
        {R"({"type":"stream.stats","sessionId":"s1","epoch":4,"requestId":"r","resizeId":"z"})", 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string session = "s1";
        const PendingResize pending{"s1", "r", "z", 4};
        bool resizePending = true;
        std::uint32_t lastEpoch = 9;
        WorkerDeadline deadline;
        deadline.armUntil(WorkerDeadlineKind::streamResize, 123456);
        StreamMessageState state{session, pending, resizePending, lastEpoch, deadline};
        StreamBridgeAccess access;
        access.recordStreamMessage(parseControlJson(c.message), 1, state);
        EXPECT_EQ(lastEpoch, c.epoch);
        EXPECT_EQ(resizePending, c.stillPending);
        EXPECT_EQ(deadline.dueMs(), c.stillPending ? 123456 : 0);
    }
}

}  // namespace
}  // namespace host

#include "stream/reports/worker_stream_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace host {
namespace {

TEST(WorkerStreamFailure, MessageAndItsBounds) {
    EXPECT_EQ(workerStreamFailureJson("s_1-A", 255, 4294967295u),
              R"({"type":"worker.stream.failure","sessionId":"s_1-A","stage":255,"error":4294967295})");
    EXPECT_NO_THROW(workerStreamFailureJson(std::string(80, 'a'), 1, 0));
    struct Case {
        const char* name;
        std::string sessionId;
        std::uint32_t stage;
    };
    const Case refused[] = {
        {"81 characters", std::string(81, 'a'), 1},
        {"empty", "", 1},
        {"a dot", "s.1", 1},
        {"stage 0", "s1", 0},
        {"stage 256", "s1", 256},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            workerStreamFailureJson(c.sessionId, c.stage, 0);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid_stream_diagnostic");
        }
    }
}

}  // namespace
}  // namespace host

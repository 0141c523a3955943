#include <gtest/gtest.h>

#include "foundation/platform/program_runner_testing.h"
#include "stream/session/resize_results.h"

namespace host {
namespace {

// jq, not our parser, reads the stage object: nine members in their order, zeros included, and the
// measured durations clamped.
TEST(ResizeStages, TheStageObjectAlwaysHasItsNineMembers) {
    const ResizeStages stages{resizeStageMs(-5), 0, resizeStageMs(7), 0, 0, resizeStageMs(600001), 3, 0, 0};
    const std::string text = resizeStagesJson(stages);
    const ProgramRun keys = runProgram("/usr/bin/jq", {"-c", "[keys_unsorted, [.[]]]"}, text);
    ASSERT_EQ(keys.exitCode, 0) << keys.err;
    EXPECT_EQ(keys.out,
              "[[\"suspendMs\",\"displayMs\",\"sdkMs\",\"settleMs\",\"confirmMs\",\"startMs\",\"captureMs\","
              "\"encoderMs\",\"audioMs\"],[0,0,7,0,0,600000,3,0,0]]\n");
    const Json stamped = withResizeStages(parseControlJson(R"({"type":"session.start","resizeStages":{"sdkMs":1}})"), stages);
    const ProgramRun replaced = runProgram("/usr/bin/jq", {"-c", ".resizeStages | length"}, serializeJson(&stamped));
    EXPECT_EQ(replaced.out, "9\n");
    EXPECT_EQ(withResizeStages(Json(std::string("text")), stages), Json(std::string("text")));
}

}  // namespace
}  // namespace host

/*
 * Tests the reader and the writers of native resize results. The first test feeds
 * parseNativeResizeOutcome hand-written messages and compares whole outcomes. The second writes a
 * failed result, compares its text member by member in order, and passes it through the reader, so
 * the two sides are also checked against each other.
 */
#include "stream/session/resize_results.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(ResizeResults, OnlyAConsistentResultGivesAnOutcome) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<NativeResizeOutcome> outcome;
    };
    // The outcome's values stand in field order: stage, error, profile stage, reason, console
    // flag. So {4, 31, 0, 8, true} has reason 8, not profile stage 8. The refused rows lie just
    // past a limit (stage 10 after 9, profile stage 8 after 7, reasons 39 and 254 on either side
    // of the gap) or contradict "ok".
    const Case cases[] = {
        {"success", R"({"ok":true,"nativeStage":0,"nativeError":0,"profileStage":0})", NativeResizeOutcome{}},
        {"ok with a stage", R"({"ok":true,"nativeStage":3,"nativeError":0,"profileStage":0})", std::nullopt},
        {"failure at stage 4", R"({"ok":false,"nativeStage":4,"nativeError":31,"nativeReason":8,"profileStage":0,"consoleReturned":true})",
         NativeResizeOutcome{4, 31, 0, 8, true}},
        {"reason 38", R"({"ok":false,"nativeStage":1,"nativeError":0,"nativeReason":38,"profileStage":0})",
         NativeResizeOutcome{1, 0, 0, 38, false}},
        {"reason 255", R"({"ok":false,"nativeStage":2,"nativeError":0,"nativeReason":255,"profileStage":0})",
         NativeResizeOutcome{2, 0, 0, 255, false}},
        {"reason 39", R"({"ok":false,"nativeStage":1,"nativeError":0,"nativeReason":39,"profileStage":0})", std::nullopt},
        {"reason 254", R"({"ok":false,"nativeStage":1,"nativeError":0,"nativeReason":254,"profileStage":0})", std::nullopt},
        {"profile stage 8", R"({"ok":false,"nativeStage":1,"nativeError":0,"profileStage":8})", std::nullopt},
        {"ok missing", R"({"nativeStage":0,"nativeError":0,"profileStage":0})", std::nullopt},
        {"stage 10", R"({"ok":false,"nativeStage":10,"nativeError":0,"profileStage":0})", std::nullopt},
        {"console flag not a boolean", R"({"ok":false,"nativeStage":1,"nativeError":0,"profileStage":0,"consoleReturned":1})",
         std::nullopt},
        {"error beyond 32 bits", R"({"ok":false,"nativeStage":4,"nativeError":4294967296,"profileStage":0})", std::nullopt},
        {"ok, reason 3 without a stage", R"({"ok":true,"nativeStage":0,"nativeError":0,"nativeReason":3,"profileStage":0})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseNativeResizeOutcome(parseControlJson(c.text)), c.outcome);
    }
}

TEST(ResizeResults, TheWorkerReportsTheNativeChangeInTheDocumentedOrder) {
    const StreamResize resize{"s1", "r1", "z1", "0", 1920, 1080, 60, 3};
    // ok and nativeError are not set below; the expected text relies on their defaults, false and
    // 0.
    WorkerViewportResult result;
    result.reason = "display_change_failed";
    result.nativeStage = 6;
    result.nativeReason = 0;
    result.consoleReturned = true;
    result.details = parseControlJson(R"({"rollbackAttempted":true,"rollbackSucceeded":true})");
    const std::string text = nativeResizeResultJson(resize, result, 0, true);
    // The text is cut before "display", which keeps the comparison independent of what
    // displayStateJson writes.
    EXPECT_EQ(text.substr(0, text.find(",\"display\":")),
              R"({"type":"worker.resize.result","sessionId":"s1","requestId":"r1","resizeId":"z1","epoch":3,"ok":false,"nativeStage":6,"nativeError":0,"nativeReason":0,"consoleReturned":true,"profileStage":0,"desktopAvailable":true)");
    // The reader takes the full text, including members it does not look at, such as the identity
    // and the display.
    EXPECT_TRUE(parseNativeResizeOutcome(parseControlJson(text)).has_value());
    EXPECT_EQ(nativeResizeFailedJson(resize, result),
              R"({"type":"stream.resize.failed","sessionId":"s1","requestId":"r1","resizeId":"z1","epoch":3,"reason":"display_change_failed","rollbackAttempted":true,"rollbackSucceeded":true})");
    // With the details emptied, both rollback flags have to fall back to false rather than
    // disappear.
    result.details = Json{};
    EXPECT_NE(nativeResizeFailedJson(resize, result).find(R"("rollbackAttempted":false,"rollbackSucceeded":false})"),
              std::string::npos);
}

}  // namespace
}  // namespace host

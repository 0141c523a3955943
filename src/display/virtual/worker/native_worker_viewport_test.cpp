#include "display/virtual/worker/native_worker_viewport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "display/journals/journal_testing.h"
#include "display/topology/topology_verification.h"
#include "display/virtual/worker/native_viewport_testing.h"

namespace host {
namespace {

using testing::ViewportWorld;

Json sessionStart() {
    return parseControlJson(
        R"({"type":"session.start","mode":"stream","sessionId":"s1","resizeProtocol":"epoch-v1","epoch":0,"monitor":"0","displayDeviceName":"\\\\.\\DISPLAY1","width":1280,"height":720,"fps":60})");
}

bool detail(const WorkerViewportResult& r, const char* key) { return jsonBool(&jsonMember(&r.details, key), false); }

TEST(NativeWorkerViewport, TheTransactionEndsInOneOfItsOutcomes) {
    struct Case {
        const char* name;
        std::function<void(ViewportWorld&, NativeWorkerViewportAccess&)> setup;
        bool ok;
        const char* reason;
        std::uint32_t stage, error, nativeReason;
        bool unchanged, restored, rollbackAttempted, driverChangePossible, recoveryMarked;
        std::vector<std::string> trace;
        std::uint32_t widthAfter;
    };
    const Case cases[] = {
        {"resized and committed", {}, true, "", 0, 0, 0, false, false, false, true, false,
         {"prepare key baseline", "commit key"}, 1920},
        // The stream resize read the state before the service began another change.
        {"a change pending before the prepare", [](ViewportWorld& w, NativeWorkerViewportAccess&) { w.pendingFromRead = 2; },
         false, "display_change_failed", 1, 0, 26, true, false, false, false, false, {}, 1280},
        {"the console profile is no longer the session's",
         [](ViewportWorld&, NativeWorkerViewportAccess& a) {
             a.consoleProfile = [](const NativeTopologyBaseline&) { return std::optional<NativeConsoleBinding>(NativeConsoleBinding{}); };
             a.consoleProfileMatches = [](const NativeConsoleBinding&) { return false; };
         },
         false, "display_change_failed", 2, 0, 22, true, false, false, false, false, {}, 1280},
        // The session's console profile keeps its console display (on an adapter of its own) off;
        // the owned monitor resizes.
        {"a console profile still the session's",
         [](ViewportWorld&, NativeWorkerViewportAccess& a) {
             a.consoleProfile = [](const NativeTopologyBaseline&) {
                 NativeConsoleBinding binding = testing::qemuConsoleBinding();
                 binding.adapter.adapterLuid = binding.sourceAdapter = binding.targetAdapter = {0x1003, 0};
                 return std::optional<NativeConsoleBinding>(binding);
             };
             a.consoleProfileMatches = [](const NativeConsoleBinding&) { return true; };
         },
         true, "", 0, 0, 0, false, false, false, true, false, {"prepare key baseline", "commit key"}, 1920},
        {"prepare refused", [](ViewportWorld& w, NativeWorkerViewportAccess&) { w.script["prepare"] = "refuse"; }, false,
         "display_change_failed", 3, 0, 0, false, false, false, false, false, {"prepare key baseline"}, 1280},
        // Sent and never answered: the service may have changed the driver, so the worker rolls back.
        {"prepare never answered", [](ViewportWorld& w, NativeWorkerViewportAccess&) { w.script["prepare"] = "silent"; },
         false, "display_change_failed", 3, 0, 0, false, true, true, true, false,
         {"prepare key baseline", "rollback", "restored key"}, 1280},
        {"windows refuses the topology", [](ViewportWorld& w, NativeWorkerViewportAccess&) { w.applyResult = 31; }, false,
         "display_change_failed", 4, 31, topologyReasonCode("native_topology_apply_failed"), false, true, true, true, false,
         {"prepare key baseline", "rollback", "restored key"}, 1280},
        {"commit answered under another key",
         [](ViewportWorld& w, NativeWorkerViewportAccess&) { w.script["commit"] = "rekeyed"; }, false,
         "display_change_failed", 6, 0, 0, false, true, true, true, false,
         {"prepare key baseline", "commit key", "rollback", "restored key"}, 1280},
        {"commit and rollback refused",
         [](ViewportWorld& w, NativeWorkerViewportAccess&) { w.script["commit"] = w.script["rollback"] = "refuse"; },
         false, "display_change_failed", 6, 0, 0, false, false, true, true, true,
         {"prepare key baseline", "commit key", "rollback"}, 1920},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewportWorld w;
        const StreamResize resize{"s1", "r1", "z1", "0", 1920, 1080, 60, 1};
        NativeWorkerViewportAccess access = w.access(resize);
        if (c.setup) c.setup(w, access);
        const std::uint64_t clockBefore = w.clock;
        const WorkerViewportResult r = applyNativeWorkerViewport(sessionStart(), resize, "0", access, w.budget());
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.nativeStage, c.stage);
        EXPECT_EQ(r.nativeError, c.error);
        EXPECT_EQ(r.nativeReason, c.nativeReason);
        EXPECT_EQ(r.unchanged, c.unchanged);
        EXPECT_EQ(r.restored, c.restored);
        EXPECT_EQ(w.trace, c.trace);
        EXPECT_EQ(w.ownedWidth(), c.widthAfter);
        EXPECT_FALSE(w.helperCalled);
        EXPECT_LE(w.clock - clockBefore, 1500u);
        if (c.ok) {
            EXPECT_EQ(jsonNumber(&jsonMember(&r.details, "refreshRate"), 0), 60);
            EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "captureWidth"), 0), 1920);
            EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "epoch"), 0), 1);
            EXPECT_FALSE(w.pending);
            continue;
        }
        EXPECT_EQ(detail(r, "rollbackAttempted"), c.rollbackAttempted);
        EXPECT_EQ(detail(r, "rollbackSucceeded"), c.restored);
        EXPECT_EQ(detail(r, "driverChangePossible"), c.driverChangePossible);
        EXPECT_EQ(detail(r, "recoveryRequired"), c.recoveryMarked);
        EXPECT_EQ(r.display.error == "native_topology_recovery_required", c.recoveryMarked);
        if (c.restored) {
            EXPECT_FALSE(detail(r, "configurationPending"));
            EXPECT_FALSE(w.pending);
        }
    }
}

TEST(NativeWorkerViewport, APendingChangeIsRetriedThreeTimesWithinItsWindow) {
    ViewportWorld w;
    w.pendingFromRead = 2;
    const StreamResize resize{"s1", "r1", "z1", "0", 1920, 1080, 60, 1};
    const std::uint64_t clockBefore = w.clock;
    const WorkerViewportResult r = applyNativeWorkerViewport(sessionStart(), resize, "0", w.access(resize), w.budget());
    EXPECT_EQ(r.nativeReason, 26u);
    // The stream resize reads the state before and after the application; between them the
    // first attempt and three retries.
    EXPECT_EQ(w.nativeReads, 1 + 4 + 1);
    EXPECT_LE(w.clock - clockBefore, 1500u);
    EXPECT_GT(w.clock, clockBefore);
}

}  // namespace
}  // namespace host

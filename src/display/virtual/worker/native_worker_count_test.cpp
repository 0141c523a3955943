#include "display/virtual/worker/native_worker_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "display/virtual/native/native_display_state.h"
#include "display/virtual/worker/native_change_testing.h"

namespace host {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kNativeWorkerCountNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

// The service answers the worker's requests as scripted.
struct CountWorld : testing::NativeChangeWorld {
    // Per request type: "accept" (default), "refuse", "silent" (sent, no valid reply).
    std::map<std::string, std::string> script;
    std::vector<std::string> trace;

    NativeWorkerViewportReply serve(const std::string& type, const std::string& leaseKey, const std::string& baseline) {
        const std::string phase = type.substr(std::string("worker.native.count.").size());
        trace.push_back(phase + (leaseKey.empty() ? "" : " key") + (baseline.empty() ? "" : " baseline"));
        NativeWorkerViewportReply reply;
        reply.sent = reply.recoveryRequired = true;
        const std::string how = script.count(phase) ? script[phase] : "accept";
        if (how == "silent") return reply;
        reply.answered = true;
        reply.recoveryRequired = false;
        if (how == "refuse") {
            reply.reason = "native_change_rejected";
            reply.snapshot = parseControlJson(stateText());
            return reply;
        }
        if (phase == "prepare") outputs = {{1920, 1080}, {1920, 1080}}, pending = true, ++generation;
        if (phase == "commit" || phase == "restored") pending = false;
        if (phase == "rollback") {
            outputs.resize(1), pending = true, ++generation;
            // The departed output's path goes with it.
            for (DisplayConfigPath& p : all.paths)
                if (p.targetInfo.id == 1 && (p.flags & kPathActive)) {
                    p.flags &= ~kPathActive;
                    p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = kNoIndex;
                }
        }
        reply.accepted = true;
        reply.reason.clear();
        reply.pending = pending;
        reply.driverChangeAttempted = phase == "prepare" || phase == "rollback";
        reply.snapshot = parseControlJson(stateText());
        return reply;
    }

    NativeWorkerCountAccess access() {
        NativeWorkerCountAccess a;
        a.alive = [] { return true; };
        a.displayState = [this] { return displayState(); };
        a.monitors = [this] { return monitors(); };
        a.nativeState = [this] { return parseControlJson(stateText()); };
        a.topology = topology();
        a.recoveryScope = [](const NativeTopologyBaseline&) {
            NativeRecoveryScope s;
            s.session = 2;
            s.logon = std::string(64, 'c');
            s.tick = 5000;
            return s;
        };
        a.request = [this](const std::string& type, const std::string& key, bool, const std::string& baseline,
                           const StreamResizeBudget&) { return serve(type, key, baseline); };
        return a;
    }
};

TEST(NativeWorkerCount, TheTransactionEndsInOneOfItsOutcomes) {
    struct Case {
        const char* name;
        std::function<void(CountWorld&)> setup;
        std::int32_t count;
        bool ok;
        std::uint32_t stage, error;
        bool rollbackAttempted, restored, recoveryMarked;
        std::vector<std::string> trace;
        std::size_t monitorsAfter;
    };
    const Case cases[] = {
        {"second monitor added", {}, 2, true, 0, 0, false, false, false, {"prepare key baseline", "commit key"}, 2},
        {"count already shown", {}, 1, true, 0, 0, false, false, false, {}, 1},
        {"pending state at the start", [](CountWorld& w) { w.pending = true; }, 2, false, 1, 0, false, false, false, {}, 1},
        {"budget under the rollback reserve", {}, 2, false, 1, 0, false, false,
         false, {}, 1},
        {"prepare refused", [](CountWorld& w) { w.script["prepare"] = "refuse"; }, 2, false, 3, 0, false, false, false,
         {"prepare key baseline"}, 1},
        {"prepare timed out, rollback lost", [](CountWorld& w) { w.script["prepare"] = w.script["rollback"] = "silent"; },
         2, false, 3, 0, true, false, true, {"prepare key baseline", "rollback"}, 1},
        // Nothing changed on screen, so the baseline is back as soon as the service is.
        {"windows refuses the topology", [](CountWorld& w) { w.applyResult = 31; }, 2, false, 4, 31, true, true, false,
         {"prepare key baseline", "rollback", "restored key"}, 1},
        {"commit refused, restored", [](CountWorld& w) { w.script["commit"] = "refuse"; }, 2, false, 6, 0, true, true,
         false, {"prepare key baseline", "commit key", "rollback", "restored key"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountWorld w;
        if (c.setup) c.setup(w);
        const StreamResizeBudget budget = w.budget(c.name == std::string("budget under the rollback reserve") ? 9999 : 25000);
        const NativeWorkerCountResult r = applyNativeWorkerCount({kId, kNativeWorkerCountNonce, c.count}, w.access(), budget);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.reason, c.ok ? "" : "display_configuration_failed");
        EXPECT_EQ(r.nativeStage, c.stage);
        EXPECT_EQ(r.nativeError, c.error);
        EXPECT_EQ(r.rollbackAttempted, c.rollbackAttempted);
        EXPECT_EQ(r.restored, c.restored);
        EXPECT_EQ(r.display.error == "native_topology_recovery_required", c.recoveryMarked);
        EXPECT_EQ(static_cast<bool>(r.display.recoveryRequired), c.recoveryMarked);
        EXPECT_EQ(w.trace, c.trace);
        EXPECT_EQ(w.ownedMonitors().size(), c.monitorsAfter);
        if (c.ok) {
            EXPECT_EQ(r.display.monitors.size(), static_cast<std::size_t>(c.count));
        }
    }
}

}  // namespace
}  // namespace host

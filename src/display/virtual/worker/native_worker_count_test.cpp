#include "display/virtual/worker/native_worker_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/virtual/native_display_state.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

// Windows, the service and the desktop of one machine in memory. Windows applies the active paths
// it is given; the service keeps its outputs and answers the worker's requests as scripted; the
// display state and the capture monitors are read from the active owned paths.
struct CountWorld {
    NativeCcdData all = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).inactive(kVirtualAdapter, 1, 1).data;
    std::uint64_t clock = 1000;
    std::int32_t applyResult = 0;
    int outputs = 1;
    bool pending = false;
    int generation = 7;
    std::int64_t steady = 100000;
    // Per request type: "accept" (default), "refuse", "silent" (sent, no valid reply).
    std::map<std::string, std::string> script;
    std::vector<std::string> trace;

    void apply(const NativeCcdData& supplied) {
        NativeCcdData next;
        for (DisplayConfigPath p : supplied.paths) {
            const DisplayConfigMode source = supplied.modes[sourceModeIndex(p)];
            p.flags &= ~kPathVirtualMode;
            p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(next.modes.size());
            p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
            next.modes.push_back(source);
            const auto& s = source.sourceMode;
            next.modes.push_back(CcdBuilder{}
                                     .active(p.targetInfo.adapterId, p.sourceInfo.id, p.targetInfo.id, 0, 0, s.width,
                                             s.height)
                                     .data.modes[1]);
            next.paths.push_back(p);
        }
        for (DisplayConfigPath p : all.paths) {
            bool shown = false;
            for (const auto& q : next.paths) shown = shown || samePathIdentity(p, q);
            if (shown) continue;
            p.flags &= ~kPathActive;
            p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = kNoIndex;
            next.paths.push_back(p);
        }
        all = std::move(next);
    }

    std::string stateText() const {
        std::string targets;
        for (int i = 0; i < outputs; ++i)
            targets += std::string(i ? "," : "") + "{\"id\":\"" + std::to_string(i) +
                       "\",\"width\":1920,\"height\":1080,\"adapterLow\":8192,\"adapterHigh\":0,\"target\":" +
                       std::to_string(i) + "}";
        return R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","servicePid":4212,"generation":)" +
               std::to_string(generation) +
               R"(,"tick":1,"installed":true,"started":true,"leaseActive":true,"countControlAvailable":true,"activationVerified":true,"recoveryBaselineAvailable":false,"recoveryScopeAvailable":false,"configurationPending":)" +
               (pending ? "true" : "false") + R"(,"recoveryRequired":false,"targets":[)" + targets +
               R"(],"renderPreference":{"status":"accepted","reason":"request_acknowledged","requestedAdapterLuid":null,"nativeError":0,"actualRenderAdapterLuid":null,"warp":null,"actualVerified":null}})";
    }

    std::vector<DisplayMonitor> ownedMonitors() const {
        std::vector<DisplayMonitor> list;
        for (const DisplayConfigPath& p : all.paths) {
            if (!(p.flags & kPathActive)) continue;
            const auto& s = ccdSourceMode(all, p);
            DisplayMonitor m;
            m.id = std::to_string(p.targetInfo.id);
            m.displayDeviceName = "\\\\.\\DISPLAY" + std::to_string(p.targetInfo.id + 1);
            m.left = s.position.x;
            m.top = s.position.y;
            m.width = s.width;
            m.height = s.height;
            m.primary = s.position.x == 0 && s.position.y == 0;
            list.push_back(m);
        }
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return list;
    }

    DisplayState displayState() const {
        DisplayState d;
        d.installed = d.deviceReady = d.activeDisplay = d.owned = d.monitorControlSupported = 1;
        d.configurationPending = pending;
        d.monitors = ownedMonitors();
        d.displayDeviceName = d.monitors.empty() ? "" : d.monitors[0].displayDeviceName;
        for (const auto& m : d.monitors) {
            d.width = std::max(d.width, static_cast<std::uint32_t>(m.left) + m.width);
            d.height = std::max(d.height, static_cast<std::uint32_t>(m.top) + m.height);
        }
        return d;
    }

    std::vector<CaptureMonitor> monitors() const {
        std::vector<CaptureMonitor> list;
        for (const DisplayMonitor& m : ownedMonitors()) {
            CaptureMonitor c;
            c.name = toWide(m.displayDeviceName);
            c.identity = u"virtual";
            c.rect = {m.left, m.top, m.left + static_cast<std::int32_t>(m.width), m.top + static_cast<std::int32_t>(m.height)};
            c.primary = m.primary;
            list.push_back(c);
        }
        return list;
    }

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
        if (phase == "prepare") outputs = 2, pending = true, ++generation;
        if (phase == "commit" || phase == "restored") pending = false;
        if (phase == "rollback") {
            outputs = 1, pending = true, ++generation;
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
        a.topology.query = [this] { return all; };
        a.topology.configure = [this](const NativeCcdData& d, std::uint32_t flags) {
            if (flags == kConfigureValidate) return 0;
            if (applyResult != 0) return applyResult;
            apply(d);
            return 0;
        };
        a.topology.interactive = [] { return true; };
        a.topology.now = [this] { return clock; };
        a.topology.sleep = [this] { clock += 50; };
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

    StreamResizeBudget budget(std::int64_t ms = 25000) {
        StreamResizeBudget b;
        b.clock = [this] { return steady; };
        b.cancelled = [] { return false; };
        b.deadlineMs = steady + ms;
        return b;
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
        const NativeWorkerCountResult r = applyNativeWorkerCount({kId, kNonce, c.count}, w.access(), budget);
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

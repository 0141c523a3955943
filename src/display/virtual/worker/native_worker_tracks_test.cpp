#include "display/virtual/worker/native_worker_tracks.h"

#include <gtest/gtest.h>

#include <functional>
#include <algorithm>
#include <map>

#include "display/journals/journal_testing.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;

constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Windows, the service and the desktop of one machine in memory, with two owned outputs side by
// side. Windows shows the active paths it is given; the service sizes its outputs on prepare and
// rollback and answers as scripted; the display state and the monitors follow the active paths.
struct TracksWorld {
    NativeCcdData all = CcdBuilder{}
                            .active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080)
                            .active(kVirtualAdapter, 1, 1, 1920, 0, 1920, 1080)
                            .data;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{{1920, 1080}, {1920, 1080}};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> requested;
    std::uint64_t clock = 1000;
    std::int32_t applyResult = 0;
    bool pending = false;
    int generation = 7;
    std::int64_t steady = 100000;
    std::map<std::string, std::string> script;  // per phase: "accept" (default), "refuse", "silent"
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
        all = std::move(next);
    }

    std::string stateText() const {
        std::string targets;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            targets += std::string(i ? "," : "") + "{\"id\":\"" + std::to_string(i) + "\",\"width\":" +
                       std::to_string(sizes[i].first) + ",\"height\":" + std::to_string(sizes[i].second) +
                       ",\"adapterLow\":8192,\"adapterHigh\":0,\"target\":" + std::to_string(i) + "}";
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
        d.installed = d.deviceReady = d.activeDisplay = d.owned = d.viewportProvisioning = 1;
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
        const std::string phase = type.substr(std::string("worker.native.tracks.resize.").size());
        trace.push_back(phase + (leaseKey.empty() ? "" : " key") + (baseline.empty() ? "" : " baseline"));
        NativeWorkerViewportReply reply;
        reply.sent = reply.recoveryRequired = true;
        const std::string how = script.count(phase) ? script[phase] : "accept";
        if (how == "silent") return reply;
        reply.answered = true;
        reply.recoveryRequired = false;
        reply.snapshot = parseControlJson(stateText());
        if (how == "refuse") {
            reply.reason = "native_change_rejected";
            return reply;
        }
        if (phase == "prepare") sizes = requested, pending = true, ++generation;
        if (phase == "rollback") sizes = {{1920, 1080}, {1920, 1080}}, pending = true, ++generation;
        if (phase == "commit" || phase == "restored") pending = false;
        reply.accepted = true;
        reply.reason.clear();
        reply.pending = pending;
        reply.driverChangeAttempted = phase == "prepare" || phase == "rollback";
        reply.snapshot = parseControlJson(stateText());
        return reply;
    }

    NativeWorkerTrackAccess access() {
        NativeWorkerTrackAccess a;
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

std::string trackText(int id, int width, int height, int x, int epoch) {
    return "{\"id\":\"" + std::to_string(id) + "\",\"width\":" + std::to_string(width) + ",\"height\":" +
           std::to_string(height) + ",\"x\":" + std::to_string(x) + ",\"y\":0,\"epoch\":" + std::to_string(epoch) + "}";
}

// The session.start of a two-track session at 1920x1080 + 1920x1080.
Json sessionStart(const std::string& extra = "") {
    return parseControlJson(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kSession +
                            "\",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"maxWidth\":1920,\"topologyEpoch\":1,"
                            "\"fps\":60,\"tracks\":[" + trackText(0, 1920, 1080, 0, 1) + "," +
                            trackText(1, 1920, 1080, 1920, 1) + "]" + extra + "}");
}

NativeTrackResize resizeTo(int topologyEpoch) {
    return parseNativeTrackResize(parseControlJson(
        std::string("{\"sessionId\":\"") + kSession + "\",\"requestId\":\"r-2\",\"resizeId\":\"" + kResize +
        "\",\"topologyEpoch\":" + std::to_string(topologyEpoch) + ",\"fps\":60,\"tracks\":[" +
        trackText(0, 1280, 720, 0, 2) + "," + trackText(1, 1920, 1080, 1280, 1) + "]}"));
}

TEST(NativeWorkerTracks, TheTransactionEndsInOneOfItsOutcomes) {
    struct Case {
        const char* name;
        std::function<void(TracksWorld&, NativeWorkerTrackAccess&)> setup;
        Json description;
        NativeTrackResize request;
        bool initial;
        bool ok, rollbackAttempted, restored, recoveryMarked;
        std::vector<std::string> trace;
        std::uint32_t firstWidthAfter;
    };
    const auto bindingChangesAfterPrepare = [](TracksWorld& w, NativeWorkerTrackAccess& a) {
        a.consoleProfile = [](const NativeTopologyBaseline&) { return testing::qemuConsoleBinding(); };
        a.consoleProfileMatches = [&w](const NativeConsoleBinding&) { return !w.pending; };
    };
    const Case cases[] = {
        {"both tracks resized", {}, sessionStart(), resizeTo(2), false, true, false, false, false,
         {"prepare key baseline", "commit key"}, 1280},
        {"bound console profile kept", [](TracksWorld&, NativeWorkerTrackAccess& a) {
             a.consoleProfile = [](const NativeTopologyBaseline&) { return testing::qemuConsoleBinding(); };
             a.consoleProfileMatches = [](const NativeConsoleBinding&) { return true; };
         }, sessionStart(), resizeTo(2), false, true, false, false, false, {"prepare key baseline", "commit key"}, 1280},
        {"skipped epoch", {}, sessionStart(), resizeTo(3), false, false, false, false, false, {}, 1920},
        {"initial tracks of a start that names a request", {},
         sessionStart(",\"requestId\":\"r-1\",\"resizeId\":\"" + std::string(kResize) + "\""),
         initialSourceTrackResize(sessionStart()), true, false, false, false, false, {}, 1920},
        {"binding changes after prepare", bindingChangesAfterPrepare, sessionStart(), resizeTo(2), false, false, true,
         false, true, {"prepare key baseline", "rollback"}, 1920},
        {"prepare refused", [](TracksWorld& w, NativeWorkerTrackAccess&) { w.script["prepare"] = "refuse"; },
         sessionStart(), resizeTo(2), false, false, false, false, false, {"prepare key baseline"}, 1920},
        {"prepare lost, rollback lost",
         [](TracksWorld& w, NativeWorkerTrackAccess&) { w.script["prepare"] = w.script["rollback"] = "silent"; },
         sessionStart(), resizeTo(2), false, false, true, false, true, {"prepare key baseline", "rollback"}, 1920},
        {"windows refuses the layout", [](TracksWorld& w, NativeWorkerTrackAccess&) { w.applyResult = 31; },
         sessionStart(), resizeTo(2), false, false, true, true, false, {"prepare key baseline", "rollback", "restored key"},
         1920},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TracksWorld w;
        w.requested = {{c.request.tracks[0].width, c.request.tracks[0].height},
                       {c.request.tracks[1].width, c.request.tracks[1].height}};
        NativeWorkerTrackAccess access = w.access();
        if (c.setup) c.setup(w, access);
        const NativeWorkerTrackResult r = applyNativeWorkerTracks(c.description, c.request, access, w.budget(), c.initial);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.reason, c.ok ? "" : "display_change_failed");
        EXPECT_EQ(r.rollbackAttempted, c.rollbackAttempted);
        EXPECT_EQ(r.restored, c.restored);
        EXPECT_EQ(r.display.error == "native_topology_recovery_required", c.recoveryMarked);
        EXPECT_EQ(static_cast<bool>(r.display.recoveryRequired), c.recoveryMarked);
        EXPECT_EQ(w.trace, c.trace);
        ASSERT_EQ(w.ownedMonitors().size(), 2u);
        EXPECT_EQ(w.ownedMonitors()[0].width, c.firstWidthAfter);
        if (c.ok) {
            EXPECT_EQ(w.ownedMonitors()[1].left, 1280);
            // The description now names the applied tracks, and its limits never shrink.
            EXPECT_EQ(parseNativeTrackResize(r.stream), c.request);
            EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "maxWidth"), 0), 1920.0);
            EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "maxHeight"), 0), 1080.0);
        } else {
            EXPECT_TRUE(r.stream.isNull());
        }
    }
}

TEST(NativeWorkerTracks, InitialTracksLeaveTheStartWithoutRequestIds) {
    TracksWorld w;
    w.requested = w.sizes;
    const NativeWorkerTrackResult r =
        applyNativeWorkerTracks(sessionStart(), initialSourceTrackResize(sessionStart()), w.access(), w.budget(), true);
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(jsonHasMember(r.stream, "requestId"));
    EXPECT_FALSE(jsonHasMember(r.stream, "resizeId"));
    EXPECT_EQ(initialSourceTrackResize(r.stream), initialSourceTrackResize(sessionStart()));

    // A wider limit than the tracks need stays as the client gave it.
    Json wide = sessionStart();
    setJsonNumber(wide, "maxWidth", 3840);
    TracksWorld again;
    again.requested = again.sizes;
    const NativeWorkerTrackResult kept =
        applyNativeWorkerTracks(wide, initialSourceTrackResize(wide), again.access(), again.budget(), true);
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(jsonNumber(&jsonMember(&kept.stream, "maxWidth"), 0), 3840.0);
    EXPECT_EQ(jsonNumber(&jsonMember(&kept.stream, "maxHeight"), 0), 1080.0);
}

}  // namespace
}  // namespace host

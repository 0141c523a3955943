#include "host/bridge/bridge_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "display/virtual/display_state_json.h"
#include "host/bridge/bridge_testing.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::FakeWorkerPlan;
using testing::ScriptedWorkerEnd;

DisplayState readyState() {
    DisplayState d;
    d.installed = d.deviceReady = d.activeDisplay = d.owned = 1;
    d.foreignDeviceCount = 0;
    d.width = 1920;
    d.height = 1080;
    d.displayDeviceName = "\\\\.\\DISPLAY3";
    d.monitors = {{"0", "\\\\.\\DISPLAY3", 0, 0, 1920, 1080, true}};
    return d;
}

std::optional<std::pair<bool, std::vector<std::uint8_t>>> frame(const std::string& text, bool isText = true) {
    return std::make_pair(isText, std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(BridgeProbe, TheWorkersReplyIsReadWholeOrNotAtAll) {
    const std::string display = displayStateJson(readyState());
    std::string withoutClipboard = display;
    withoutClipboard.erase(withoutClipboard.find(",\"clipboardSupported\":false"), 26);
    struct Case {
        const char* name;
        std::optional<std::pair<bool, std::vector<std::uint8_t>>> frame;
        const char* error;
        bool ready;
        bool activationReported;
    };
    const Case cases[] = {
        {"probe answer", frame("{\"type\":\"worker.display\",\"desktopAvailable\":true,\"privileged\":true,\"display\":" +
                               display + "}"),
         "", true, false},
        {"activation answer",
         frame("{\"type\":\"worker.display\",\"desktopAvailable\":true,\"privileged\":true,"
               "\"nativeActivationAttempted\":false,\"display\":" + display + "}"),
         "", true, true},
        {"another type", frame("{\"type\":\"worker.other\",\"desktopAvailable\":true,\"privileged\":true,\"display\":" +
                               display + "}"),
         "viewport_probe_failed", false, false},
        {"a display without clipboardSupported",
         frame("{\"type\":\"worker.display\",\"desktopAvailable\":true,\"privileged\":true,\"display\":" +
               withoutClipboard + "}"),
         "viewport_probe_failed", false, false},
        {"binary frame", frame("{}", false), "viewport_probe_failed", false, false},
        {"no frame", std::nullopt, "viewport_probe_failed", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WorkerDisplayProbe probe = readWorkerDisplayReply(c.frame);
        EXPECT_EQ(probe.state.error, c.error);
        EXPECT_EQ(probe.state.monitors.size(), c.ready ? 1u : 0u);
        EXPECT_EQ(probe.desktopAvailable, c.ready);
        EXPECT_EQ(probe.activationReported, c.activationReported);
    }
    EXPECT_THROW(probeWorkerDisplay({}, PipeHandle{}, 0, nullptr), std::runtime_error);
    EXPECT_THROW(probeWorkerDisplay({}, PipeHandle{}, 15001, nullptr), std::runtime_error);
}

// One native display state: the first probe activates and, finding the display ready, makes it
// stable; the next one only looks. An activation that leaves the display unready asks for
// recovery and marks the state.
TEST(BridgeProbe, ActivateOncePerStateThenLook) {
    struct Case {
        const char* name;
        bool readyAfterActivation;
        std::vector<std::string> requests;
        int stableMarks;
        int recoveries;
        bool recoveryMarked;
    };
    const Case cases[] = {
        {"ready", true, {"worker.native.activate", "worker.probe"}, 1, 0, false},
        // The reply reports the activation was attempted: later probes keep asking for recovery.
        {"not ready", false, {"worker.native.activate", "worker.probe"}, 0, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        std::mutex mutex;
        std::vector<std::string> requests;
        FakeWorkerPlan plan;
        plan.script = [&](ScriptedWorkerEnd& w) {
            const std::optional<std::string> request = w.readText();
            if (!request) return;
            const Json message = parseControlJson(*request);
            const std::string type = jsonString(&jsonMember(&message, "type"));
            {
                std::lock_guard lock(mutex);
                requests.push_back(type);
            }
            DisplayState state = readyState();
            if (!c.readyAfterActivation) state.configurationPending = 1;
            std::string reply = "{\"type\":\"worker.display\",\"desktopAvailable\":true,\"privileged\":true";
            if (type == "worker.native.activate") reply += ",\"nativeActivationAttempted\":true";
            w.sendText(reply + ",\"display\":" + displayStateJson(state) + "}");
            w.readText(5000);
        };
        h.workers.setPlan(plan);
        NativeActivationProbeAccess access;
        access.launchWorker = h.workers.launcher();
        access.io = platformPipeIoAccess();
        access.nativeEnabled = [] { return true; };
        access.readState = [] {
            return parseControlJson("{\"schema\":1,\"provider\":\"libvirtualdisplay-1.6.4\",\"leaseActive\":true,"
                                    "\"deviceInstanceId\":\"ROOT\\\\DISPLAY\\\\0000\",\"servicePid\":1,"
                                    "\"generation\":3,\"targets\":[{\"id\":\"0\",\"width\":1920,\"height\":1080,"
                                    "\"adapterLow\":8192,\"adapterHigh\":0,\"target\":0}]}");
        };
        std::vector<std::uint32_t> recorded;
        int stable = 0, recoveries = 0;
        access.recordActivation = [&](std::uint32_t generation, const NativeActivationDiagnostic&) {
            recorded.push_back(generation);
        };
        access.markStable = [&](std::uint32_t generation) {
            EXPECT_EQ(generation, 3u);
            ++stable;
            return true;
        };
        access.requestRecovery = [&](std::uint32_t, bool) { ++recoveries; };
        access.activeConsoleUser = [](std::uint32_t) { return true; };
        access.activeUserSessionId = [] { return 7u; };
        access.unlocked = [](std::uint32_t) { return true; };
        NativeActivationProbe probe(access);
        DisplayProbe last;
        for (int i = 0; i < 2; ++i) last = probe.run(7, [] { return false; });
        h.workers.joinAll();
        std::lock_guard lock(mutex);
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(recorded, std::vector<std::uint32_t>{3u});
        EXPECT_EQ(stable, c.stableMarks);
        EXPECT_EQ(recoveries, c.recoveries);
        EXPECT_EQ(last.state.error == "native_topology_recovery_required", c.recoveryMarked);
        EXPECT_TRUE(last.desktopAvailable);
    }
}

// A probe of a session that left the console is not published.
TEST(BridgeProbe, AProbeOfASessionNoLongerAtTheConsoleIsNotCached) {
    BridgeHarness h;
    FakeWorkerPlan plan;
    plan.script = [](ScriptedWorkerEnd& w) {
        if (!w.readText()) return;
        w.sendText("{\"type\":\"worker.display\",\"desktopAvailable\":true,\"privileged\":true,\"display\":" +
                   displayStateJson(readyState()) + "}");
        w.readText(5000);
    };
    h.workers.setPlan(plan);
    NativeActivationProbeAccess access;
    access.launchWorker = h.workers.launcher();
    access.io = platformPipeIoAccess();
    access.activeUserSessionId = [] { return 8u; };
    access.unlocked = [](std::uint32_t) { return true; };
    NativeActivationProbe probe(access);
    EXPECT_THROW(probe.run(7, nullptr), std::runtime_error);
    h.workers.joinAll();
    EXPECT_EQ(h.workers.launches(), 1);
}

}  // namespace
}  // namespace host

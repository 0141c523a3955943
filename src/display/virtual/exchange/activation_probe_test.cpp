#include "display/virtual/exchange/activation_probe.h"

#include <gtest/gtest.h>

#include "display/virtual/display_state_json.h"
#include "display/virtual/exchange/display_worker_testing.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

DisplayState readyState() {
    DisplayState s;
    s.installed = s.deviceReady = s.activeDisplay = s.owned = 1;
    s.width = 1920;
    s.height = 1080;
    s.displayDeviceName = "\\\\.\\DISPLAY3";
    s.monitors.push_back({"0", "\\\\.\\DISPLAY3", 0, 0, 1920, 1080, true});
    return s;
}

DisplayState notReady() {
    DisplayState s = readyState();
    s.monitors.clear();
    return s;
}

// The worker's "worker.display"; `attempted` adds "nativeActivationAttempted".
std::string workerDisplay(const DisplayState& state, std::optional<bool> attempted = std::nullopt) {
    std::string text = "{\"type\":\"worker.display\",\"desktopAvailable\":true,\"privileged\":true";
    if (attempted) text += std::string(",\"nativeActivationAttempted\":") + (*attempted ? "true" : "false");
    return text + ",\"display\":" + displayStateJson(state) + "}";
}

struct ProbeFixture {
    testing::ScriptedDisplayWorker worker;
    NativeActivationRecord record;
    std::atomic<bool> stop{false};
    std::int64_t now = 5000;
    bool native = true;
    std::string signature = "sig-a";
    std::vector<std::pair<std::uint32_t, NativeActivationDiagnostic>> recorded;
    std::vector<std::pair<std::uint32_t, bool>> recoveries;
    std::vector<std::uint32_t> stableMarks;
    bool stableAnswer = true;

    ActivationProbeAccess access() {
        ActivationProbeAccess a;
        a.launch = worker.launcher();
        a.steadyMs = [this] { return now; };
        a.nativeModeEnabled = [this] { return native; };
        a.readNativeState = [] { return parseControlJson("{\"generation\":4}"); };
        a.stateSignature = [this](const Json&) { return signature; };
        a.recordActivation = [this](std::uint32_t g, const NativeActivationDiagnostic& d) { recorded.push_back({g, d}); };
        a.requestRecovery = [this](std::uint32_t g, bool urgent) { recoveries.push_back({g, urgent}); };
        a.markStable = [this](std::uint32_t g) {
            stableMarks.push_back(g);
            return stableAnswer;
        };
        a.activeConsoleUserSession = [](std::uint32_t) { return true; };
        a.activeUnlockedSession = [](std::uint32_t) { return true; };
        return a;
    }
    DisplayProbe probe(std::uint32_t session = 3) { return runActivationProbe(session, stop, record, access()); }
};

TEST(NativeActivationRecord, ASessionStartAcceptsEveryKeyButThePendingOne) {
    NativeActivationRecord record;
    EXPECT_FALSE(record.accepts("")) << "no key: the state could not be read";
    EXPECT_TRUE(record.accepts("3:sig")) << "nothing recorded";
    record.record("3:sig", true);
    EXPECT_FALSE(record.accepts("3:sig"));
    EXPECT_TRUE(record.accepts("4:sig"));
    record.record("3:sig", false);
    EXPECT_TRUE(record.accepts("3:sig"));
}

TEST(WorkerDisplayProbe, TheAnswerIsReadStrictlyAndWithinItsTime) {
    testing::ScriptedDisplayWorker worker;
    const std::atomic<bool> stop{false};
    auto link = worker.launcher()(1, stop);
    const std::function<std::int64_t()> still = [] { return std::int64_t{0}; };
    EXPECT_THROW(probeWorkerDisplay(*link, stop, 0, still), std::runtime_error);
    EXPECT_THROW(probeWorkerDisplay(*link, stop, 15001, still), std::runtime_error);

    std::string noClipboard = workerDisplay(readyState());
    const std::string member = "\"clipboardSupported\":false,";
    noClipboard.erase(noClipboard.find(member), member.size());
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        bool late;  // the clock has passed the deadline when the read returns
        const char* error;
    } cases[] = {
        {"a good answer", workerDisplay(readyState()), false, ""},
        {"no answer in time", std::nullopt, true, "viewport_probe_timeout"},
        {"a broken pipe", std::nullopt, false, "viewport_probe_failed"},
        {"another type",
         std::string("{\"type\":\"worker.displays\",\"desktopAvailable\":true,\"privileged\":true,\"display\":{}}"),
         false, "viewport_probe_failed"},
        {"a display without clipboardSupported", noClipboard, false, "viewport_probe_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        worker.script({c.reply});
        int calls = 0;
        const std::function<std::int64_t()> clock = [&] { return calls++ == 0 ? 0 : (c.late ? 15000 : 10); };
        const WorkerDisplayProbe probe = probeWorkerDisplay(*link, stop, 15000, clock);
        EXPECT_EQ(probe.state.error, c.error);
        EXPECT_EQ(probe.state == readyState(), std::string(c.error).empty());
        EXPECT_FALSE(probe.cancelled);
    }
    const std::atomic<bool> stopped{true};
    worker.script({std::nullopt});
    EXPECT_TRUE(probeWorkerDisplay(*link, stopped, 15000, still).cancelled);
}

TEST(ActivationProbe, EachStateIsActivatedOnceASession) {
    ProbeFixture f;
    f.worker.script({workerDisplay(readyState(), true)});
    DisplayProbe first = f.probe();
    EXPECT_TRUE(first.activated);
    EXPECT_TRUE(first.stableConfirmed);
    EXPECT_TRUE(first.catalogReady);
    EXPECT_TRUE(first.publish);
    ASSERT_EQ(f.recorded.size(), 1u);
    EXPECT_EQ(f.recorded[0].first, 4u) << "the state's generation";
    EXPECT_EQ(f.stableMarks, std::vector<std::uint32_t>{4});

    f.worker.push(workerDisplay(readyState()));
    EXPECT_FALSE(f.probe().activated) << "the same session and state: only a probe";
    f.worker.push(workerDisplay(readyState(), true));
    EXPECT_TRUE(f.probe(4).activated) << "another session activates again";
    EXPECT_EQ(f.worker.types(), (std::vector<std::string>{"worker.native.activate", "worker.probe",
                                                          "worker.native.activate"}));
    EXPECT_TRUE(f.recoveries.empty());
}

TEST(ActivationProbe, AnActivationThatDidNotTakeAsksForRecoveryUntilTheStateChanges) {
    struct Case {
        const char* name;
        std::optional<bool> attempted;
        std::size_t recoveries;
        bool activatesAgain;
    } cases[] = {
        // Not attempted: nothing to recover, and the next probe tries again.
        {"not attempted", false, 0, true},
        // Attempted without a ready display: pending, recovery every time.
        {"attempted", true, 2, false},
        // No word on it: pending as well.
        {"not reported", std::nullopt, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeFixture f;
        // An activation is answered as the first was, a probe without the member.
        f.worker.script({workerDisplay(notReady(), c.attempted),
                         workerDisplay(notReady(), c.activatesAgain ? c.attempted : std::nullopt)});
        const DisplayProbe first = f.probe();
        const DisplayProbe second = f.probe();
        EXPECT_EQ(f.recoveries.size(), c.recoveries);
        EXPECT_EQ(f.worker.types()[1], c.activatesAgain ? "worker.native.activate" : "worker.probe");
        if (c.recoveries != 0) {
            EXPECT_EQ(first.state.error, "native_topology_recovery_required");
            EXPECT_EQ(second.state.recoveryRequired, 1);
            EXPECT_TRUE(f.recoveries[0].second) << "urgent: this probe activated and its worker is gone";
            EXPECT_FALSE(f.recoveries[1].second);
        }
        EXPECT_TRUE(f.stableMarks.empty());
    }
    ProbeFixture changed;
    changed.worker.script({workerDisplay(notReady(), true), workerDisplay(readyState(), true)});
    changed.probe();
    changed.signature = "sig-b";
    EXPECT_TRUE(changed.probe().activated) << "a new state is a new activation";
    EXPECT_EQ(changed.recoveries.size(), 1u);
}

TEST(ActivationProbe, AWorkerThatCannotStartIsTheActivationsDiagnostic) {
    ProbeFixture f;
    f.worker.failLaunch = [] { throw WindowsOperationError("Create worker process", 1314); };
    const DisplayProbe probe = f.probe();
    ASSERT_EQ(f.recorded.size(), 1u);
    EXPECT_EQ(f.recorded[0].second.reason, "native_activation_worker_unavailable");
    EXPECT_EQ(f.recorded[0].second.systemError, 1314u);
    EXPECT_FALSE(f.recorded[0].second.attempted);
    EXPECT_EQ(probe.state.error, "viewport_probe_failed");
    EXPECT_FALSE(probe.catalogReady);

    ProbeFixture refused;
    refused.stableAnswer = false;
    refused.worker.script({workerDisplay(readyState(), true)});
    const DisplayProbe unstable = refused.probe();
    EXPECT_FALSE(unstable.stableConfirmed);
    EXPECT_EQ(unstable.state.error, "native_topology_recovery_required");
    EXPECT_TRUE(unstable.catalogReady) << "the catalog's readiness was decided before";

    ProbeFixture stopped;
    stopped.stop = true;
    stopped.worker.script({workerDisplay(readyState(), true)});
    EXPECT_FALSE(stopped.probe().publish);

    ProbeFixture plain;
    plain.native = false;
    plain.worker.script({workerDisplay(readyState())});
    const DisplayProbe helper = plain.probe();
    EXPECT_FALSE(helper.activated);
    EXPECT_EQ(helper.state, readyState());
    EXPECT_TRUE(plain.recorded.empty());
}

}  // namespace
}  // namespace host

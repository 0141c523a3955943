#include "display/virtual/worker/worker_display_configuration.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>

#include "display/topology/ccd/ccd_testing.h"
#include "display/v2/v2_world_testing.h"

namespace host {
namespace {

constexpr const char* kCorrelation =
    R"("operationId":"0f8fad5b-d9cb-469f-a165-70867728950e","nonce":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9")";

DisplayState stateWith(int monitors) {
    DisplayState s;
    s.installed = s.deviceReady = s.activeDisplay = s.owned = s.monitorControlSupported = 1;
    s.width = 1920 * static_cast<std::uint32_t>(monitors);
    s.height = 1080;
    s.displayDeviceName = "\\\\.\\DISPLAY1";
    for (int i = 0; i < monitors; ++i)
        s.monitors.push_back(DisplayMonitor{std::to_string(i), "\\\\.\\DISPLAY" + std::to_string(i + 1), 1920 * i, 0,
                                            1920, 1080, i == 0});
    return s;
}

std::string workerDisplayConfigurationMessage(const char* type, int count, const std::string& more = "") {
    return std::string("{\"type\":\"") + type + "\"," + kCorrelation + ",\"count\":" + std::to_string(count) + more + "}";
}

// The worker's session and the service's end of the pipe.
struct Operation {
    bool console = true;
    bool administrator = true;
    bool nativeMode = false;
    int monitorsShown = 1;
    int helperShows = 0;  // monitors on screen after the helper ran; 0: as many as asked
    bool controlSupported = true;
    std::deque<std::optional<std::string>> decisions;
    std::vector<std::string> sent;
    DisplayHelperOutput helper;
    std::function<NativeWorkerCountResult(const NativeCountRequest&, const StreamResizeBudget&)> nativeCount;
    std::function<WorkerDisplayV2Outcome(const NativeCountRequest&, std::int64_t remainingMs)> v2Count;
    std::int64_t now = 500000;

    void run(const std::string& prepare) {
        WorkerDisplayAccess access;
        access.displayState = [this] {
            DisplayState s = stateWith(monitorsShown);
            s.monitorControlSupported = controlSupported;
            return s;
        };
        access.consoleReady = [this] { return console; };
        access.administrator = [this] { return administrator; };
        access.runTopology = [this](int count) {
            monitorsShown = helperShows ? helperShows : count;
            return helper;
        };
        access.nativeModeEnabled = [this] { return nativeMode; };
        WorkerDisplayRoutes routes;
        routes.send = [this](const std::string& text) {
            sent.push_back(text);
            return true;
        };
        routes.receive = [this](std::uint32_t timeoutMs) -> std::optional<std::string> {
            EXPECT_EQ(timeoutMs, 5000u);
            if (decisions.empty()) return std::nullopt;
            auto next = decisions.front();
            decisions.pop_front();
            return next;
        };
        routes.steadyNow = [this] { return now; };
        routes.workerDeadline = [](const Json& workerDisplayConfigurationMessage, std::int64_t now) {
            const Json& value = jsonMember(&workerDisplayConfigurationMessage, "workerDeadlineMs");
            if (!value.isNumber() || std::get<double>(value) <= now || std::get<double>(value) > now + 90000)
                throw std::runtime_error("Invalid worker resize deadline");
            return static_cast<std::int64_t>(std::get<double>(value));
        };
        routes.stopped = [] { return false; };
        routes.nativeCount = nativeCount;
        routes.v2Count = v2Count;
        configureWorkerDisplays(parseControlJson(prepare), access, routes);
    }
};

std::string field(const std::string& text, const char* key) {
    const Json parsed = parseControlJson(text);
    const Json& value = jsonMember(&parsed, key);
    return value.isNull() ? "absent" : serializeJson(&value);
}

TEST(WorkerDisplayConfiguration, EachStepAnswersWithItsVerdictAndTheState) {
    DisplayHelperOutput applied;
    applied.exitCode = 0;
    applied.output = parseControlJson(R"({"topologyApplied":true,"configurationPending":false,"activeDisplayCountRequested":2})");
    struct Case {
        const char* name;
        std::function<void(Operation&)> setup;
        std::size_t answers;
        std::string preparedOk, resultOk, resultReason, resultStage;
    };
    const Case cases[] = {
        {"not the console", [](Operation& o) { o.console = false; }, 1, "false", "", "", ""},
        {"no monitor control", [](Operation& o) { o.controlSupported = false; }, 1, "false", "", "", ""},
        {"cancelled", [](Operation& o) { o.decisions = {workerDisplayConfigurationMessage("worker.display.cancel", 2)}; }, 2, "true", "false",
         "\"operation_cancelled\"", "0"},
        {"no decision", {}, 1, "true", "", "", ""},
        {"a decision of another nonce",
         [](Operation& o) {
             std::string other = workerDisplayConfigurationMessage("worker.display.apply", 2);
             other.replace(other.find("abcdefgh"), 8, "ABCDEFGH");
             o.decisions = {other};
         },
         1, "true", "", "", ""},
        {"a decision of another count", [](Operation& o) { o.decisions = {workerDisplayConfigurationMessage("worker.display.apply", 1)}; }, 1,
         "true", "", "", ""},
        {"a decision of 4097 bytes",
         [](Operation& o) {
             const std::string base = workerDisplayConfigurationMessage("worker.display.cancel", 2, ",\"pad\":\"\"");
             o.decisions = {workerDisplayConfigurationMessage("worker.display.cancel", 2, ",\"pad\":\"" + std::string(4097 - base.size(), 'x') + "\"")};
         },
         1, "true", "", "", ""},
        {"a decision of 4096 bytes",
         [](Operation& o) {
             const std::string base = workerDisplayConfigurationMessage("worker.display.cancel", 2, ",\"pad\":\"\"");
             o.decisions = {workerDisplayConfigurationMessage("worker.display.cancel", 2, ",\"pad\":\"" + std::string(4096 - base.size(), 'x') + "\"")};
         },
         2, "true", "false", "\"operation_cancelled\"", "0"},
        {"helper applies two monitors",
         [&applied](Operation& o) {
             o.helper = applied;
             o.decisions = {workerDisplayConfigurationMessage("worker.display.apply", 2)};
         },
         2, "true", "true", "absent", "0"},
        {"helper times out",
         [&applied](Operation& o) {
             o.helper = applied;
             o.helper.timedOut = true;
             o.decisions = {workerDisplayConfigurationMessage("worker.display.apply", 2)};
         },
         2, "true", "false", "\"display_timeout\"", "0"},
        {"helper says applied, the state shows one",
         [&applied](Operation& o) {
             o.helper = applied;
             o.helperShows = 1;
             o.decisions = {workerDisplayConfigurationMessage("worker.display.apply", 2)};
         },
         2, "true", "false", "\"display_count_mismatch\"", "0"},
        {"native route with a bad deadline",
         [](Operation& o) {
             o.nativeMode = true;
             o.decisions = {workerDisplayConfigurationMessage("worker.display.apply", 2)};
             o.nativeCount = [](const NativeCountRequest&, const StreamResizeBudget&) -> NativeWorkerCountResult {
                 ADD_FAILURE() << "the change ran";
                 return {};
             };
         },
         2, "true", "false", "\"display_configuration_failed\"", "0"},
        {"native route failing at its fourth stage",
         [](Operation& o) {
             o.nativeMode = true;
             o.decisions = {workerDisplayConfigurationMessage("worker.display.apply", 2)};
             o.nativeCount = [&o](const NativeCountRequest& r, const StreamResizeBudget& b) {
                 EXPECT_EQ(r.count, 2);
                 EXPECT_EQ(b.deadlineMs, o.now + 20000);
                 NativeWorkerCountResult result;
                 result.nativeStage = 4;
                 result.nativeError = 31;
                 result.display = stateWith(1);
                 return result;
             };
         },
         2, "true", "false", "\"display_configuration_failed\"", "4"},
        {"v2 requested without its route",
         [](Operation& o) {
             o.nativeMode = true;
             o.decisions = {workerDisplayConfigurationMessage("worker.display.apply", 2, ",\"displayManager\":\"v2\"")};
         },
         2, "true", "false", "\"display_configuration_failed\"", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Operation o;
        if (c.setup) c.setup(o);
        const bool badDeadline = std::string(c.name) == "native route with a bad deadline";
        o.run(workerDisplayConfigurationMessage("worker.display.prepare", 2,
                      ",\"workerDeadlineMs\":" + std::to_string(badDeadline ? o.now + 90001 : o.now + 20000)));
        ASSERT_EQ(o.sent.size(), c.answers);
        EXPECT_EQ(field(o.sent[0], "type"), "\"worker.display.prepared\"");
        EXPECT_EQ(field(o.sent[0], "ok"), c.preparedOk);
        if (c.answers < 2) continue;
        const std::string& result = o.sent[1];
        EXPECT_EQ(field(result, "type"), "\"worker.display.result\"");
        EXPECT_EQ(field(result, "ok"), c.resultOk);
        EXPECT_EQ(field(result, "reason"), c.resultReason);
        EXPECT_EQ(field(result, "nativeStage"), c.resultStage);
        EXPECT_EQ(field(result, "count"), "2");
    }
}

TEST(WorkerDisplayConfiguration, TheCancelledResultReadsByteForByte) {
    Operation o;
    o.decisions = {workerDisplayConfigurationMessage("worker.display.cancel", 2)};
    o.run(workerDisplayConfigurationMessage("worker.display.prepare", 2));
    ASSERT_EQ(o.sent.size(), 2u);
    EXPECT_EQ(o.sent[1].substr(0, o.sent[1].find(",\"display\":")),
              std::string("{\"type\":\"worker.display.result\",") + kCorrelation +
                  ",\"ok\":false,\"count\":2,\"reason\":\"operation_cancelled\",\"nativeStage\":0,\"nativeError\":0,"
                  "\"desktopAvailable\":true");
}

TEST(WorkerDisplayConfiguration, TheV2RouteAnswersWithItsStageErrorAndSummary) {
    const std::string summary =
        R"(,"v2":{"foreignCount":1,"consoleIdentified":false,"displaysReturned":true,"restored":true,"stateKept":false})";
    struct Case {
        const char* name;
        WorkerDisplayV2Outcome outcome;
        const char* ok;
        const char* reason;
        const char* stage;
        const char* error;
        std::size_t displays;
    };
    const Case cases[] = {
        {"two shown", {true, 0, 0, 0, summary, stateWith(2)}, "true", "absent", "0", "0", 2},
        {"shown but not observed", {true, 0, 0, 0, summary, std::nullopt}, "false", "\"display_count_mismatch\"", "0",
         "0", 1},
        {"the foreign displays changed", {false, 8, 31, 3, summary, stateWith(2)}, "false",
         "\"display_configuration_failed\"", "8", "3", 1},
        {"Windows refused the topology", {false, 6, 87, 0, summary, std::nullopt}, "false",
         "\"display_configuration_failed\"", "6", "87", 1},
        {"a failure without a stage", {false, 0, 5, 0, summary, std::nullopt}, "false",
         "\"display_configuration_failed\"", "9", "5", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Operation o;
        o.nativeMode = true;
        o.decisions = {workerDisplayConfigurationMessage("worker.display.apply", 2, ",\"displayManager\":\"v2\"")};
        o.v2Count = [&](const NativeCountRequest& request, std::int64_t remainingMs) {
            EXPECT_EQ(request.operationId, "0f8fad5b-d9cb-469f-a165-70867728950e");
            EXPECT_EQ(request.count, 2);
            EXPECT_EQ(remainingMs, 20000);
            return c.outcome;
        };
        o.nativeCount = [](const NativeCountRequest&, const StreamResizeBudget&) -> NativeWorkerCountResult {
            ADD_FAILURE() << "the native route ran";
            return {};
        };
        o.run(workerDisplayConfigurationMessage("worker.display.prepare", 2, ",\"workerDeadlineMs\":" + std::to_string(o.now + 20000)));
        ASSERT_EQ(o.sent.size(), 2u);
        const std::string& result = o.sent[1];
        EXPECT_EQ(field(result, "ok"), c.ok);
        EXPECT_EQ(field(result, "reason"), c.reason);
        EXPECT_EQ(field(result, "nativeStage"), c.stage);
        EXPECT_EQ(field(result, "nativeError"), c.error);
        EXPECT_NE(result.find(summary + ",\"desktopAvailable\":true,"), std::string::npos) << result;
        const Json parsed = parseControlJson(result);
        EXPECT_EQ(std::get<JsonArray>(jsonMember(&jsonMember(&parsed, "display"), "displays")).size(), c.displays);
    }
}

using testing::DisplayV2World;
using testing::countChangeWorld;
using testing::ownedTarget;

TEST(WorkerDisplayV2Count, TheChangeIsReportedAsTheServiceReadsIt) {
    struct Case {
        const char* name;
        std::function<void(DisplayV2World&)> fault;
        bool shows;  // the desktop shows the owned monitors once the topology is applied
        bool ok;
        std::uint32_t stage;
        bool restored;
    };
    const Case cases[] = {
        {"two monitors shown", {}, true, true, 0, false},
        {"the desktop never shows them", {}, false, false, 7, true},
        {"the owned list is unreadable",
         [](DisplayV2World& w) { w.owned.clear(); }, true, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayV2World world = countChangeWorld();
        if (c.fault) c.fault(world);
        std::vector<std::vector<NativeDisplayTarget>> observedTargets;
        const WorkerDisplayV2Outcome outcome = runWorkerDisplayV2Count(
            world.access(), NativeCountRequest{"0f8fad5b-d9cb-469f-a165-70867728950e", "n", 2}, 20000,
            [&](std::span<const NativeDisplayTarget> targets) -> std::optional<DisplayState> {
                observedTargets.emplace_back(targets.begin(), targets.end());
                if (!c.shows) return std::nullopt;
                return stateWith(2);
            });
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(outcome.stage, c.stage);
        EXPECT_EQ(outcome.observed.has_value(), c.ok);
        if (c.stage == 0 || c.stage == 7) {
            ASSERT_EQ(observedTargets.size(), 1u) << "the desktop is looked at once the topology settled";
            EXPECT_EQ(observedTargets[0], (std::vector<NativeDisplayTarget>{ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)}));
        } else {
            EXPECT_TRUE(observedTargets.empty());
        }
        // What the service reads back from the worker's result.
        const std::string workerDisplayConfigurationMessage = std::string("{\"ok\":") + (outcome.ok ? "true" : "false") +
                                    ",\"nativeStage\":" + std::to_string(outcome.ok ? 0 : outcome.stage) +
                                    ",\"nativeError\":" + std::to_string(outcome.ok ? 0 : outcome.error) + outcome.summary + "}";
        const std::optional<DisplayResultV2> read = parseDisplayResultV2(parseControlJson(workerDisplayConfigurationMessage));
        ASSERT_TRUE(read.has_value()) << workerDisplayConfigurationMessage;
        EXPECT_EQ(read->foreignCount, c.stage == 1 ? 0u : 1u);
        EXPECT_EQ(read->restored, c.restored);
        EXPECT_FALSE(read->stateKept);
    }
}

TEST(WorkerDisplayV2Count, TheChangeEndsFifteenSecondsBeforeTheWorkerDeadlineButHasASecond) {
    // The provider's count change takes `takesMs` on the world's clock; the change goes on only
    // while its deadline has not passed.
    struct Case {
        std::int64_t remainingMs;
        std::uint64_t takesMs;
        bool ok;
    };
    const Case cases[] = {{3000, 900, true}, {3000, 1100, false}, {20000, 4900, true}, {20000, 5100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.remainingMs) + " ms left, the count change takes " + std::to_string(c.takesMs));
        DisplayV2World world = countChangeWorld();
        world.countAnswer = [&world, &c](std::uint32_t count) {
            std::vector<NativeDisplayTarget> targets = {ownedTarget(0, 1920, 1080)};
            if (count == 2) {
                targets.push_back(ownedTarget(1, 1280, 720));
                world.clock += c.takesMs;
            }
            return targets;
        };
        const WorkerDisplayV2Outcome outcome = runWorkerDisplayV2Count(
            world.access(), NativeCountRequest{"0f8fad5b-d9cb-469f-a165-70867728950e", "n", 2}, c.remainingMs,
            [](std::span<const NativeDisplayTarget>) { return std::optional<DisplayState>(stateWith(2)); });
        EXPECT_EQ(outcome.ok, c.ok) << outcome.stage;
    }
}

TEST(WorkerDisplayV2Count, AThrowingClockFailsAtTheLastStage) {
    DisplayV2World world = countChangeWorld();
    DisplayV2Access access = world.access();
    access.now = []() -> std::uint64_t { throw std::runtime_error("clock"); };
    const WorkerDisplayV2Outcome outcome =
        runWorkerDisplayV2Count(access, NativeCountRequest{"0f8fad5b-d9cb-469f-a165-70867728950e", "n", 2}, 20000, {});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.stage, 9u);
    EXPECT_TRUE(world.countRequests.empty());
}

}  // namespace
}  // namespace host

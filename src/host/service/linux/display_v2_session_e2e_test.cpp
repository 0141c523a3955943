// Display v2 end to end on the simulated machine: the host's virtual display with one or both
// owned monitors published beside the console's foreign monitor, this test program playing the
// service (its native display service, bridge and agent on the loopback test broker, with the
// main loop's maintenance tick, start-up display status refresh and display v2 restore task on a
// thread of their own), and the built ZorvaneHost as the session's worker.
//
// A session starts on owned monitor "0", the client asks for a display scale of 150 % and then
// resizes the stream; after "session.stop" the machine's active display paths and the display
// scale steps are what they were before the session. A worker killed mid-session leaves
// display-v2.state behind, and the restore task puts the paths back through a short-lived
// worker; the next session's worker puts the scale the dead one left back.
//
// The display status refresh's activation probe puts owned monitor "0" beside the console's
// monitor and marks the native display stable, as on a service's start; that desktop is the one
// every session must leave behind. With both monitors published a two-track session streams over
// the session's track relay (the broker's, tools/test_broker_tracks.py).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/v2/v2_state.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_resize.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/bridge_tracks.h"
#include "host/bridge/service_bridge_link.h"
#include "host/bridge/session/session_worker.h"
#include "host/service/linux/service_e2e_testing.h"
#include "host/service/native_bridge_access.h"
#include "host/service/service_components.h"
#include "host/worker/worker_launch_testing.h"
#include "servicecontrol/service_control.h"
#include "transport/linux/loopback_broker_testing.h"

namespace host {
namespace {

using testing::eventually;

const char kDisplayV2SessionToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
constexpr std::uint32_t kVirtualAdapterLow = 0x2000;

std::string displayV2SessionMember(const Json& event, const char* key) { return jsonString(&jsonMember(&event, key)); }

// The machine as the tests compare it: each active path with its source's place and size, and
// each source's display scale step.
struct World {
    std::vector<std::string> paths;
    std::vector<std::string> scales;
    friend bool operator==(const World&, const World&) = default;
};
void PrintTo(const World& w, std::ostream* os) { *os << ::testing::PrintToString(w.paths) << " " << ::testing::PrintToString(w.scales); }

World world() {
    World w;
    const SimulatedDisplays displays = readSimulatedDisplays();
    const SimulatedCcd ccd = simulatedCcd(displays);
    const NativeCcdData data{ccd.paths, ccd.modes};
    for (const DisplayConfigPath& p : data.paths) {
        if (!pathActive(p)) continue;
        const DisplayConfigSourceMode& m = ccdSourceMode(data, p);
        w.paths.push_back(std::to_string(p.targetInfo.adapterId.LowPart) + ":" + std::to_string(p.targetInfo.id) + " <- " +
                          std::to_string(p.sourceInfo.id) + " @" + std::to_string(m.position.x) + "," +
                          std::to_string(m.position.y) + " " + std::to_string(m.width) + "x" + std::to_string(m.height));
    }
    std::sort(w.paths.begin(), w.paths.end());
    for (const SimulatedSource& s : displays.sources) w.scales.push_back(s.name + "=" + std::to_string(s.dpi.current));
    return w;
}

// The owned monitor "0" alone on the desktop at that size.
bool ownedMonitorShows(std::uint32_t width, std::uint32_t height) {
    const World w = world();
    return w.paths.size() == 1 &&
           w.paths[0].rfind(std::to_string(kVirtualAdapterLow) + ":0 ", 0) == 0 &&
           w.paths[0].find(" @0,0 " + std::to_string(width) + "x" + std::to_string(height)) != std::string::npos;
}

bool displayV2StateExists() { return std::filesystem::exists(displayV2StatePath()); }

class DisplayV2SessionE2e : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tool = std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py";
        const ProgramRun laid = runProgram("/usr/bin/python3", {tool, root.path().string(), "--programs",
                                                                ZORVANE_BIN_DIR, "--replace", "--virtual-display"});
        ASSERT_EQ(laid.exitCode, 0) << laid.err;
        // The viewport trial lets the client resize the owned monitor.
        root.writeFile("ProgramData/Zorvane/Host/native-display.json",
                       R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000","monitors":)" +
                           std::to_string(monitors) + R"(,"viewportTrialEnabled":true})" "\n");
        ensureHostDataDirectories();
        // The owned monitors show through the virtual adapter's sources, whose scale the client
        // may change: 100 % is step -1, the recommended 125 % step 0, at most 175 %.
        changeSimulatedDisplays([](SimulatedDisplays& d) {
            for (SimulatedTarget& t : d.targets)
                if (t.adapter.LowPart == kVirtualAdapterLow) t.monitorPath = "\\\\?\\DISPLAY#ZVD000" + std::to_string(t.id) + "#1";
            for (SimulatedSource& s : d.sources)
                if (s.adapter.LowPart == kVirtualAdapterLow) s.dpi = {-1, 0, 2};
            return true;
        });
        const std::filesystem::path worker = std::filesystem::path(ZORVANE_BIN_DIR) / "ZorvaneHost";
        ASSERT_TRUE(testing::registerSelfAsHostService(root, worker));

        {
            std::lock_guard lock(native.mutex());
            native.setDisplayV2Locked(true);
        }
        Json state;
        ASSERT_TRUE(eventually([&] {
            native.maintenanceTick();
            try {
                state = parseControlJson(native.stateJson());
                return jsonMember(&state, "leaseActive") == Json(true) &&
                       parseNativeDisplayTargets(state).size() == static_cast<std::size_t>(monitors);
            } catch (const std::exception&) {
                return false;
            }
        }, std::chrono::seconds(30))) << serializeJson(&state);

        ASSERT_NE(broker.port(), 0);
        WorkerLaunchAccess access = platformWorkerLaunchAccess();
        access.executablePath = [worker] { return worker.u16string(); };
        testing::watchWorkerLaunches(access, [this](const std::u16string& commandLine, std::uint32_t pid) {
            std::lock_guard lock(pidMutex);
            if (commandLine.find(u"--worker") != std::u16string::npos) workerPids.push_back(pid);
        });
        BridgePlatform platform = platformBridgePlatform();
        if (stopReportWaitMs) platform.timings.stopReportWaitMs = stopReportWaitMs;
        platform.launchWorker = userWorkerLauncher(access);
        platform.hostAction = events.log();
        BridgeNeighbours neighbours;
        addResizeStreamAccess(neighbours.stream);
        bindNativeDisplayNeighbours(neighbours, native);
        // A tracks session as the service takes it: its relay to the broker's track relay
        // endpoint, and its owned monitors changed on the native display path.
        Credentials credentials;
        credentials.origin = credentials.httpConsentOrigin = toWide(broker.origin());
        credentials.token = kDisplayV2SessionToken;
        neighbours.trackRelay = makeTrackRelay(credentials);
        addTrackStreamAccess(neighbours.stream);
        neighbours.stream.trackLayoutChanges = true;
        if (watchDisplayWorkers)
            neighbours.display.configureDisplays = [configure = neighbours.display.configureDisplays, this](
                                                       const PendingDisplayOperation& op, const DisplayWorkerLauncher& launch) {
                return configure(op, watchDisplayWorkers(launch));
            };
        bridge = std::make_unique<ServiceBridge>(platform, neighbours);
        link = std::make_unique<ServiceBridgeAgentLink>(*bridge);
        agent = testing::startLoopbackAgent(*bridge, *link, links, tracker, broker.port(), kDisplayV2SessionToken);
        ASSERT_FALSE(waitForEvents(received("host.capabilities"), 1).empty());
        // The service main loop's native display tick, its start-up display status refresh (until
        // the display is ready, as the service's start-up timeline would say) and its display v2
        // restore task.
        mainLoop = std::thread([this] {
            while (!stopMainLoop) {
                native.maintenanceTick();
                try {
                    if (startingUp) {
                        const std::uint32_t session = activeUserSessionId();
                        bridge->scheduleDisplayStatusRefresh(session, isSessionUnlocked(session));
                    }
                    bridge->scheduleDisplayV2Restore();
                } catch (...) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // The refresh's probe worker activates the native display and, finding it shown in the
        // console session, has it marked stable.
        ASSERT_TRUE(eventually([&] {
            const Json state = parseControlJson(native.stateJson());
            return jsonMember(&state, "activationVerified") == Json(true) && !bridge->displayRefreshRunning();
        }, std::chrono::seconds(30))) << "the probe marks it only for a privileged worker, which on Linux is one run as root; "
                                      << native.stateJson() << " " << ::testing::PrintToString(world());
        startingUp = false;
        before = world();
    }

    void TearDown() override {
        if (agent) agent->stop();
        agent.reset();
        stopMainLoop = true;
        if (mainLoop.joinable()) mainLoop.join();
        link.reset();
        bridge.reset();
        native.stop();
        for (std::uint32_t pid : launched())
            EXPECT_TRUE(eventually([pid] { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; },
                                std::chrono::seconds(10)))
                << "no worker is left";
    }

    std::vector<Json> waitForEvents(const std::function<bool(const Json&)>& match, std::size_t count) {
        return broker.waitForEvents(log, match, count);
    }
    static std::function<bool(const Json&)> received(const std::string& type, const std::string& containing = "") {
        return [type, containing](const Json& e) {
            return displayV2SessionMember(e, "event") == "received" && displayV2SessionMember(e, "type") == type &&
                   displayV2SessionMember(e, "text").find(containing) != std::string::npos;
        };
    }

    // A display v2 session on monitor "0" whose stream the client hears; `epoch` is the start's
    // epoch member (empty: none, which counts 0).
    void startSession(const std::string& id, bool scaleProtocol, const std::string& epoch = ",\"epoch\":1") {
        const std::size_t earlier = launched().size();
        broker.send("{\"type\":\"session.start\",\"sessionId\":\"" + id +
                    "\",\"mode\":\"stream\",\"monitor\":\"0\",\"width\":1280,\"height\":720,"
                    "\"resizeProtocol\":\"epoch-v1\"" + epoch +
                    (scaleProtocol ? ",\"displayScaleProtocol\":\"display-scale-v1\"" : "") + "}");
        ASSERT_TRUE(eventually([&] { return launched().size() > earlier; }, std::chrono::seconds(30))) << "the worker was launched";
        const auto fromStream = [id](const Json& e) {
            return displayV2SessionMember(e, "event") == "received" && displayV2SessionMember(e, "type").starts_with("stream.") &&
                   displayV2SessionMember(e, "text").find(id) != std::string::npos;
        };
        ASSERT_FALSE(waitForEvents(fromStream, 1).empty()) << "the worker's stream answered";
        EXPECT_TRUE(ownedMonitorShows(1920, 1080)) << ::testing::PrintToString(world());
        EXPECT_TRUE(displayV2StateExists());
    }

    std::string eventsText() {
        std::string text;
        for (const testing::RecordedEvent& e : events.all()) {
            text += "{";
            for (const auto& [key, value] : e) text += key + "=" + std::to_string(value) + " ";
            text += "} ";
        }
        return text;
    }

    void stopSession(const std::string& id) {
        const std::string stopId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3" + std::to_string(++stops);
        broker.send("{\"type\":\"session.stop\",\"sessionId\":\"" + id +
                    "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + stopId +
                    "\",\"reason\":\"user_requested\"}");
        ASSERT_FALSE(waitForEvents(received("host.session.stopped", id), 1).empty());
        ASSERT_TRUE(eventually([&] { return !bridge->sessionActive(); }, std::chrono::seconds(30)));
    }

    // The session's own worker puts the paths and scales back at the stop.
    void stopLeavesTheMachineAsFound(const std::string& id) {
        stopSession(id);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(eventually([&] { return world() == before && !displayV2StateExists(); }, std::chrono::seconds(30)))
            << ::testing::PrintToString(world()) << " against " << ::testing::PrintToString(before);
        EXPECT_TRUE(events.find(214).empty()) << "nothing was left for the restore task";
    }

    // The client resizes owned monitor "0"; the resize is answered and the world shows it.
    void resize(const std::string& id, std::uint32_t width, std::uint32_t height, int epoch) {
        const std::string resizeId = "1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5" + std::to_string(epoch);
        broker.send("{\"type\":\"stream.resize\",\"sessionId\":\"" + id + "\",\"requestId\":\"r-" +
                    std::to_string(epoch) + "\",\"resizeId\":\"" + resizeId + "\",\"monitor\":\"0\",\"width\":" +
                    std::to_string(width) + ",\"height\":" + std::to_string(height) +
                    ",\"fps\":30,\"epoch\":" + std::to_string(epoch) + "}");
        const auto answered = [resizeId](const Json& e) {
            return displayV2SessionMember(e, "event") == "received" &&
                   (displayV2SessionMember(e, "type") == "stream.info" || displayV2SessionMember(e, "type") == "stream.resize.failed") &&
                   displayV2SessionMember(e, "text").find(resizeId) != std::string::npos;
        };
        const std::vector<Json> answer = waitForEvents(answered, 1);
        ASSERT_EQ(answer.size(), 1u) << "the resize was answered";
        EXPECT_EQ(displayV2SessionMember(answer[0], "type"), "stream.info") << displayV2SessionMember(answer[0], "text");
        EXPECT_TRUE(eventually([&] { return ownedMonitorShows(width, height); }, std::chrono::seconds(30))) << ::testing::PrintToString(world());
    }

    void resizeAndStop(const std::string& id, const std::string& epoch);

    void scale(const std::string& id, int percent) {
        broker.send("{\"type\":\"display.scale\",\"sessionId\":\"" + id + "\",\"scale\":" + std::to_string(percent) + "}");
        const std::vector<Json> applied = waitForEvents(
            received("display.scale.applied", "\"scale\":" + std::to_string(percent)), 1);
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(displayV2SessionMember(applied[0], "text"), "{\"type\":\"display.scale.applied\",\"sessionId\":\"" + id +
                                                   "\",\"protocol\":\"display-scale-v1\",\"ok\":true,\"scale\":" +
                                                   std::to_string(percent) + ",\"maximum\":175,\"code\":0}");
    }

    ScopedLinuxRoot root;
    const std::filesystem::path log = root.path() / "channel.jsonl";
    const std::filesystem::path tracksLog = root.path() / "tracks.jsonl";
    const std::filesystem::path trackCommands = root.path() / "track-commands.jsonl";
    const std::filesystem::path trackPackets = root.path() / "packets";
    testing::LoopbackBroker broker{"test_broker.py",
                                   {"--plain", "--health", "http-profile", "--channel-log", log.string(), "--channel-stdin",
                                    "--tracks-log", tracksLog.string(), "--tracks-dir", trackPackets.string(),
                                    "--tracks-commands", trackCommands.string(),
                                    "--lifetime", "300"}};
    testing::EventRecorder events;
    NativeDisplayService native;
    std::vector<std::uint32_t> launched() {
        std::lock_guard lock(pidMutex);
        return workerPids;
    }
    std::mutex pidMutex;
    std::vector<std::uint32_t> workerPids;  // written by the session and restore threads
    std::unique_ptr<ServiceBridge> bridge;
    std::unique_ptr<ServiceBridgeAgentLink> link;
    BrokerStatusTracker tracker;
    AgentBrokerLinks links;
    std::unique_ptr<Agent> agent;
    std::atomic<bool> stopMainLoop{false};
    std::atomic<bool> startingUp{true};
    std::thread mainLoop;
    World before;
    int stops = 0;
    std::int64_t stopReportWaitMs = 0;  // the bridge's own when 0
    int monitors = 1;                   // owned monitors the service publishes
    // Stands between the host display operations and their workers when set before SetUp.
    std::function<DisplayWorkerLauncher(const DisplayWorkerLauncher&)> watchDisplayWorkers;
};

// A stop that waits for no report from the worker.
class DisplayV2SessionCutOffE2e : public DisplayV2SessionE2e {
protected:
    void SetUp() override {
        stopReportWaitMs = 1;
        DisplayV2SessionE2e::SetUp();
    }
};

// The owned monitors the machine shows, by target id.
std::vector<std::uint32_t> ownedTargetsShown() {
    std::vector<std::uint32_t> ids;
    const SimulatedDisplays displays = readSimulatedDisplays();
    const SimulatedCcd ccd = simulatedCcd(displays);
    for (const DisplayConfigPath& p : ccd.paths)
        if (pathActive(p) && p.targetInfo.adapterId.LowPart == kVirtualAdapterLow) ids.push_back(p.targetInfo.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The desktop as the native display's activation leaves it: owned monitor "0" beside the console's
// monitor.
void showOwnedMonitorBesideTheConsole(const ScopedLinuxRoot& root) {
    const std::filesystem::path scratch = root.path() / "extended";
    const ProgramRun laid = runProgram("/usr/bin/python3", {std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py",
                                                            scratch.string(), "--programs", ZORVANE_BIN_DIR,
                                                            "--extended-display"});
    ASSERT_EQ(laid.exitCode, 0) << laid.err;
    std::filesystem::copy_file(scratch / "machine/displays.json", root.path() / "machine/displays.json",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(ownedTargetsShown(), std::vector<std::uint32_t>{0});
}

// The broker's "host.display.configure" and the one "host.display.result" it gets, without its
// capabilities (the test broker logs the first 2000 bytes of a message).
Json configureDisplays(testing::LoopbackBroker& broker, const std::filesystem::path& log, const std::string& operationId,
                       int count) {
    const std::string correlation =
        "\"operationId\":\"" + operationId + "\",\"nonce\":\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9\"";
    broker.send("{\"type\":\"host.display.configure\"," + correlation + ",\"count\":" + std::to_string(count) + "}");
    const std::vector<Json> results = broker.waitForEvents(
        log,
        [operationId](const Json& e) {
            return displayV2SessionMember(e, "event") == "received" && displayV2SessionMember(e, "type") == "host.display.result" &&
                   displayV2SessionMember(e, "text").find(operationId) != std::string::npos;
        },
        1);
    if (results.empty()) return Json();
    const std::string text = displayV2SessionMember(results[0], "text");
    const std::size_t capabilities = text.find(",\"capabilities\":{");
    return capabilities == std::string::npos ? Json() : parseControlJson(text.substr(0, capabilities) + "}");
}

// "host.display.configure" on the native provider: the worker asks the service for the owned
// monitors (display v2's count request, or the native count change with the display manager
// "v1") and lays the desktop out around them; the result echoes the request, and a display v2
// operation leaves its record in the event log.
TEST_F(DisplayV2SessionE2e, HostDisplayControlChangesTheOwnedMonitorsOnBothDisplayManagers) {
    ASSERT_NO_FATAL_FAILURE(showOwnedMonitorBesideTheConsole(root));
    // The native count change records the logon it runs in.
    root.writeFile("machine/sessions.json", R"({"sessions":[{"id":0,"state":"disconnected","userName":""},)"
                                            R"({"id":1,"state":"active","userName":"alice","console":true,)"
                                            R"("logonId":77,"logonTime":1340000000000000}]})");
    struct Step {
        bool displayV2;
        int count;
        std::vector<std::uint32_t> shown;
    };
    const Step steps[] = {{true, 2, {0, 1}}, {true, 1, {0}}, {false, 2, {0, 1}}, {false, 1, {0}}};
    int n = 0;
    std::size_t v2Records = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.displayV2 ? "display v2, " : "native, ") + std::to_string(step.count));
        {
            std::lock_guard lock(native.mutex());
            native.setDisplayV2Locked(step.displayV2);
        }
        const std::string operationId = "0f8fad5b-d9cb-469f-a165-70867728950" + std::to_string(n++);
        const Json result = configureDisplays(broker, log, operationId, step.count);
        ASSERT_TRUE(result.isObject()) << "no host.display.result";
        EXPECT_EQ(jsonMember(&result, "ok"), Json(true)) << serializeJson(&result) << "; events " << eventsText();
        EXPECT_EQ(jsonString(&jsonMember(&result, "operationId")), operationId);
        EXPECT_EQ(jsonMember(&result, "count"), Json(static_cast<double>(step.count)));
        EXPECT_EQ(ownedTargetsShown(), step.shown) << ::testing::PrintToString(world());
        EXPECT_TRUE(eventually([&] { return !bridge->displayOperationActive(); }, std::chrono::seconds(30)));
        const std::vector<testing::RecordedEvent> records = events.find(212);
        if (step.displayV2) ++v2Records;
        ASSERT_EQ(records.size(), v2Records);
        if (step.displayV2) {
            EXPECT_EQ(testing::valueOf(records.back(), "ok"), 1);
            EXPECT_EQ(testing::valueOf(records.back(), "monitors"), 1) << "the console's monitor is the foreign display";
        }
    }
}

// A session's scale and first resize, then its stop; `epoch` is its start's epoch member.
void DisplayV2SessionE2e::resizeAndStop(const std::string& id, const std::string& epoch) {
    ASSERT_EQ(before.paths.size(), 2u) << "the console's monitor and owned monitor \"0\" beside it: "
                                       << ::testing::PrintToString(before);
    startSession(id, true, epoch);
    if (HasFatalFailure()) return;

    scale(id, 150);
    EXPECT_NE(world().scales, before.scales) << "the owned monitor's scale changed";

    resize(id, 1600, 900, 2);
    if (HasFatalFailure()) return;

    stopLeavesTheMachineAsFound(id);
}

TEST_F(DisplayV2SessionE2e, AStoppedSessionLeavesTheMachineAsItFoundIt) {
    resizeAndStop("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", ",\"epoch\":1");
}

// A start without "epoch" streams at epoch 0: its first resize (epoch 2) is taken like any other.
TEST_F(DisplayV2SessionE2e, ASessionStartedWithoutEpochTakesItsFirstResize) {
    resizeAndStop("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4c", "");
}

TEST_F(DisplayV2SessionE2e, AKilledWorkerIsCleanedUpByTheRestoreTask) {
    const std::string id = "7f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    startSession(id, true);
    if (HasFatalFailure()) return;
    scale(id, 150);
    ASSERT_EQ(::kill(static_cast<pid_t>(launched().back()), SIGKILL), 0);

    ASSERT_TRUE(eventually([&] { return !bridge->sessionActive(); }, std::chrono::seconds(30))) << "the session ended with its worker";
    ASSERT_TRUE(events.waitFor(214, 60000)) << "the restore task ran";
    EXPECT_TRUE(eventually([&] { return world().paths == before.paths && !displayV2StateExists(); }, std::chrono::seconds(30)))
        << ::testing::PrintToString(world()) << " against " << ::testing::PrintToString(before);
    // The world is put back before the attempt's event is written, and a failed attempt is tried
    // again after 5 s: the restore that counts is the first that succeeded, once it is logged.
    std::optional<testing::RecordedEvent> restored;
    ASSERT_TRUE(eventually([&] {
        for (const testing::RecordedEvent& e : events.find(214))
            if (testing::valueOf(e, "ok") == 1) return restored = e, true;
        return false;
    }, std::chrono::seconds(30))) << "the restore task restored; " << eventsText();
    EXPECT_EQ(testing::valueOf(*restored, "expected"), static_cast<std::int64_t>(before.paths.size())) << eventsText();
    // The restore holds display maintenance until its worker is reaped; a session meanwhile is
    // refused ("host_maintenance").
    ASSERT_TRUE(eventually([&] { return !bridge->maintenanceRunning(); }, std::chrono::seconds(30))) << "the restore task finished";

    // The scale the killed worker changed is put back by the next session's worker.
    const std::string next = "8f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    startSession(next, false);
    if (HasFatalFailure()) return;
    stopSession(next);
    EXPECT_TRUE(eventually([&] { return world() == before && !displayV2StateExists(); }, std::chrono::seconds(30)))
        << ::testing::PrintToString(world()) << " against " << ::testing::PrintToString(before)
        << (displayV2StateExists() ? ", display-v2.state left" : "") << ", restores " << events.find(214).size()
        << ", events " << eventsText();

}

// A worker that hangs when its session stops is ended by the bridge without putting the machine
// back; the restore task does, although the session's stop was the bridge's last word.
TEST_F(DisplayV2SessionCutOffE2e, AWorkerThatHangsAtTheStopIsCleanedUpByTheRestoreTask) {
    const std::string id = "9f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    startSession(id, false);
    if (HasFatalFailure()) return;
    const pid_t worker = static_cast<pid_t>(launched().back());
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    stopSession(id);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return ::kill(worker, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(30))) << "the bridge ended the worker";
    // An attempt that fails is tried again after 5 s.
    const auto restored = [&] {
        for (const testing::RecordedEvent& e : events.find(214))
            if (testing::valueOf(e, "ok") == 1) return true;
        return false;
    };
    EXPECT_TRUE(eventually(restored, std::chrono::seconds(60))) << "the restore task restored; " << eventsText();
    EXPECT_EQ(world().paths, before.paths);
    EXPECT_FALSE(displayV2StateExists());
}

// Both owned monitors published: a two-track session streams over the session's track relay.
class DisplayV2TracksE2e : public DisplayV2SessionE2e {
protected:
    void SetUp() override {
        monitors = 2;
        std::filesystem::create_directories(trackPackets);
        DisplayV2SessionE2e::SetUp();
    }

    // Both tracks' video reached the relay under this topology epoch (the relay's peer reads
    // each packet's header).
    bool bothTracksStreamed(int topologyEpoch) {
        bool seen[2] = {false, false};
        for (const Json& p : broker.events(trackPackets / "packets.jsonl")) {
            const double track = jsonNumber(&jsonMember(&p, "track"), -1);
            if (displayV2SessionMember(p, "magic") == "ZRT1" && jsonNumber(&jsonMember(&p, "kind"), 0) == 1 &&
                jsonNumber(&jsonMember(&p, "topologyEpoch"), 0) == topologyEpoch && (track == 0 || track == 1))
                seen[static_cast<int>(track)] = true;
        }
        return seen[0] && seen[1];
    }

    // A control of the client over the track relay.
    void relaySend(const std::string& text) {
        std::ofstream(trackCommands, std::ios::app) << "{\"send\":" << jsonQuote(text) << "}\n";
    }
    std::vector<Json> fromRelay(const std::string& type, const std::string& containing, std::size_t count = 1) {
        return broker.waitForEvents(tracksLog, received(type, containing), count);
    }
};

std::string tracksJson(const std::vector<std::array<int, 4>>& layout, int epoch) {
    std::string text = "[";
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const auto& [w, h, x, y] = layout[i];
        text += std::string(i ? "," : "") + "{\"id\":\"" + std::to_string(i) + "\",\"width\":" + std::to_string(w) +
                ",\"height\":" + std::to_string(h) + ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                ",\"epoch\":" + std::to_string(epoch) + "}";
    }
    return text + "]";
}

// The owned monitors alone on the desktop, in this layout (width, height, x, y by id).
bool ownedLayoutShows(const std::vector<std::array<int, 4>>& layout) {
    std::vector<std::string> wanted;
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const auto& [w, h, x, y] = layout[i];
        wanted.push_back(std::to_string(kVirtualAdapterLow) + ":" + std::to_string(i) + " <- " + std::to_string(i) + " @" +
                         std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h));
    }
    return world().paths == wanted;
}

// The issue's road with two owned monitors beside the console's: a two-track session, the
// client's display scale on both outputs and a track resize, all answered over the track relay;
// after "session.stop" the paths and scales are those from before.
TEST_F(DisplayV2TracksE2e, ATwoTrackSessionStreamsOverItsRelayAndLeavesTheMachineAsItFoundIt) {
    ASSERT_EQ(before.paths.size(), 3u) << "the console's monitor and both owned monitors: " << ::testing::PrintToString(before);
    const std::string id = "5e1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    const std::vector<std::array<int, 4>> first = {{1920, 1080, 0, 0}, {1280, 720, 1920, 0}};
    broker.send("{\"type\":\"session.start\",\"sessionId\":\"" + id +
                "\",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"tunnelUrl\":\"" +
                "ws" + broker.origin().substr(4) + "/api/v1/hosts/sessions/" + id +
                "/tracks\",\"monitor\":\"all\",\"topologyEpoch\":1,\"fps\":30,\"bitrate\":4000000,\"audio\":false,"
                "\"maxWidth\":3840,\"maxHeight\":2160,\"tracks\":" + tracksJson(first, 1) +
                ",\"displayScaleProtocol\":\"display-scale-v1\",\"displayScaleOutputsProtocol\":\"display-scale-outputs-v1\"}");
    const std::vector<Json> info = fromRelay("stream.tracks.info", id);
    ASSERT_EQ(info.size(), 1u) << "the tracks were described on the relay; " << eventsText();
    EXPECT_TRUE(ownedLayoutShows(first)) << ::testing::PrintToString(world());
    EXPECT_TRUE(eventually([&] { return bothTracksStreamed(1); }, std::chrono::seconds(30)));
    EXPECT_TRUE(displayV2StateExists());

    broker.send("{\"type\":\"display.scale\",\"sessionId\":\"" + id + "\",\"scale\":150}");
    const std::vector<Json> applied = fromRelay("display.scale.applied", "\"scale\":150");
    ASSERT_EQ(applied.size(), 1u);
    const std::string output = ",\"ok\":true,\"scale\":150,\"maximum\":175,\"code\":0}";
    EXPECT_EQ(displayV2SessionMember(applied[0], "text"), "{\"type\":\"display.scale.applied\",\"sessionId\":\"" + id +
                                              "\",\"protocol\":\"display-scale-v1\",\"ok\":true,\"scale\":150,\"maximum\":175,"
                                              "\"code\":0,\"outputs\":[{\"id\":\"0\"" + output + ",{\"id\":\"1\"" + output + "]}");

    const std::string resizeId = "2c3d4e5f-6071-4c82-9d93-a4b5c6d7e8f9";
    const std::vector<std::array<int, 4>> second = {{1280, 720, 0, 0}, {1920, 1080, 1280, 0}};
    relaySend("{\"type\":\"stream.tracks.resize\",\"sessionId\":\"" + id + "\",\"requestId\":\"r-2\",\"resizeId\":\"" +
              resizeId + "\",\"topologyEpoch\":2,\"fps\":30,\"tracks\":" + tracksJson(second, 2) + "}");
    const auto answered = [resizeId](const Json& e) {
        return displayV2SessionMember(e, "event") == "received" &&
               (displayV2SessionMember(e, "type") == "stream.tracks.info" || displayV2SessionMember(e, "type") == "stream.tracks.resize.failed") &&
               displayV2SessionMember(e, "text").find(resizeId) != std::string::npos;
    };
    const std::vector<Json> answer = broker.waitForEvents(tracksLog, answered, 1);
    ASSERT_EQ(answer.size(), 1u) << "the resize was answered";
    EXPECT_EQ(displayV2SessionMember(answer[0], "type"), "stream.tracks.info") << displayV2SessionMember(answer[0], "text");
    EXPECT_TRUE(eventually([&] { return ownedLayoutShows(second); }, std::chrono::seconds(30))) << ::testing::PrintToString(world());
    EXPECT_TRUE(eventually([&] { return bothTracksStreamed(2); }, std::chrono::seconds(30)));

    stopLeavesTheMachineAsFound(id);
}

// Controls of the client that the track relay cannot take are dropped alone, first on the relay's
// new connection (a reconnecting client re-sends its last ones) and mid-session: half a surrogate
// pair in an input, which the worker's text check refuses, and valid controls naming another,
// ended session. The session streams on over the same connection and the worker answers it.
TEST_F(DisplayV2TracksE2e, ControlsTheRelayCannotTakeAreDroppedAloneAndTheSessionStreamsOn) {
    const std::string id = "7e1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    const std::string ended = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";
    const std::string half = "{\"type\":\"input\",\"sessionId\":\"" + id + "\",\"event\":\"text\",\"text\":\"\\ud83d\"}";
    auto ofEnded = [&](const std::string& type, const std::string& more = "") {
        return "{\"type\":\"" + type + "\",\"sessionId\":\"" + ended + "\"" + more + "}";
    };
    // Waiting in the client's command file, they are what the relay reads first.
    relaySend(ofEnded("ping", ",\"id\":\"stale\""));
    relaySend(half);
    relaySend(ofEnded("stream.keyframe"));
    const std::vector<std::array<int, 4>> layout = {{1920, 1080, 0, 0}, {1280, 720, 1920, 0}};
    broker.send("{\"type\":\"session.start\",\"sessionId\":\"" + id +
                "\",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"tunnelUrl\":\"" +
                "ws" + broker.origin().substr(4) + "/api/v1/hosts/sessions/" + id +
                "/tracks\",\"monitor\":\"all\",\"topologyEpoch\":1,\"fps\":30,\"bitrate\":4000000,\"audio\":false,"
                "\"maxWidth\":3840,\"maxHeight\":2160,\"tracks\":" + tracksJson(layout, 1) +
                ",\"displayScaleProtocol\":\"display-scale-v1\",\"displayScaleOutputsProtocol\":\"display-scale-outputs-v1\"}");
    ASSERT_EQ(fromRelay("stream.tracks.info", id).size(), 1u) << "the tracks were described on the relay; " << eventsText();
    EXPECT_TRUE(eventually([&] { return bothTracksStreamed(1); }, std::chrono::seconds(30)));

    for (const std::string& text : {ofEnded("input", ",\"event\":\"move\",\"x\":0.5,\"y\":0.5"), half,
                                    ofEnded("stream.tracks.ready", ",\"topologyEpoch\":1"), ofEnded("input.reset"),
                                    ofEnded("cursor.compose", ",\"on\":true")})
        relaySend(text);
    // All eight went out on the relay; the session still answers what the client asks next.
    const auto sent = [](const Json& e) { return displayV2SessionMember(e, "event") == "sent"; };
    EXPECT_EQ(broker.waitForEvents(tracksLog, sent, 8).size(), 8u);
    broker.send("{\"type\":\"display.scale\",\"sessionId\":\"" + id + "\",\"scale\":150}");
    EXPECT_EQ(fromRelay("display.scale.applied", "\"scale\":150").size(), 1u) << eventsText();
    const std::size_t packets = broker.events(trackPackets / "packets.jsonl").size();
    EXPECT_TRUE(eventually([&] { return broker.events(trackPackets / "packets.jsonl").size() > packets; },
                           std::chrono::seconds(30)))
        << "the session streams on";

    const auto handshake = [](const Json& e) { return displayV2SessionMember(e, "event") == "handshake"; };
    EXPECT_EQ(broker.waitForEvents(tracksLog, handshake, 1).size(), 1u) << "one relay connection all along";
    stopLeavesTheMachineAsFound(id);
    const std::vector<Json> channel = broker.events(log);
    EXPECT_EQ(std::count_if(channel.begin(), channel.end(), received("stream.unavailable")), 0) << "the session never failed";
}

// A single-monitor session shows owned monitor "0" alone, and the worker's display status wants
// every published monitor shown: with two published the start cannot settle. It is refused and
// the machine is left as it was.
TEST_F(DisplayV2TracksE2e, ASingleMonitorSessionBesideTwoPublishedMonitorsIsRefusedAndPutBack) {
    const std::string id = "4e1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    broker.send("{\"type\":\"session.start\",\"sessionId\":\"" + id +
                "\",\"mode\":\"stream\",\"monitor\":\"0\",\"width\":1280,\"height\":720,"
                "\"resizeProtocol\":\"epoch-v1\",\"epoch\":1}");
    const std::vector<Json> refused = waitForEvents(received("stream.unavailable", id), 1);
    ASSERT_EQ(refused.size(), 1u) << eventsText();
    const std::vector<testing::RecordedEvent> started = events.find(210);
    ASSERT_EQ(started.size(), 1u) << eventsText();
    EXPECT_EQ(testing::valueOf(started[0], "stage"), 7) << "the owned monitor never showed as the status wants it";
    EXPECT_TRUE(eventually([&] { return !bridge->sessionActive() && world() == before && !displayV2StateExists(); }, std::chrono::seconds(30)))
        << ::testing::PrintToString(world()) << " against " << ::testing::PrintToString(before);
}

// One display v2 count request of a host display operation's worker and the service's answer.
struct CountExchange {
    int requested = 0;
    bool ok = false;
    friend bool operator==(const CountExchange&, const CountExchange&) = default;
};
void PrintTo(const CountExchange& e, std::ostream* os) { *os << e.requested << (e.ok ? " ok" : " refused"); }

// The display operations' worker links, watched: each records the worker's display v2 count
// requests and the service's answers, and runs the test's step once, when the first count request
// after "worker.display.apply" has arrived and before the service answers it.
class DisplayCountGateE2e : public DisplayV2SessionE2e {
protected:
    using Step = std::function<void(const std::atomic<bool>& cancelled)>;

    class WatchedLink : public DisplayWorkerLink {
    public:
        WatchedLink(std::unique_ptr<DisplayWorkerLink> inner, const std::atomic<bool>& cancelled,
                    DisplayCountGateE2e& test)
            : inner_(std::move(inner)), cancelled_(cancelled), test_(test) {}
        bool send(const std::string& text) override {
            const std::string type = typeOf(text);
            if (type == "worker.display.apply") applied_ = true;
            if (type == "worker.v2.display.count.result") {
                std::lock_guard lock(test_.countMutex);
                if (!test_.counts.empty()) test_.counts.back().ok = text.find("\"ok\":true,") != std::string::npos;
            }
            return inner_->send(text);
        }
        std::optional<std::string> receive(std::int64_t timeoutMs) override {
            std::optional<std::string> frame = inner_->receive(timeoutMs);
            if (!frame || typeOf(*frame) != "worker.v2.display.count") return frame;
            Step step;
            {
                std::lock_guard lock(test_.countMutex);
                const Json request = parseControlJson(*frame);
                test_.counts.push_back({static_cast<int>(std::get<double>(jsonMember(&request, "count"))), false});
                if (applied_ && !stepped_) step = test_.beforeCount;
            }
            stepped_ = stepped_ || applied_;
            if (step) step(cancelled_);
            return frame;
        }
        bool end() override { return inner_->end(); }

    private:
        static std::string typeOf(const std::string& text) {
            try {
                const Json message = parseControlJson(text);
                return jsonString(&jsonMember(&message, "type"));
            } catch (const std::exception&) {
                return "";
            }
        }
        std::unique_ptr<DisplayWorkerLink> inner_;
        const std::atomic<bool>& cancelled_;
        DisplayCountGateE2e& test_;
        bool applied_ = false;
        bool stepped_ = false;
    };

    void SetUp() override {
        watchDisplayWorkers = [this](const DisplayWorkerLauncher& launch) -> DisplayWorkerLauncher {
            return [this, launch](std::uint32_t session, const std::atomic<bool>& cancelled) {
                return std::make_unique<WatchedLink>(launch(session, cancelled), cancelled, *this);
            };
        };
        DisplayV2SessionE2e::SetUp();
    }

    std::mutex countMutex;
    std::vector<CountExchange> counts;
    Step beforeCount;
};

void setConsoleLocked(bool locked) {
    std::vector<SimulatedSession> sessions = readSimulatedSessions();
    for (SimulatedSession& s : sessions)
        if (s.console) s.locked = locked;
    writeSimulatedSessions(sessions);
}

// A display v2 operation's worker asks the service for the number of owned monitors: the
// operation's own count is applied only while the operation is still wanted and its session
// holds the unlocked console; the way back to the count the worker had is always let through.
TEST_F(DisplayCountGateE2e, TheServiceAppliesTheOperationsCountOnlyWhileItIsWantedOnTheUnlockedConsole) {
    ASSERT_NO_FATAL_FAILURE(showOwnedMonitorBesideTheConsole(root));

    const auto cancel = [this](const std::string& operationId) -> Step {
        return [this, operationId](const std::atomic<bool>& cancelled) {
            broker.send("{\"type\":\"host.display.cancel\",\"operationId\":\"" + operationId +
                        "\",\"nonce\":\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9\"}");
            EXPECT_TRUE(eventually([&] { return cancelled.load(); }, std::chrono::seconds(30))) << "the cancel reached the operation";
        };
    };
    const Step lock = [](const std::atomic<bool>&) { setConsoleLocked(true); };
    struct Case {
        const char* name;
        int count;
        bool cancelled;
        bool locked;
        std::vector<CountExchange> exchanged;
        const char* reason;  // "" for success
        std::vector<std::uint32_t> shown;
    };
    const Case cases[] = {
        {"two monitors", 2, false, false, {{2, true}}, "", {0, 1}},
        // The worker's way back to two passes although the console is locked now.
        {"one, the console locked after the apply", 1, false, true, {{1, false}, {2, true}}, "no_interactive_session",
         {0, 1}},
        // The cancel also ends the service's link: the refusal is the worker's last answer.
        {"one, cancelled after the apply", 1, true, false, {{1, false}}, "operation_cancelled", {0, 1}},
        {"one", 1, false, false, {{1, true}}, "", {0}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string operationId = "3f8fad5b-d9cb-469f-a165-70867728950" + std::to_string(n++);
        {
            std::lock_guard guard(countMutex);
            counts.clear();
            beforeCount = c.cancelled ? cancel(operationId) : c.locked ? lock : Step();
        }
        const Json result = configureDisplays(broker, log, operationId, c.count);
        ASSERT_TRUE(result.isObject()) << "no host.display.result";
        EXPECT_EQ(jsonMember(&result, "ok"), Json(*c.reason == 0)) << serializeJson(&result);
        EXPECT_EQ(jsonString(&jsonMember(&result, "reason")), c.reason) << serializeJson(&result) << " " << eventsText();
        {
            std::lock_guard guard(countMutex);
            EXPECT_EQ(counts, c.exchanged);
        }
        if (c.locked) setConsoleLocked(false);
        const auto workersGone = [&] {
            for (std::uint32_t pid : launched())
                EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }, std::chrono::seconds(30)))
                    << "the operation's worker is gone";
        };
        // The operation's worker may outlive the operation while it puts its own display v2 state
        // away; what it leaves, the restore task puts back, holding the maintenance flag until a
        // moment after the state is gone. A request before both have ended is refused.
        EXPECT_TRUE(eventually([&] { return !bridge->displayOperationActive(); }, std::chrono::seconds(30)));
        workersGone();
        EXPECT_TRUE(eventually([&] { return !displayV2StateExists() && !bridge->maintenanceRunning(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(eventually([&] { return ownedTargetsShown() == c.shown; }, std::chrono::seconds(30))) << ::testing::PrintToString(world());
        EXPECT_EQ(parseNativeDisplayTargets(parseControlJson(native.stateJson())).size(), c.shown.size())
            << "the service's owned outputs";
        workersGone();
    }
}

}  // namespace
}  // namespace host

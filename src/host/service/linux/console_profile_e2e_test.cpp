// A console stream profile session on a QEMU virtual machine, end to end: this program plays the
// host service (its native display service, bridge and agent on the loopback test broker) and
// launches the installed ZorvaneHost as the session's worker. The session start reserves the
// display and records the launch; the worker takes the console onto the owned monitors through
// its transaction and reports it; the stop gives the console back exactly as it was.
//
// The bridge's activation probe runs as in the service: its worker must find the owned monitor
// ready with the console shown beside it before a session starts.
//
// The session's resizes go through the profile, and the stop gives the console back whether the
// owned monitor is back at its first size or still resized.
//
// Stand-ins: the native display is marked stable directly, and this program's own image passes
// for the installed service's (it is the test program, not ZorvaneHost).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "broker/status/broker_status.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/profile/process_identity.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_resize.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/service_bridge_link.h"
#include "host/bridge/session/session_worker.h"
#include "host/bridge/session/worker_profile_recovery.h"
#include "foundation/time/clocks.h"
#include "host/service/linux/console_restore_testing.h"
#include "host/service/linux/stream_profile_cache_testing.h"
#include "host/service/native_bridge_access.h"
#include "host/worker/worker_launch.h"
#include "host/worker/worker_launch_testing.h"
#include "transport/linux/loopback_broker_testing.h"

namespace host {
namespace {

using testing::eventually;
using testing::fileText;
using testing::LoopbackBroker;

const char kConsoleProfileToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
const char kSessionId[] = "7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b";
const char kStopRequestId[] = "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";

std::string consoleProfileMember(const Json& value, const char* key) { return jsonString(&jsonMember(&value, key)); }

class ConsoleProfileE2e : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path folder = root.path() / "ProgramFiles" / "Zorvane" / "Host";
        program = folder / "ZorvaneHost";
        // The installed program is the built one; a link keeps the image the worker runs.
        std::filesystem::create_directories(folder);
        std::filesystem::create_hard_link(std::filesystem::path(ZORVANE_BIN_DIR) / "ZorvaneHost", program);
        const ProgramRun laid =
            runProgram("/usr/bin/python3", {std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py",
                                            root.path().string(), "--programs", folder.string(), "--replace",
                                            "--qemu-console", "--extended-display"});
        ASSERT_EQ(laid.exitCode, 0) << laid.err;
        machineUuid = consoleProfileMember(parseControlJson(laid.out), "uuid");
        // The machine allows viewport trials: the session's resizes reach the worker.
        const std::filesystem::path nativeConfig = root.path() / "ProgramData/Zorvane/Host/native-display.json";
        Json config = parseControlJson(fileText(nativeConfig));
        std::get<JsonObject>(config)["viewportTrialEnabled"] = Json(true);
        root.writeFile("ProgramData/Zorvane/Host/native-display.json", serializeJson(&config));
        const NativeStreamProcessIdentity self = currentProcessIdentity();
        root.writeFile("machine/services.json",
                       "{\"services\":{\"ZorvaneHost\":{\"command\":[" + jsonQuote(program.string()) +
                           ",\"--service\"],\"startType\":2,\"state\":4,\"controlsAccepted\":5,\"win32ExitCode\":0,"
                           "\"serviceExitCode\":0,\"checkPoint\":0,\"waitHint\":0,\"processId\":" +
                           std::to_string(::getpid()) + ",\"processStart\":" + std::to_string(self.creationTime) + "}}}");

        // The service creates its data folders before the native display service runs.
        std::filesystem::create_directories(root.path() / "ProgramData/Zorvane/Host/private");
        native = std::make_unique<NativeDisplayService>();
        ASSERT_TRUE(eventually([&] {
            native->maintenanceTick();
            return native->stateJson().find("\"leaseActive\":true") != std::string::npos;
        }, std::chrono::seconds(60))) << native->failureReason();
        ASSERT_TRUE(native->markStable(native->generation()));
        ticking = std::thread([this] {
            while (!stopTicking.load()) {
                native->maintenanceTick();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });

        WorkerLaunchAccess access = platformWorkerLaunchAccess();
        access.executablePath = [this] { return toWide((silentWorker.load() ? silentScript() : program).string()); };
        testing::watchWorkerLaunches(access, [this](const std::u16string&, std::uint32_t pid) { workerPid = pid; });
        BridgePlatform platform = platformBridgePlatform();
        platform.launchWorker = userWorkerLauncher(access);
        platform.hostAction = events.log();
        platform.launchIdentity.selfImageMatches = [](const std::u16string&) { return true; };
        BridgeNeighbours neighbours;
        addResizeStreamAccess(neighbours.stream);
        bindNativeDisplayNeighbours(neighbours, *native);
        bridge = std::make_unique<ServiceBridge>(platform, std::move(neighbours));
        link = std::make_unique<ServiceBridgeAgentLink>(*bridge);
        links = serviceBrokerLinks(tracker);
        links.endpoint = [port = broker.port()](const std::u16string&, const std::u16string&) {
            return ChannelEndpoint{false, u"127.0.0.1", port};
        };
        agent = std::make_unique<Agent>([](const std::u16string&) {}, link.get(), nullptr, &links);
        linkAgentStreamSide(*agent, *bridge);
        AgentCredentials credentials;
        credentials.origin = u"http://127.0.0.1";
        credentials.hostId = "host-1";
        credentials.token = kConsoleProfileToken;
        agent->start(credentials);
        ASSERT_TRUE(eventually([&] { return !received("host.capabilities").empty(); }, std::chrono::seconds(60)));
        ASSERT_TRUE(eventually([&] { return probedReady(); }, std::chrono::seconds(60))) << "the probe found the owned monitor ready\n" << trace();
    }
    void TearDown() override {
        if (agent) agent->stop();
        agent.reset();
        link.reset();
        bridge.reset();
        stopTicking = true;
        if (ticking.joinable()) ticking.join();
        if (native) native->stop();
        EXPECT_TRUE(workerPid == 0 || (::kill(static_cast<pid_t>(workerPid.load()), 0) != 0 && errno == ESRCH))
            << "no worker is left";
    }

    std::vector<Json> received(const std::string& type) {
        std::vector<Json> found;
        for (const Json& e : broker.events(log))
            if (consoleProfileMember(e, "event") == "received" && consoleProfileMember(e, "type") == type) found.push_back(parsedText(consoleProfileMember(e, "text")));
        return found;
    }
    // The waits look at the whole log many times over: each message's text is parsed once.
    const Json& parsedText(const std::string& text) {
        auto it = parsedTexts.find(text);
        if (it == parsedTexts.end()) it = parsedTexts.emplace(text, parseControlJson(text)).first;
        return it->second;
    }
    // The probe's worker reported the display ready and the capabilities say so.
    bool probedReady() {
        for (const char* type : {"host.capabilities", "host.heartbeat"})
            for (const Json& message : received(type))
                if (jsonMember(&jsonMember(&message, "capabilities"), "virtualDisplayReady") == Json(true)) return true;
        return false;
    }
    // What the service logged and the broker received, for a failure's message.
    std::string trace() {
        std::string out;
        for (const testing::RecordedEvent& e : events.all()) {
            out += "event";
            for (const auto& [key, value] : e) out += " " + key + "=" + std::to_string(value);
            out += "\n";
        }
        for (const Json& e : broker.events(log))
            if (consoleProfileMember(e, "event") == "received") out += consoleProfileMember(e, "text") + "\n";
        return out;
    }
    std::optional<NativeStreamProfileRecord> profile() {
        const std::string text = fileText(root.path() / "ProgramData/Zorvane/Host/private/native-stream-profile.json");
        return profileCache.parse(text);
    }
    bool profileIn(NativeStreamProfilePhase phase) {
        const auto p = profile();
        return p && p->phase == phase;
    }
    // `more` are further members.
    std::string sessionStart(const std::string& more = "") const {
        return std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kSessionId +
               "\",\"mode\":\"stream\",\"width\":1280,\"height\":720,\"monitor\":\"0\",\"resizeProtocol\":"
               "\"epoch-v1\",\"consoleProfile\":{\"protocol\":"
               "\"console-profile-v1\",\"sessionId\":\"" + kSessionId + "\",\"model\":\"std\",\"machineUuid\":\"" +
               machineUuid + "\"}" + more + "}";
    }
    // One "stream.resize" of monitor "0"; true once the client is told the stream goes on at the
    // new size, false when it is told the resize failed.
    bool resizeStream(int epoch, std::uint32_t width, std::uint32_t height) {
        const std::string resizeId = epoch == 1 ? "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f" : "4d5e6f7a-8b9c-4d0e-8f1a-2b3c4d5e6f7a";
        broker.send(std::string("{\"type\":\"stream.resize\",\"sessionId\":\"") + kSessionId +
                    "\",\"requestId\":\"resize-" + std::to_string(epoch) + "\",\"resizeId\":\"" + resizeId +
                    "\",\"epoch\":" + std::to_string(epoch) + ",\"monitor\":\"0\",\"width\":" + std::to_string(width) +
                    ",\"height\":" + std::to_string(height) + ",\"fps\":30}");
        std::optional<bool> answer;
        eventually([&] {
            for (const char* type : {"stream.info", "stream.resize.failed"})
                for (const Json& m : received(type))
                    if (consoleProfileMember(m, "resizeId") == resizeId) answer = std::string(type) == "stream.info";
            return answer.has_value();
        }, std::chrono::seconds(60));
        return answer.value_or(false);
    }
    void stopSession() {
        broker.send(std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kSessionId +
                    "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopRequestId +
                    "\",\"reason\":\"user_requested\"}");
    }
    std::filesystem::path displays() const { return root.path() / "machine/displays.json"; }
    // A worker that serves the start gate, then never connects.
    std::filesystem::path silentScript() const {
        const auto script = root.path() / "silent-worker";
        if (!std::filesystem::exists(script)) {
            std::ofstream out(script);
            out << "#!/usr/bin/python3\n"
                   "import os, socket, struct, sys, time\n"
                   "s = socket.socket(fileno=int(os.environ['ZORVANE_WORKER_GATE']))\n"
                   "while True:\n"
                   "    msg, fds, flags, addr = socket.recv_fds(s, 1, 1)\n"
                   "    if not msg: sys.exit(1)\n"
                   "    if msg == b'R': break\n"
                   "    s.sendall(struct.pack('<Q', fds[0] if fds else 2**64 - 1))\n"
                   "time.sleep(120)\n";
            out.close();
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        }
        return script;
    }
    // The session up to the worker's confirmed profile.
    void startProfileSession() {
        broker.send(sessionStart());
        ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::active); }, std::chrono::seconds(60))) << trace();
        ASSERT_TRUE(eventually([&] { return !events.find(200, 8).empty(); }, std::chrono::seconds(60))) << "the worker's word was confirmed";
    }

    ScopedLinuxRoot root;
    std::map<std::string, Json> parsedTexts;
    host::testing::StreamProfileCache profileCache;
    std::filesystem::path program;
    std::string machineUuid;
    const std::filesystem::path log = root.path() / "channel.jsonl";
    LoopbackBroker broker{"test_broker_channel.py", {"--stdin", "--log", log.string(), "--lifetime", "180"}};
    testing::EventRecorder events;
    std::atomic<std::uint32_t> workerPid{0};
    std::atomic<bool> silentWorker{false};
    std::unique_ptr<NativeDisplayService> native;
    std::atomic<bool> stopTicking{false};
    std::thread ticking;
    std::unique_ptr<ServiceBridge> bridge;
    std::unique_ptr<ServiceBridgeAgentLink> link;
    BrokerStatusTracker tracker;
    AgentBrokerLinks links;
    std::unique_ptr<Agent> agent;
};

TEST_F(ConsoleProfileE2e, TheConsoleIsTakenForTheSessionAndGivenBackExactly) {
    // The world in the host's own writing, so that what the restore writes compares byte for byte.
    writeSimulatedDisplays(readSimulatedDisplays());
    const std::string before = fileText(displays());
    broker.send(sessionStart());
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::active); }, std::chrono::seconds(60))) << trace();
    ASSERT_TRUE(eventually([&] { return !events.find(200, 8).empty(); }, std::chrono::seconds(60))) << "the worker's word was confirmed";
    EXPECT_EQ(testing::valueOf(events.find(200, 8)[0], "ok"), 1);
    EXPECT_NE(fileText(displays()), before) << "the console is off, the owned monitors on";
    const NativeStreamLaunchReceipt launch =
        parseNativeStreamLaunch(fileText(root.path() / "ProgramData/Zorvane/Host/private/native-stream-launch.json"));
    EXPECT_EQ(launch.stream, kSessionId);
    EXPECT_EQ(launch.worker.processId, workerPid.load());
    EXPECT_EQ(profile()->launchSha256,
              sha256Hex(fileText(root.path() / "ProgramData/Zorvane/Host/private/native-stream-launch.json")));

    // A resize goes through the profile: the service's receipt is on disk and the profile took
    // the lease it names. Resized back, the owned monitor has its first size for the restore.
    const NativeDisplayLease entry = profile()->current;
    const std::filesystem::path receiptFile = root.path() / "ProgramData/Zorvane/Host/private/native-stream-viewport-commit.json";
    std::uint32_t generation = entry.generation;
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1600, 900}, {entry.targets.at(0).width, entry.targets.at(0).height}};
    int epoch = 0;
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        ASSERT_TRUE(resizeStream(++epoch, width, height)) << trace();
        const NativeStreamViewportCommit receipt = parseNativeStreamViewportCommit(fileText(receiptFile));
        EXPECT_EQ(receipt.request.width, width);
        const auto now = profile();
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->phase, NativeStreamProfilePhase::active);
        EXPECT_FALSE(now->resize.has_value()) << "the resize was settled";
        EXPECT_TRUE(sameDisplayLease(now->current, receipt.after));
        EXPECT_GT(now->current.generation, generation);
        EXPECT_EQ(now->current.targets.at(0).width, width);
        generation = now->current.generation;
    }

    stopSession();
    ASSERT_TRUE(eventually([&] { return !received("host.session.stopped").empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(jsonMember(&received("host.session.stopped")[0], "profileRequired"), Json(true));
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::restored); }, std::chrono::seconds(60)));
    EXPECT_EQ(fileText(displays()), before) << "the console's topology is back byte for byte";
    ASSERT_TRUE(eventually([&] { return bridge->stopFence().settled(); }, std::chrono::seconds(60)))
        << "the worker reported the profile restored (stop report seen: " << bridge->stopFence().stopReported() << ")\n"
        << trace();
    EXPECT_TRUE(eventually([&] { return !native->reservationHeld(); }, std::chrono::seconds(60)));
}

// A stop while the owned monitor is resized: the console and every monitor the host does not own
// come back as they were before the session, and the owned monitor stays at the size the
// session gave it.
TEST_F(ConsoleProfileE2e, AStopWhileResizedGivesTheConsoleBackBesideTheResizedMonitor) {
    const SimulatedDisplays before = readSimulatedDisplays();
    startProfileSession();
    ASSERT_TRUE(resizeStream(1, 1600, 900)) << trace();
    ASSERT_EQ(profile()->current.targets.at(0).width, 1600u);
    EXPECT_NE(testing::consoleRestoreDifference(before, readSimulatedDisplays(), {{0, {1600, 900}}}), "")
        << "the console is taken while the session runs";

    stopSession();
    ASSERT_TRUE(eventually([&] { return !received("host.session.stopped").empty(); }, std::chrono::seconds(60)));
    const Json stopped = received("host.session.stopped")[0];
    EXPECT_EQ(jsonMember(&stopped, "profileRestored"), Json(true)) << serializeJson(&stopped);
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::restored); }, std::chrono::seconds(60))) << trace();
    EXPECT_EQ(testing::consoleRestoreDifference(before, readSimulatedDisplays(), {{0, {1600, 900}}}), "");
    ASSERT_TRUE(eventually([&] { return bridge->stopFence().settled(); }, std::chrono::seconds(60))) << trace();
    EXPECT_TRUE(eventually([&] { return !native->reservationHeld(); }, std::chrono::seconds(60)));
    EXPECT_EQ(testing::consoleRestoreDifference(before, readSimulatedDisplays(), {{0, {1600, 900}}}), "")
        << "the display released as the stop left it";
}

// A worker killed after it took the console: a fresh worker started by the same service takes
// the profile over and gives the console back; the display is released after it.
TEST_F(ConsoleProfileE2e, AFreshWorkerRestoresTheConsoleAfterTheWorkerWasKilled) {
    writeSimulatedDisplays(readSimulatedDisplays());
    const std::string before = fileText(displays());
    startProfileSession();
    const std::uint32_t first = workerPid.load();
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return workerPid.load() != first; }, std::chrono::seconds(60))) << "a recovery worker was started";
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::restored); }, std::chrono::seconds(60))) << trace();
    EXPECT_EQ(fileText(displays()), before);
    EXPECT_TRUE(eventually([&] { return !native->reservationHeld(); }, std::chrono::seconds(60))) << "released once the console is back";
    EXPECT_TRUE(eventually([&] { return !bridge->pendingWorkerProfileRecovery().view().binding.has_value(); }, std::chrono::seconds(60)));
}

// A recovery worker that never answers: the display stays held for the profile and the next
// attempt is due 5000 ms later; a worker that answers then gives the console back.
TEST_F(ConsoleProfileE2e, ASilentRecoveryWorkerLeavesTheLeaseHeldForTheNextAttempt) {
    writeSimulatedDisplays(readSimulatedDisplays());
    const std::string before = fileText(displays());
    startProfileSession();
    silentWorker = true;
    ASSERT_EQ(::kill(static_cast<pid_t>(workerPid.load()), SIGKILL), 0);
    PendingWorkerProfileRecovery::View view;
    ASSERT_TRUE(eventually([&] {
        view = bridge->pendingWorkerProfileRecovery().view();
        return view.attempts == 1 && !view.inProgress;
    }, std::chrono::seconds(90))) << trace();
    const std::int64_t endedMs = steadyNanoseconds() / 1000000;
    ASSERT_TRUE(view.binding.has_value()) << "kept for the next attempt";
    EXPECT_EQ(view.binding->sessionId, kSessionId);
    EXPECT_GE(view.nextAttemptMs, endedMs + 5000 - 2000);
    EXPECT_LE(view.nextAttemptMs, endedMs + 5000);
    EXPECT_TRUE(native->reservationHeld());
    EXPECT_FALSE(profileIn(NativeStreamProfilePhase::restored));
    silentWorker = false;
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::restored); }, std::chrono::seconds(90))) << trace();
    EXPECT_EQ(fileText(displays()), before);
    EXPECT_TRUE(eventually([&] { return !native->reservationHeld(); }, std::chrono::seconds(60)));
}


// The owned monitor "0" as the desktop shows it: width and height, nothing when it is not shown.
std::optional<std::pair<std::int32_t, std::int32_t>> ownedMonitorSize() {
    for (const SimulatedMonitor& m : simulatedGdiMonitors(readSimulatedDisplays()))
        if (m.hostMonitor == "0") return std::make_pair(m.width, m.height);
    return std::nullopt;
}

// A session that starts at the client's viewport: the owned monitor is laid out at it before the
// console is taken, the stream starts at it, and the stop gives the console back.
TEST_F(ConsoleProfileE2e, ASessionStartsAtTheClientsViewportWithTheConsoleTaken) {
    const std::string initialViewport =
        std::string(",\"epoch\":0,\"fps\":60,\"initialViewport\":{\"protocol\":\"epoch-v1\",\"sessionId\":\"") + kSessionId +
        "\",\"requestId\":\"initial-1\",\"resizeId\":\"5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b\",\"monitor\":\"0\","
        "\"width\":1600,\"height\":900,\"fps\":60,\"epoch\":1}";
    ASSERT_NE(ownedMonitorSize(), (std::make_pair(1600, 900)));
    broker.send(sessionStart(initialViewport));
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::active); }, std::chrono::seconds(60))) << trace();
    ASSERT_TRUE(eventually([&] { return !events.find(200, 8).empty(); }, std::chrono::seconds(60))) << "the worker's word was confirmed\n" << trace();
    EXPECT_EQ(ownedMonitorSize(), (std::make_pair(1600, 900)));
    EXPECT_EQ(profile()->current.targets.at(0).width, 1600u) << "the profile holds the lease of the viewport";
    ASSERT_TRUE(eventually([&] { return !received("stream.info").empty(); }, std::chrono::seconds(60))) << trace();
    const Json info = received("stream.info")[0];
    EXPECT_EQ(jsonMember(&info, "sourceWidth"), Json(1600.0)) << serializeJson(&info);
    EXPECT_EQ(jsonMember(&info, "sourceHeight"), Json(900.0));
    EXPECT_EQ(consoleProfileMember(info, "resizeId"), "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");
    // The stream's media reaches the client: the viewport was confirmed.
    ASSERT_TRUE(eventually([&] {
        for (const Json& e : broker.events(log))
            if (consoleProfileMember(e, "event") == "received" && jsonMember(&e, "binary").isNumber()) return true;
        return false;
    }, std::chrono::seconds(60))) << trace();

    stopSession();
    ASSERT_TRUE(eventually([&] { return !received("host.session.stopped").empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::restored); }, std::chrono::seconds(60))) << trace();
    ASSERT_TRUE(eventually([&] { return bridge->stopFence().settled(); }, std::chrono::seconds(60)))
        << "the worker reported the profile restored (stop report seen: " << bridge->stopFence().stopReported() << ")\n"
        << trace();
    EXPECT_TRUE(eventually([&] { return !native->reservationHeld(); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace host

// A two-track console stream profile session on a QEMU virtual machine, end to end: this program
// plays the host service (its native display service with two leased outputs, bridge and agent on
// the loopback test broker with the session's track relay) and launches the installed ZorvaneHost
// as the session's worker.
//
// The session start carries the console profile and its first tracks: the worker lays the two
// owned monitors out at them, the service leases the display and records the launch, and the
// worker takes the console onto the owned monitors. Both tracks stream over the relay; a track
// resize goes through the profile with the service's commit receipt; the stop gives the console
// back exactly as it was. A resize whose display change fails midway is rolled back and the
// session goes on with its tracks; a stop while resized gives the console back beside the
// resized monitors.
//
// Stand-ins, as for the single-monitor profile: the native display is marked stable directly,
// and this program's own image passes for the installed service's.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "broker/status/broker_status.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/profile/process_identity.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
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
#include "host/bridge/bridge_tracks.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/service_bridge_link.h"
#include "host/bridge/session/session_worker.h"
#include "host/service/linux/service_e2e_testing.h"
#include "host/service/linux/console_restore_testing.h"
#include "host/service/linux/stream_profile_cache_testing.h"
#include "host/service/native_bridge_access.h"
#include "host/service/service_components.h"
#include "host/worker/worker_launch.h"
#include "host/worker/worker_launch_testing.h"
#include "transport/linux/loopback_broker_testing.h"

namespace host {
namespace {

using testing::eventually;
using testing::fileText;

const char kTracksToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
const char kTracksSessionId[] = "6b2c3d4e-5f60-4a71-8b82-9c0d1e2f3a4c";
const char kTracksStopRequestId[] = "2b3c4d5e-6f70-4a8b-9c0d-1e2f3a4b5c6d";
const char kTracksResizeId[] = "3d4e5f60-7182-4c93-8da4-b5c6d7e8f901";
const char kTracksBackId[] = "4e5f6071-8293-4da4-9eb5-c6d7e8f90a12";
constexpr std::uint32_t kOwnedAdapterLow = 0x2000;

std::string consoleProfileTracksText(const Json& value, const char* key) { return jsonString(&jsonMember(&value, key)); }

// One track: width, height, x, y.
using Layout = std::vector<std::array<int, 4>>;

std::string layoutJson(const Layout& layout, int epoch) {
    std::string out = "[";
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const auto& [w, h, x, y] = layout[i];
        out += std::string(i ? "," : "") + "{\"id\":\"" + std::to_string(i) + "\",\"width\":" + std::to_string(w) +
               ",\"height\":" + std::to_string(h) + ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
               ",\"epoch\":" + std::to_string(epoch) + "}";
    }
    return out + "]";
}

// The owned monitors the world shows, by target id: width and height, and the place relative to
// monitor "0", read from the active paths of machine/displays.json.
std::vector<std::array<int, 4>> ownedShown() {
    const SimulatedCcd ccd = simulatedCcd(readSimulatedDisplays());
    const NativeCcdData data{ccd.paths, ccd.modes};
    std::vector<std::pair<std::uint32_t, std::array<int, 4>>> found;
    for (const DisplayConfigPath& p : data.paths) {
        if (!pathActive(p) || p.targetInfo.adapterId.LowPart != kOwnedAdapterLow) continue;
        const DisplayConfigSourceMode& m = ccdSourceMode(data, p);
        found.push_back({p.targetInfo.id, {static_cast<int>(m.width), static_cast<int>(m.height), m.position.x, m.position.y}});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::array<int, 4>> shown;
    for (const auto& [id, place] : found) shown.push_back(place);
    if (!shown.empty()) {
        const int x0 = shown[0][2], y0 = shown[0][3];
        for (auto& place : shown) place[2] -= x0, place[3] -= y0;
    }
    return shown;
}

class ConsoleProfileTracksE2e : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path folder = root.path() / "ProgramFiles" / "Zorvane" / "Host";
        const std::filesystem::path program = folder / "ZorvaneHost";
        std::filesystem::create_directories(folder);
        std::filesystem::create_hard_link(std::filesystem::path(ZORVANE_BIN_DIR) / "ZorvaneHost", program);
        std::filesystem::create_directories(packets);
        const ProgramRun laid =
            runProgram("/usr/bin/python3", {std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py",
                                            root.path().string(), "--programs", folder.string(), "--replace",
                                            "--qemu-console", "--extended-display"});
        ASSERT_EQ(laid.exitCode, 0) << laid.err;
        machineUuid = consoleProfileTracksText(parseControlJson(laid.out), "uuid");
        // Two leased outputs, and the trials a console profile with tracks needs (off by default).
        const std::filesystem::path nativeConfig = root.path() / "ProgramData/Zorvane/Host/native-display.json";
        Json config = parseControlJson(fileText(nativeConfig));
        JsonObject& c = std::get<JsonObject>(config);
        c["monitors"] = Json(2.0);
        c["viewportTrialEnabled"] = Json(true);
        c["streamProfileTrialEnabled"] = Json(true);
        c["streamProfileTracksTrialEnabled"] = Json(true);
        root.writeFile("ProgramData/Zorvane/Host/native-display.json", serializeJson(&config));
        const NativeStreamProcessIdentity self = currentProcessIdentity();
        root.writeFile("machine/services.json",
                       "{\"services\":{\"ZorvaneHost\":{\"command\":[" + jsonQuote(program.string()) +
                           ",\"--service\"],\"startType\":2,\"state\":4,\"controlsAccepted\":5,\"win32ExitCode\":0,"
                           "\"serviceExitCode\":0,\"checkPoint\":0,\"waitHint\":0,\"processId\":" +
                           std::to_string(::getpid()) + ",\"processStart\":" + std::to_string(self.creationTime) + "}}}");

        std::filesystem::create_directories(root.path() / "ProgramData/Zorvane/Host/private");
        native = std::make_unique<NativeDisplayService>();
        ASSERT_TRUE(eventually([&] {
            native->maintenanceTick();
            try {
                const Json state = parseControlJson(native->stateJson());
                return jsonMember(&state, "leaseActive") == Json(true) && parseNativeDisplayTargets(state).size() == 2;
            } catch (const std::exception&) {
                return false;
            }
        }, std::chrono::seconds(60))) << native->failureReason() << " " << native->stateJson();
        ASSERT_TRUE(native->markStable(native->generation()));
        ticking = std::thread([this] {
            while (!stopTicking.load()) {
                native->maintenanceTick();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });

        WorkerLaunchAccess access = platformWorkerLaunchAccess();
        access.executablePath = [program] { return toWide(program.string()); };
        testing::watchWorkerLaunches(access, [this](const std::u16string&, std::uint32_t pid) { workerPid = pid; });
        BridgePlatform platform = platformBridgePlatform();
        platform.launchWorker = userWorkerLauncher(access);
        platform.hostAction = events.log();
        platform.launchIdentity.selfImageMatches = [](const std::u16string&) { return true; };
        BridgeNeighbours neighbours;
        // The session's relay to the broker's track relay, as the service wires it.
        Credentials credentials;
        credentials.origin = credentials.httpConsentOrigin = toWide(broker.origin());
        credentials.token = kTracksToken;
        neighbours.trackRelay = makeTrackRelay(credentials);
        addTrackStreamAccess(neighbours.stream);
        neighbours.stream.trackLayoutChanges = true;
        addResizeStreamAccess(neighbours.stream);
        bindNativeDisplayNeighbours(neighbours, *native);
        bridge = std::make_unique<ServiceBridge>(platform, std::move(neighbours));
        link = std::make_unique<ServiceBridgeAgentLink>(*bridge);
        ASSERT_NE(broker.port(), 0);
        agent = testing::startLoopbackAgent(*bridge, *link, links, tracker, broker.port(), kTracksToken);
        ASSERT_TRUE(eventually([&] { return probedReady(); }, std::chrono::seconds(60)))
            << "the probe found the owned monitors ready\n" << trace();
    }
    void TearDown() override {
        if (agent) agent->stop();
        agent.reset();
        link.reset();
        bridge.reset();
        stopTicking = true;
        if (ticking.joinable()) ticking.join();
        if (native) native->stop();
        EXPECT_TRUE(workerPid == 0 || eventually([this] {
            return ::kill(static_cast<pid_t>(workerPid.load()), 0) != 0 && errno == ESRCH;
        }, std::chrono::seconds(10))) << "no worker is left";
    }

    std::vector<Json> receivedOn(const std::filesystem::path& file, const std::string& type) {
        std::vector<Json> found;
        // The broker logs long texts cut short; those are left out.
        for (const Json& e : broker.events(file))
            if (consoleProfileTracksText(e, "event") == "received" && consoleProfileTracksText(e, "type") == type) try {
                    found.push_back(parseControlJson(consoleProfileTracksText(e, "text")));
                } catch (const std::exception&) {
                }
        return found;
    }
    std::vector<Json> received(const std::string& type) { return receivedOn(log, type); }
    std::vector<Json> fromRelay(const std::string& type) { return receivedOn(tracksLog, type); }
    bool probedReady() {
        for (const Json& e : broker.events(log))
            if (consoleProfileTracksText(e, "event") == "received" && (consoleProfileTracksText(e, "type") == "host.capabilities" || consoleProfileTracksText(e, "type") == "host.heartbeat") &&
                consoleProfileTracksText(e, "text").find("\"virtualDisplayReady\":true") != std::string::npos)
                return true;
        return false;
    }
    std::string trace() {
        std::string out;
        for (const testing::RecordedEvent& e : events.all()) {
            out += "event";
            for (const auto& [key, value] : e) out += " " + key + "=" + std::to_string(value);
            out += "\n";
        }
        for (const std::filesystem::path& file : {log, tracksLog})
            for (const Json& e : broker.events(file))
                if (consoleProfileTracksText(e, "event") == "received") out += consoleProfileTracksText(e, "text").substr(0, 600) + "\n";
        return out;
    }
    std::optional<NativeStreamProfileRecord> profile() {
        std::string text;
        try {
            text = fileText(privateFile("native-stream-profile.json"));
        } catch (...) {
            return std::nullopt;
        }
        return profileCache.parse(text);
    }
    bool profileIn(NativeStreamProfilePhase phase) {
        const auto p = profile();
        return p && p->phase == phase;
    }
    std::filesystem::path privateFile(const char* name) const {
        return root.path() / "ProgramData/Zorvane/Host/private" / name;
    }
    std::string sessionStart(const Layout& tracks) const {
        return std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kTracksSessionId +
               "\",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"tunnelUrl\":\"ws" + broker.origin().substr(4) +
               "/api/v1/hosts/sessions/" + kTracksSessionId +
               "/tracks\",\"monitor\":\"all\",\"topologyEpoch\":1,\"fps\":30,\"bitrate\":4000000,\"audio\":false,"
               "\"maxWidth\":3840,\"maxHeight\":2160,\"tracks\":" + layoutJson(tracks, 1) +
               ",\"streamProfileTracksProtocol\":\"group-v1\",\"consoleProfile\":{\"protocol\":\"console-profile-v1\","
               "\"sessionId\":\"" + kTracksSessionId + "\",\"model\":\"std\",\"machineUuid\":\"" + machineUuid + "\"}}";
    }
    // Both tracks' video reached the relay under this topology epoch.
    bool bothTracksStreamed(int topologyEpoch) {
        bool seen[2] = {false, false};
        for (const Json& p : broker.events(packets / "packets.jsonl")) {
            const double track = jsonNumber(&jsonMember(&p, "track"), -1);
            if (consoleProfileTracksText(p, "magic") == "ZRT1" && jsonNumber(&jsonMember(&p, "kind"), 0) == 1 &&
                jsonNumber(&jsonMember(&p, "topologyEpoch"), 0) == topologyEpoch && (track == 0 || track == 1))
                seen[static_cast<int>(track)] = true;
        }
        return seen[0] && seen[1];
    }
    // One "stream.tracks.resize" over the relay, every track at `trackEpoch` (0: the topology
    // epoch); the relay's answer for it ("stream.tracks.info" or "stream.tracks.resize.failed"),
    // null when none came.
    Json resizeTracks(const std::string& resizeId, int topologyEpoch, const Layout& layout, int trackEpoch = 0) {
        const std::string request = std::string("{\"type\":\"stream.tracks.resize\",\"sessionId\":\"") + kTracksSessionId +
                                    "\",\"requestId\":\"r-" + std::to_string(topologyEpoch) + "\",\"resizeId\":\"" + resizeId +
                                    "\",\"topologyEpoch\":" + std::to_string(topologyEpoch) +
                                    ",\"fps\":30,\"tracks\":" + layoutJson(layout, trackEpoch ? trackEpoch : topologyEpoch) + "}";
        std::ofstream(trackCommands, std::ios::app) << "{\"send\":" << jsonQuote(request) << "}\n";
        Json answer;
        eventually([&] {
            for (const char* type : {"stream.tracks.info", "stream.tracks.resize.failed"})
                for (const Json& m : fromRelay(type))
                    if (consoleProfileTracksText(m, "resizeId") == resizeId) answer = m;
            return !answer.isNull();
        }, std::chrono::seconds(60));
        return answer;
    }
    void stopSession() {
        broker.send(std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kTracksSessionId +
                    "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kTracksStopRequestId +
                    "\",\"reason\":\"user_requested\"}");
    }
    std::filesystem::path displays() const { return root.path() / "machine/displays.json"; }

    ScopedLinuxRoot root;
    host::testing::StreamProfileCache profileCache;
    std::string machineUuid;
    const std::filesystem::path log = root.path() / "channel.jsonl";
    const std::filesystem::path tracksLog = root.path() / "tracks.jsonl";
    const std::filesystem::path trackCommands = root.path() / "track-commands.jsonl";
    const std::filesystem::path packets = root.path() / "packets";
    testing::LoopbackBroker broker{"test_broker.py",
                                   {"--plain", "--health", "http-profile", "--channel-log", log.string(), "--channel-stdin",
                                    "--tracks-log", tracksLog.string(), "--tracks-dir", packets.string(),
                                    "--tracks-commands", trackCommands.string(), "--lifetime", "300"}};
    testing::EventRecorder events;
    std::atomic<std::uint32_t> workerPid{0};
    std::unique_ptr<NativeDisplayService> native;
    std::atomic<bool> stopTicking{false};
    std::thread ticking;
    std::unique_ptr<ServiceBridge> bridge;
    std::unique_ptr<ServiceBridgeAgentLink> link;
    BrokerStatusTracker tracker;
    AgentBrokerLinks links;
    std::unique_ptr<Agent> agent;
};

// The whole road of a two-track profile session: the console is taken for both owned monitors,
// both tracks stream, a track resize is journalled on both sides, and the stop gives the
// console back byte for byte.
TEST_F(ConsoleProfileTracksE2e, BothTracksStreamWithTheConsoleTakenAndTheConsoleComesBackExactly) {
    const Layout first = {{1920, 1080, 0, 0}, {1920, 1080, 1920, 0}};
    const Layout second = {{1280, 720, 0, 0}, {1600, 900, 1280, 0}};
    ASSERT_EQ(ownedShown(), first) << "the activation shows both owned monitors side by side";
    // The world in the host's own writing, so that what the restore writes compares byte for byte.
    writeSimulatedDisplays(readSimulatedDisplays());
    const std::string before = fileText(displays());

    broker.send(sessionStart(first));
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::active); }, std::chrono::seconds(90))) << trace();
    ASSERT_TRUE(eventually([&] { return !events.find(200, 8).empty(); }, std::chrono::seconds(60)))
        << "the worker's word was confirmed\n" << trace();
    EXPECT_EQ(testing::valueOf(events.find(200, 8)[0], "ok"), 1);
    const auto active = profile();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->current.targets.size(), 2u) << "the profile holds both outputs";
    const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(fileText(privateFile("native-stream-launch.json")));
    EXPECT_EQ(launch.stream, kTracksSessionId);
    EXPECT_EQ(launch.worker.processId, workerPid.load());
    EXPECT_EQ(active->launchSha256, sha256Hex(fileText(privateFile("native-stream-launch.json"))));
    EXPECT_EQ(ownedShown(), first);

    ASSERT_TRUE(eventually([&] { return !fromRelay("stream.tracks.info").empty(); }, std::chrono::seconds(60))) << trace();
    ASSERT_TRUE(eventually([&] { return bothTracksStreamed(1); }, std::chrono::seconds(60))) << trace();

    // A track resize goes through the profile: the service's track commit is on disk, and the
    // profile took the lease it names. Resized back, the outputs have their first sizes for the
    // restore.
    std::uint32_t generation = active->current.generation;
    const std::tuple<const char*, int, Layout> resizes[] = {{kTracksResizeId, 2, second}, {kTracksBackId, 3, first}};
    for (const auto& [resizeId, topologyEpoch, layout] : resizes) {
        const int epoch = topologyEpoch;
        SCOPED_TRACE(resizeId);
        const Json answer = resizeTracks(resizeId, epoch, layout);
        ASSERT_EQ(consoleProfileTracksText(answer, "type"), "stream.tracks.info") << serializeJson(&answer) << "\n" << trace();
        EXPECT_EQ(ownedShown(), layout);
        const NativeStreamTrackCommitEvidence receipt =
            parseNativeStreamTrackCommit(fileText(privateFile("native-stream-viewport-commit.json")));
        EXPECT_EQ(receipt.request.resizeId, resizeId);
        EXPECT_FALSE(receipt.rollback);
        const auto now = profile();
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->phase, NativeStreamProfilePhase::active);
        EXPECT_FALSE(now->resize.has_value()) << "the resize was settled";
        EXPECT_TRUE(sameDisplayLease(now->current, receipt.after));
        EXPECT_GT(now->current.generation, generation);
        ASSERT_EQ(now->current.targets.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(now->current.targets[i].width, static_cast<std::uint32_t>(layout[i][0]));
            EXPECT_EQ(now->current.targets[i].height, static_cast<std::uint32_t>(layout[i][1]));
        }
        generation = now->current.generation;
        EXPECT_TRUE(eventually([&] { return bothTracksStreamed(epoch); }, std::chrono::seconds(60))) << trace();
    }

    stopSession();
    ASSERT_TRUE(eventually([&] { return !received("host.session.stopped").empty(); }, std::chrono::seconds(60)));
    const Json stopped = received("host.session.stopped")[0];
    EXPECT_EQ(jsonMember(&stopped, "profileRequired"), Json(true));
    EXPECT_EQ(jsonMember(&stopped, "profileRestored"), Json(true)) << serializeJson(&stopped);
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::restored); }, std::chrono::seconds(60))) << trace();
    EXPECT_EQ(fileText(displays()), before) << "the console's topology is back byte for byte";
    ASSERT_TRUE(eventually([&] { return bridge->stopFence().settled(); }, std::chrono::seconds(60)))
        << "the worker reported the profile restored";
    EXPECT_TRUE(eventually([&] { return !native->reservationHeld(); }, std::chrono::seconds(60)));
}

// A resize whose display change fails midway (the apply of the new layout is refused): the
// worker rolls the owned monitors back, the client is told the starting tracks were restored,
// and the session goes on with them. A later resize goes through, and a stop while resized gives
// the console and the other monitors back as they were, beside the owned monitors at the sizes
// the session gave them.
TEST_F(ConsoleProfileTracksE2e, AFailedResizeIsRolledBackAndTheSessionGoesOnToAStopWhileResized) {
    const Layout first = {{1920, 1080, 0, 0}, {1920, 1080, 1920, 0}};
    // Monitor "1" left of monitor "0": put back at the console's side as they stand, it would
    // cover the console, so the stop must find the owned monitors another place.
    const Layout second = {{1280, 720, 0, 0}, {1600, 900, -1600, 0}};
    const SimulatedDisplays before = readSimulatedDisplays();
    broker.send(sessionStart(first));
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::active); }, std::chrono::seconds(90))) << trace();
    ASSERT_TRUE(eventually([&] { return !events.find(200, 8).empty(); }, std::chrono::seconds(60))) << trace();
    ASSERT_TRUE(eventually([&] { return bothTracksStreamed(1); }, std::chrono::seconds(60))) << trace();
    const std::uint32_t worker = workerPid.load();

    changeSimulatedDisplays([](SimulatedDisplays& d) {
        d.faults.errors["apply"] = 31;
        return true;
    });
    const Json answer = resizeTracks(kTracksResizeId, 2, second);
    EXPECT_TRUE(readSimulatedDisplays().faults.errors.empty()) << "the change met the refused apply";
    ASSERT_EQ(consoleProfileTracksText(answer, "type"), "stream.tracks.info") << serializeJson(&answer) << "\n" << trace();
    EXPECT_EQ(ownedShown(), first) << "the owned monitors came back";
    std::vector<Json> restored;
    for (const Json& m : fromRelay("stream.tracks.resize.restored"))
        if (consoleProfileTracksText(m, "resizeId") == kTracksResizeId) restored.push_back(m);
    ASSERT_EQ(restored.size(), 1u) << trace();
    EXPECT_EQ(consoleProfileTracksText(restored[0], "reason"), "display_change_failed");
    EXPECT_EQ(jsonMember(&restored[0], "tracks"), parseControlJson(layoutJson(first, 1)))
        << "the starting tracks under the request's ids";
    EXPECT_EQ(jsonMember(&restored[0], "topologyEpoch"), Json(2.0));
    for (const Json& m : fromRelay("stream.tracks.resize.failed"))
        EXPECT_NE(consoleProfileTracksText(m, "resizeId"), kTracksResizeId) << serializeJson(&m);
    // The outputs were resized and back: the service's receipt is the rolled-back commit of the
    // request, and the profile took the lease it names.
    const NativeStreamTrackCommitEvidence receipt =
        parseNativeStreamTrackCommit(fileText(privateFile("native-stream-viewport-commit.json")));
    EXPECT_TRUE(receipt.rollback);
    EXPECT_EQ(receipt.request.resizeId, kTracksResizeId);
    const auto settled = profile();
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(settled->phase, NativeStreamProfilePhase::active);
    EXPECT_FALSE(settled->resize.has_value()) << "the rolled-back resize was settled";
    EXPECT_TRUE(sameDisplayLease(settled->current, receipt.after));
    ASSERT_EQ(settled->current.targets.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(settled->current.targets[i].width, static_cast<std::uint32_t>(first[i][0]));
    EXPECT_TRUE(eventually([&] { return bothTracksStreamed(2); }, std::chrono::seconds(60))) << trace();
    EXPECT_EQ(workerPid.load(), worker);
    EXPECT_TRUE(received("host.session.stopped").empty()) << trace();

    // The restored tracks are the session's now: the next change follows them.
    const Json next = resizeTracks(kTracksBackId, 3, second, 2);
    ASSERT_EQ(consoleProfileTracksText(next, "type"), "stream.tracks.info") << serializeJson(&next) << "\n" << trace();
    EXPECT_EQ(ownedShown(), second);
    EXPECT_TRUE(eventually([&] { return bothTracksStreamed(3); }, std::chrono::seconds(60))) << trace();

    stopSession();
    ASSERT_TRUE(eventually([&] { return !received("host.session.stopped").empty(); }, std::chrono::seconds(60)));
    const Json stopped = received("host.session.stopped")[0];
    EXPECT_EQ(jsonMember(&stopped, "profileRestored"), Json(true)) << serializeJson(&stopped);
    ASSERT_TRUE(eventually([&] { return profileIn(NativeStreamProfilePhase::restored); }, std::chrono::seconds(60))) << trace();
    const testing::OwnedSizes resized = {{0, {1280, 720}}, {1, {1600, 900}}};
    EXPECT_EQ(testing::consoleRestoreDifference(before, readSimulatedDisplays(), resized), "");
    ASSERT_TRUE(eventually([&] { return bridge->stopFence().settled(); }, std::chrono::seconds(60))) << trace();
    EXPECT_TRUE(eventually([&] { return !native->reservationHeld(); }, std::chrono::seconds(60)));
    EXPECT_EQ(testing::consoleRestoreDifference(before, readSimulatedDisplays(), resized), "")
        << "the display released as the stop left it";
}

}  // namespace
}  // namespace host

// Recovery after a crash, end to end on a QEMU virtual machine: a first service (this program
// again, in a child process) starts a console stream profile session with the installed
// ZorvaneHost as its worker; the service and the worker are then killed with SIGKILL, and this
// process plays the restarted service. Its recovery decision either retires the profile (a new
// logon owns the console) or has a fresh worker restore the console stage by stage under its
// proofs first (the profile's own logon still owns it); both end with the profile retired.
//
// The machine's own answers to the crash are written by the test: the driver drops the dead
// service's lease when its expiry passes (the expiry is moved to the past rather than waited
// for), Windows takes the owned monitors off the desktop when their outputs leave, and for the
// retirement a new logon takes the console. Stand-ins as in the console profile end to end: the
// first service marks its native display stable directly, and this program's image passes for
// the installed service's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "broker/enrollment/enrollment.h"
#include "broker/status/broker_status.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/profile/process_identity.h"
#include "display/recovery/expired/expired_console_ledger.h"
#include "display/recovery/recovery_trace.h"
#include "display/recovery/retirement/retirement_record.h"
#include "display/recovery/retirement/stream_retirement.h"
#include "display/topology/path_fingerprints.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux/owned_child_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_recovery.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/service_bridge_link.h"
#include "host/bridge/session/session_worker.h"
#include "host/service/native_bridge_access.h"
#include "host/worker/worker_launch.h"
#include "host/worker/worker_launch_testing.h"
#include "transport/linux/loopback_broker_testing.h"

namespace host {
namespace {

using testing::eventually;

const char kReadyVariable[] = "ZORVANE_E2E_KILLED_SERVICE_READY";
const char kRecoveryToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
const char kRecoverySession[] = "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

std::optional<std::string> textOfFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path dataFolder() { return linuxRoot() / "ProgramData/Zorvane/Host/private"; }

std::optional<NativeStreamProfileRecord> storedProfile() {
    try {
        const auto text = textOfFile(dataFolder() / "native-stream-profile.json");
        return text ? std::optional(parseNativeStreamProfile(*text)) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// The host service registered as running in this process.
void registerServiceProcess(const std::filesystem::path& program) {
    const NativeStreamProcessIdentity self = currentProcessIdentity();
    std::ofstream(linuxRoot() / "machine/services.json")
        << "{\"services\":{\"ZorvaneHost\":{\"command\":[" + jsonQuote(program.string()) +
               ",\"--service\"],\"startType\":2,\"state\":4,\"controlsAccepted\":5,\"win32ExitCode\":0,"
               "\"serviceExitCode\":0,\"checkPoint\":0,\"waitHint\":0,\"processId\":" +
               std::to_string(::getpid()) + ",\"processStart\":" + std::to_string(self.creationTime) + "}}}";
}

// The owned monitors gone from the desktop, as Windows leaves it when their outputs leave.
SimulatedDisplays withoutOwnedMonitors(SimulatedDisplays displays) {
    for (DisplayConfigPath& path : displays.ccd->paths) {
        if (path.targetInfo.adapterId.LowPart != kSimulatedVirtualAdapterLow) continue;
        path.flags &= ~kPathActive;
        path.sourceInfo.modeInfoIdx = path.targetInfo.modeInfoIdx = kNoIndex;
    }
    return displays;
}

NativeCcdData ccdOf(const SimulatedDisplays& displays) { return NativeCcdData{displays.ccd->paths, displays.ccd->modes}; }

// The first service: the session of the console profile test up to the worker's confirmed
// profile, then nothing until it is killed. Runs only as the child of a recovery scenario.
TEST(KilledProfileService, ServesAProfileSessionUntilKilled) {
    const char* ready = std::getenv(kReadyVariable);
    if (ready == nullptr) GTEST_SKIP() << "the service a recovery scenario kills; it runs it itself";
    const std::filesystem::path program = linuxRoot() / "ProgramFiles/Zorvane/Host/ZorvaneHost";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    registerServiceProcess(program);
    const std::filesystem::path log = linuxRoot() / "run/killed-service-channel.jsonl";
    testing::LoopbackBroker broker{"test_broker_channel.py", {"--stdin", "--log", log.string(), "--lifetime", "180"}};
    NativeDisplayService native;
    ASSERT_TRUE(eventually([&] {
        native.maintenanceTick();
        return native.stateJson().find("\"leaseActive\":true") != std::string::npos;
    }, std::chrono::seconds(60))) << native.failureReason();
    ASSERT_TRUE(native.markStable(native.generation()));
    std::atomic<bool> stop{false};
    std::thread ticking([&] {
        while (!stop.load()) {
            native.maintenanceTick();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::atomic<std::uint32_t> workerPid{0};
    WorkerLaunchAccess launch = platformWorkerLaunchAccess();
    launch.executablePath = [program] { return toWide(program.string()); };
    testing::watchWorkerLaunches(launch, [&](const std::u16string&, std::uint32_t pid) { workerPid = pid; });
    testing::EventRecorder events;
    BridgePlatform platform = platformBridgePlatform();
    platform.launchWorker = userWorkerLauncher(launch);
    platform.hostAction = events.log();
    platform.launchIdentity.selfImageMatches = [](const std::u16string&) { return true; };
    BridgeNeighbours neighbours;
    bindNativeDisplayNeighbours(neighbours, native);
    // As in the console profile end to end: the activation probe's readiness counts the console
    // as a foreign display; the display is marked stable above.
    neighbours.display.probeDisplayStatus = nullptr;
    ServiceBridge bridge(platform, std::move(neighbours));
    ServiceBridgeAgentLink link(bridge);
    BrokerStatusTracker tracker;
    AgentBrokerLinks links = serviceBrokerLinks(tracker);
    links.endpoint = [port = broker.port()](const std::u16string&, const std::u16string&) {
        return ChannelEndpoint{false, u"127.0.0.1", port};
    };
    Agent agent([](const std::u16string&) {}, &link, nullptr, &links);
    linkAgentStreamSide(agent, bridge);
    AgentCredentials credentials;
    credentials.origin = u"http://127.0.0.1";
    credentials.hostId = "host-1";
    credentials.token = kRecoveryToken;
    agent.start(credentials);
    const auto received = [&](const char* type) {
        for (const Json& e : broker.events(log))
            if (jsonString(&jsonMember(&e, "event")) == "received" && jsonString(&jsonMember(&e, "type")) == type) return true;
        return false;
    };
    ASSERT_TRUE(eventually([&] { return received("host.capabilities"); }, std::chrono::seconds(60)));
    const std::string machineUuid = readSmbiosUuid();
    broker.send(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kRecoverySession +
                "\",\"mode\":\"stream\",\"width\":1280,\"height\":720,\"consoleProfile\":{\"protocol\":"
                "\"console-profile-v1\",\"sessionId\":\"" + kRecoverySession +
                "\",\"model\":\"std\",\"machineUuid\":\"" + machineUuid + "\"}}");
    const auto channel = [&] {
        std::string out;
        for (const Json& e : broker.events(log))
            if (jsonString(&jsonMember(&e, "event")) == "received") out += jsonString(&jsonMember(&e, "text")) + "\n";
        return out;
    };
    const bool active = eventually([&] {
        const auto p = storedProfile();
        return p && p->phase == NativeStreamProfilePhase::active;
    }, std::chrono::seconds(60));
    if (!active) {
        agent.stop();
        stop = true;
        ticking.join();
        std::string recorded;
        for (const testing::RecordedEvent& e : events.all()) {
            recorded += "event";
            for (const auto& [key, value] : e) recorded += " " + key + "=" + std::to_string(value);
            recorded += "\n";
        }
        FAIL() << recorded << textOfFile(dataFolder() / "native-display-runtime.json").value_or("-") << "\nuuid " << machineUuid << "\nstate " << native.stateJson() << " " << native.failureReason() << "\n"
               << channel().substr(0, 3000);
    }
    ASSERT_TRUE(eventually([&] { return !events.find(200, 8).empty(); }, std::chrono::seconds(60))) << "the worker's word was confirmed";
    {
        std::ofstream out(std::string(ready) + ".part");
        out << "{\"service\":" << ::getpid() << ",\"worker\":" << workerPid.load() << "}";
    }
    std::filesystem::rename(std::string(ready) + ".part", ready);
    std::this_thread::sleep_for(std::chrono::seconds(120));
    ADD_FAILURE() << "not killed";
    agent.stop();
    stop = true;
    ticking.join();
}

class ProfileRecoveryE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << "the killed service's worker is reaped here";
        const std::filesystem::path folder = root.path() / "ProgramFiles" / "Zorvane" / "Host";
        program = folder / "ZorvaneHost";
        std::filesystem::create_directories(folder);
        std::filesystem::create_hard_link(std::filesystem::path(ZORVANE_BIN_DIR) / "ZorvaneHost", program);
        const ProgramRun laid =
            runProgram("/usr/bin/python3", {std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py",
                                            root.path().string(), "--programs", folder.string(), "--replace",
                                            "--qemu-console", "--extended-display"});
        ASSERT_EQ(laid.exitCode, 0) << laid.err;
        baseline = readSimulatedDisplays();
        std::filesystem::create_directories(dataFolder());
        std::filesystem::create_directories(root.path() / "run");

        const std::string readyFile = (root.path() / "run/killed-service.json").string();
        const std::string filter = "--gtest_filter=KilledProfileService.ServesAProfileSessionUntilKilled";
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ::setenv(kReadyVariable, readyFile.c_str(), 1);
        // Ended with this process, as the tools it starts end with it when it is killed.
        servicePid = testing::startOwnedProgram({.argv = {self, filter}});
        ::unsetenv(kReadyVariable);
        ASSERT_GT(servicePid, 0);
        ASSERT_TRUE(eventually([&] {
            return std::filesystem::exists(readyFile) || ::waitpid(servicePid, nullptr, WNOHANG) == servicePid;
        }, std::chrono::seconds(120)));
        ASSERT_TRUE(std::filesystem::exists(readyFile)) << "the first service's session";
        const Json ready = parseControlJson(*textOfFile(readyFile));
        workerPid = static_cast<pid_t>(jsonNumber(&jsonMember(&ready, "worker"), 0));
        ASSERT_GT(workerPid, 0);
        const auto profile = storedProfile();
        ASSERT_TRUE(profile.has_value());
        generation = profile->current.generation;
        session = readSimulatedDisplays();
    }
    void TearDown() override {
        stopTicking = true;
        if (ticking.joinable()) ticking.join();
        bridge.reset();
        if (native) native->stop();
        for (const pid_t pid : {servicePid, workerPid})
            if (pid > 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // Later tests' orphans go back to init, which reaps them; here they would stay zombies.
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // kill -9 of the service and its worker; both are reaped here.
    void killServiceAndWorker() {
        ASSERT_EQ(::kill(servicePid, SIGKILL), 0);
        ASSERT_EQ(::kill(workerPid, SIGKILL), 0);
        for (const pid_t pid : {servicePid, workerPid}) {
            ASSERT_TRUE(eventually([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(30)));
        }
    }
    // The driver drops the dead service's lease once its expiry passes.
    void expireDriverLeases() {
        const std::filesystem::path file = root.path() / "machine/virtual-display-driver.json";
        Json driver = parseControlJson(*textOfFile(file));
        Json& leases = std::get<JsonObject>(driver)["leases"];
        for (Json& lease : std::get<JsonArray>(leases)) std::get<JsonObject>(lease)["expiresAt"] = Json(1.0);
        std::ofstream(file) << serializeJson(&driver);
    }
    // A new logon of the console's user: another logon id and time in the same session.
    void newConsoleLogon() {
        const std::filesystem::path file = root.path() / "machine/sessions.json";
        Json listing = parseControlJson(*textOfFile(file));
        for (Json& s : std::get<JsonArray>(std::get<JsonObject>(listing)["sessions"])) {
            JsonObject& entry = std::get<JsonObject>(s);
            if (entry["id"] != Json(1.0)) continue;
            entry["logonId"] = Json(119.0);
            entry["logonTime"] = Json(1340000000000000.0);
        }
        std::ofstream(file) << serializeJson(&listing);
    }
    // The restarted service: its native display service, which holds the display for the left
    // profile, and its bridge, whose main loop decides on the recovery.
    void restartService() {
        registerServiceProcess(program);
        NativeDisplayServiceAccess access = platformNativeDisplayServiceAccess();
        access.profileHold.retirementPhase = [] {
            const StreamRecoveryAccess recovery = platformStreamRecoveryAccess();
            const auto text = nativeStreamRetirementFileAccess(recovery.privateFolder, recovery.trusted).marker.read();
            return text ? std::optional<std::string>(retirementMarkerPhase(*text)) : std::nullopt;
        };
        native = std::make_unique<NativeDisplayService>(access);
        WorkerLaunchAccess launch = platformWorkerLaunchAccess();
        launch.executablePath = [this] { return toWide(program.string()); };
        testing::watchWorkerLaunches(launch, [this](const std::u16string&, std::uint32_t pid) { recoveryWorkers.push_back(pid); });
        BridgePlatform platform = platformBridgePlatform();
        platform.launchWorker = userWorkerLauncher(launch);
        platform.launchIdentity.selfImageMatches = [](const std::u16string&) { return true; };
        BridgeNeighbours neighbours;
        bindNativeDisplayNeighbours(neighbours, *native);
        neighbours.recovery = platformProfileRecoveryAccess(*native);
        bridge = std::make_unique<ServiceBridge>(platform, std::move(neighbours));
        // Only the recovery decision runs: the service's maintenance tick would start its own
        // display as soon as the recovery gave the display back, past the state checked here.
        ticking = std::thread([this] {
            while (!stopTicking.load()) {
                bridge->considerProfileRecovery();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    std::string trace() const {
        std::string out;
        for (std::size_t slot = 0; slot < kRecoverySlotCount; ++slot)
            out += std::string(recoverySlotKey(slot)) + "=" + nativeRecoveryTrace().slotText(slot) + " ";
        return out;
    }
    // What a retired profile leaves: no live profile or launch, the runtime stopped one
    // generation on, the owner under a fresh lease, the display given back.
    void expectRetired() {
        EXPECT_FALSE(std::filesystem::exists(dataFolder() / "native-stream-profile.json"));
        EXPECT_FALSE(std::filesystem::exists(dataFolder() / "native-stream-launch.json"));
        const auto runtime = textOfFile(dataFolder() / "native-display-runtime.json");
        ASSERT_TRUE(runtime.has_value());
        const NativeDisplayRuntimeRecord record = parseNativeDisplayRuntime(*runtime);
        EXPECT_EQ(record.phase, "stopped");
        EXPECT_EQ(record.generation, generation + 1);
        const auto identity = textOfFile(dataFolder() / "native-display.dpapi");
        ASSERT_TRUE(identity.has_value());
        EXPECT_GE(unprotectNativeDisplayIdentity(*identity).owner.ownerLease(), 0x6000000000000000ULL);
        EXPECT_TRUE(eventually([&] { return !native->reservationHeld(); }, std::chrono::seconds(10)));
        for (const std::uint32_t pid : recoveryWorkers)
            EXPECT_TRUE(eventually([pid] {
                const auto p = static_cast<pid_t>(pid);
                return ::kill(p, 0) != 0 || ::waitpid(p, nullptr, WNOHANG) == p;
            }, std::chrono::seconds(15))) << "the recovery worker ended";
    }

    ScopedLinuxRoot root;
    std::filesystem::path program;
    SimulatedDisplays baseline;
    SimulatedDisplays session;
    pid_t servicePid = -1;
    pid_t workerPid = -1;
    std::uint32_t generation = 0;
    std::unique_ptr<NativeDisplayService> native;
    std::unique_ptr<ServiceBridge> bridge;
    std::vector<std::uint32_t> recoveryWorkers;
    std::atomic<bool> stopTicking{false};
    std::thread ticking;
};

TEST_F(ProfileRecoveryE2e, AServiceRestartedUnderANewLogonRetiresTheProfile) {
    killServiceAndWorker();
    expireDriverLeases();
    // The new logon's desktop: the console alone at the origin, as before the session.
    writeSimulatedDisplays(withoutOwnedMonitors(baseline));
    newConsoleLogon();
    nativeRecoveryTrace().clear();
    restartService();
    ASSERT_TRUE(eventually([] { return nativeRecoveryTrace().slotText(kRecoveryWorker) == "succeeded"; }, std::chrono::seconds(90))) << trace();
    EXPECT_EQ(nativeRecoveryTrace().slotText(kRecoveryPath), "retirement") << trace();
    expectRetired();
    EXPECT_EQ(ccdOf(readSimulatedDisplays()), ccdOf(withoutOwnedMonitors(baseline))) << "nothing moved";
}

TEST_F(ProfileRecoveryE2e, AServiceRestartedUnderTheSameLogonRestoresTheConsoleFirst) {
    killServiceAndWorker();
    expireDriverLeases();
    // The owned monitors left with the lease; the console is still switched off.
    writeSimulatedDisplays(withoutOwnedMonitors(session));
    nativeRecoveryTrace().clear();
    restartService();
    ASSERT_TRUE(eventually([] { return nativeRecoveryTrace().slotText(kRecoveryWorker) == "succeeded"; }, std::chrono::seconds(90))) << trace();
    EXPECT_EQ(nativeRecoveryTrace().slotText(kRecoveryPath), "expired_restore") << trace();
    expectRetired();
    // The console is back where it was before the session, with the foreign topology unchanged.
    EXPECT_EQ(topologyFingerprintSha256(ccdOf(readSimulatedDisplays())), topologyFingerprintSha256(ccdOf(withoutOwnedMonitors(baseline))));
    EXPECT_FALSE(std::filesystem::exists(dataFolder() / "native-stream-expired-console.json")) << "archived";
}

}  // namespace
}  // namespace host

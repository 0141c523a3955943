// The QEMU console hand-off end to end on the simulated machine: the console's monitor on a QEMU
// standard VGA adapter, switched off while the host's owned monitor "0" shows; this test program
// plays the service (its native display service, bridge and agent on the loopback test broker,
// with the main loop's maintenance tick and display v2 restore task on a thread of their own)
// and the built ZorvaneHost is the hand-off worker in the console session.
//
// The broker prepares the hand-off, renews the lease every 10 s for 40 s and stops; the service's
// steady clock is moved on by the test between renewals, once the worker is gone, so that the
// lease's 30 s pass at once. A variant switches a foreign monitor on in the middle of the change.
//
// Stand-in: the bridge's activation probe is off (see SetUp).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <iterator>
#include <vector>

#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "broker/enrollment/enrollment.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/v2/v2_state.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/time/clocks.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge_link.h"
#include "host/bridge/session/session_worker.h"
#include "host/service/linux/service_e2e_testing.h"
#include "host/service/native_bridge_access.h"
#include "host/worker/worker_launch_testing.h"
#include "transport/linux/loopback_broker_testing.h"

namespace host {
namespace {

using testing::eventually;

const char kQemuConsoleToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
const char kCorrelation[] =
    R"("operationId":"3e7a9c1d-5b2f-4d8e-9a6c-1f0b2d4e6a8c","nonce":"ZqemuE2eNonce0123456789abcdefghijklmnopqrst")";

std::string qemuConsoleMember(const Json& event, const char* key) { return jsonString(&jsonMember(&event, key)); }

// The active paths, each as "adapter:target @x,y WxH", sorted.
std::vector<std::string> layout() {
    const SimulatedCcd ccd = simulatedCcd(readSimulatedDisplays());
    const NativeCcdData data{ccd.paths, ccd.modes};
    std::vector<std::string> out;
    for (const DisplayConfigPath& p : data.paths) {
        if (!pathActive(p)) continue;
        const DisplayConfigSourceMode& m = ccdSourceMode(data, p);
        out.push_back(std::to_string(p.targetInfo.adapterId.LowPart) + ":" + std::to_string(p.targetInfo.id) + " @" +
                      std::to_string(m.position.x) + "," + std::to_string(m.position.y) + " " + std::to_string(m.width) +
                      "x" + std::to_string(m.height));
    }
    std::sort(out.begin(), out.end());
    return out;
}

class QemuConsoleE2e : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tool = std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py";
        const ProgramRun laid = runProgram("/usr/bin/python3",
                                           {tool, root.path().string(), "--programs", ZORVANE_BIN_DIR, "--replace",
                                            "--qemu-console", "--virtual-display", "--owned-monitor", "--spare-monitor"});
        ASSERT_EQ(laid.exitCode, 0) << laid.err;
        root.writeFile("ProgramData/Zorvane/Host/native-display.json",
                       R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000","monitors":2})"
                       "\n");
        ensureHostDataDirectories();
        const std::filesystem::path worker = std::filesystem::path(ZORVANE_BIN_DIR) / "ZorvaneHost";
        ASSERT_TRUE(testing::registerSelfAsHostService(root, worker));
        // Under the host service's own name: the hand-off worker reads the native display state
        // of the running "ZorvaneHost" service, as it does on a real machine.
        {
            std::ifstream in(root.path() / "machine/services.json");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            text.replace(text.find("\"ZorvaneHostQa\""), 15, "\"ZorvaneHost\"");
            root.writeFile("machine/services.json", text);
        }
        {
            std::lock_guard lock(native.mutex());
            native.setDisplayV2Locked(true);  // the QEMU console flag
        }
        Json state;
        ASSERT_TRUE(eventually([&] {
            native.maintenanceTick();
            try {
                state = parseControlJson(native.stateJson());
                return jsonMember(&state, "leaseActive") == Json(true) && parseNativeDisplayTargets(state).size() == 2;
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
        platform.launchWorker = userWorkerLauncher(access);
        platform.hostAction = events.log();
        platform.steadyNs = [this] { return steadyNanoseconds() + skippedMs.load() * 1000000; };
        BridgeNeighbours neighbours;
        bindNativeDisplayNeighbours(neighbours, native);
        // No probe worker of the display status refresh: one that runs when the prepare comes
        // changes the native display state under the hand-off's lease key, and the machine's
        // starting layout is this test's to set.
        neighbours.display.probeDisplayStatus = nullptr;
        bridge = std::make_unique<ServiceBridge>(platform, neighbours);
        link = std::make_unique<ServiceBridgeAgentLink>(*bridge);
        agent = testing::startLoopbackAgent(*bridge, *link, links, tracker, broker.port(), kQemuConsoleToken);
        ASSERT_FALSE(broker.waitForEvents(log, received("host.capabilities"), 1).empty());
        mainLoop = std::thread([this] {
            while (!stopMainLoop) {
                native.maintenanceTick();
                try {
                    bridge->scheduleDisplayV2Restore();
                } catch (...) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        before = layout();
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
            EXPECT_TRUE(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) << "no worker is left";
    }

    static std::function<bool(const Json&)> received(const std::string& type, const std::string& containing = "") {
        return [type, containing](const Json& e) {
            return qemuConsoleMember(e, "event") == "received" && qemuConsoleMember(e, "type") == type &&
                   qemuConsoleMember(e, "text").find(containing) != std::string::npos;
        };
    }
    std::vector<std::string> texts(const std::string& type, std::size_t count) {
        std::vector<std::string> out;
        for (const Json& e : broker.waitForEvents(log, received(type), count)) out.push_back(qemuConsoleMember(e, "text"));
        return out;
    }
    std::string qemu(const std::string& type, const std::string& rest = "") {
        return "{\"type\":\"host.qemu-console." + type + "\",\"protocol\":\"qemu-console-v2\"," + kCorrelation + rest +
               "}";
    }
    std::string result(const char* rest) {
        return std::string("{\"type\":\"host.qemu-console.result\",\"protocol\":\"qemu-console-v2\",") + kCorrelation +
               "," + rest + "}";
    }
    void prepare() {
        broker.send(qemu("prepare", ",\"machineUuid\":" + jsonQuote(readSmbiosUuid()) + ",\"model\":\"std\""));
    }
    std::vector<std::uint32_t> launched() {
        std::lock_guard lock(pidMutex);
        return workerPids;
    }

    ScopedLinuxRoot root;
    const std::filesystem::path log = root.path() / "channel.jsonl";
    testing::LoopbackBroker broker{"test_broker_channel.py", {"--stdin", "--log", log.string(), "--lifetime", "300"}};
    testing::EventRecorder events;
    NativeDisplayService native;
    std::mutex pidMutex;
    std::vector<std::uint32_t> workerPids;
    std::atomic<std::int64_t> skippedMs{0};
    std::unique_ptr<ServiceBridge> bridge;
    std::unique_ptr<ServiceBridgeAgentLink> link;
    BrokerStatusTracker tracker;
    AgentBrokerLinks links;
    std::unique_ptr<Agent> agent;
    std::atomic<bool> stopMainLoop{false};
    std::thread mainLoop;
    std::vector<std::string> before;
};

TEST_F(QemuConsoleE2e, TheBrokerHoldsTheConsoleForItsLeaseAndTheReleaseFreesIt) {
    ASSERT_EQ(before, std::vector<std::string>{"8192:0 @0,0 1920x1080"}) << "owned monitor \"0\" alone";
    // A malformed prepare is dropped; the broker channel stays up.
    broker.send(qemu("prepare", ",\"machineUuid\":" + jsonQuote(readSmbiosUuid()) + ",\"model\":\"STD\""));
    prepare();
    const std::vector<std::string> results = texts("host.qemu-console.result", 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], result(R"("ok":true,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_restored")"));
    EXPECT_EQ(launched().size(), 1u);
    EXPECT_EQ(agent->droppedControlMessages(), 1u);
    const auto handshake = [](const Json& e) { return qemuConsoleMember(e, "event") == "handshake"; };
    EXPECT_EQ(broker.waitForEvents(log, handshake, 2, 1).size(), 1u) << "no reconnection";
    // The console at the desktop origin, the owned output off, nothing left in display-v2.state.
    EXPECT_EQ(layout(), std::vector<std::string>{"4096:0 @0,0 1920x1080"});
    EXPECT_FALSE(std::filesystem::exists(displayV2StatePath()));
    EXPECT_TRUE(bridge->consoleOperationActive());

    // Renewals every 10 s for 40 s, then the broker stops renewing.
    for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
        skippedMs += 10000;
        broker.send(qemu("renew", ",\"sequence\":" + std::to_string(sequence)));
        ASSERT_EQ(texts("host.qemu-console.held", sequence).size(), sequence);
    }
    const std::vector<std::string> helds = texts("host.qemu-console.held", 3);
    for (std::uint32_t sequence = 1; sequence <= 3; ++sequence)
        EXPECT_EQ(helds[sequence - 1], std::string("{\"type\":\"host.qemu-console.held\",\"protocol\":\"qemu-console-v2\",") +
                                           kCorrelation + ",\"sequence\":" + std::to_string(sequence) +
                                           ",\"leaseMs\":30000}");
    skippedMs += 10000;
    EXPECT_TRUE(bridge->consoleOperationActive()) << "the lease holds 30 s from the last renewal";

    // The lease ends; the next poll settles the release and a console transfer is no longer busy.
    skippedMs += 20001;
    broker.send(qemu("status"));
    const std::vector<std::string> after = texts("host.qemu-console.result", 2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], result(R"("ok":false,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_timeout")"));
    EXPECT_FALSE(bridge->consoleOperationActive());
    broker.send(std::string("{\"type\":\"host.console.prepare\",") + kCorrelation + ",\"userConfirmed\":true}");
    const std::vector<std::string> transfer = texts("host.console.result", 1);
    ASSERT_EQ(transfer.size(), 1u);
    EXPECT_EQ(transfer[0].find("console_busy"), std::string::npos) << transfer[0];
    EXPECT_EQ(layout(), std::vector<std::string>{"4096:0 @0,0 1920x1080"}) << "the console stays where it was put";
}

TEST_F(QemuConsoleE2e, AForeignMonitorSwitchedOnMidwayPutsTheLayoutBack) {
    // The world's next apply (the activation) also switches the spare monitor on.
    changeSimulatedDisplays([](SimulatedDisplays& d) {
        d.faults.foreignOn = 1;
        return true;
    });
    prepare();
    const std::vector<std::string> results = texts("host.qemu-console.result", 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0],
              result(R"("ok":false,"attempted":true,"workerQuiescent":true,"reason":"qemu_console_foreign_changed")"));
    EXPECT_EQ(layout(), before);
    EXPECT_FALSE(std::filesystem::exists(displayV2StatePath()));
    EXPECT_FALSE(bridge->consoleOperationActive()) << "no lease, and the worker is gone";
}

}  // namespace
}  // namespace host

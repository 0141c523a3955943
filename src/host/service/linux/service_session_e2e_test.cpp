// Remote sessions through the service's bridge and agent against the loopback test broker.
//
// The built service, enrolled, goes online (as its broker status pipe reports) and runs a plain
// session with its own worker: "session.start", the worker bound, "session.stop" (stop-v1), the
// session's outcome in the event log, and the worker quiescent in both stop answers.
//
// The real program's worker streams: its stream's messages ("stream.stats" among them) and its
// video reach the client, as the built service's tests below show. What they carry depends on
// the machine, so the exact frames a worker sends are checked with this test program playing the
// service: its bridge's real launch starts this very program (the executable of the process, as
// for the service) as the worker, which then binds with the real worker code and answers the
// session start with one text and one video frame.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "broker/status/broker_status.h"
#include "broker/status/broker_status_pipe.h"
#include "display/profile/process_identity.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux/simulated_display_config.h"
#include "foundation/platform/linux/simulated_machine_testing.h"
#include "foundation/platform/linux/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/wait_testing.h"
#include "transport/linux/loopback_broker_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "host/service/linux/service_e2e_testing.h"
#include "host/service/service_components.h"
#include "foundation/platform/thread_start_testing.h"
#include "servicecontrol/service_events.h"
#include "transport/credential_store.h"
#include "foundation/text/text.h"
#include "host/bridge/bridge_testing.h"
#include "servicecontrol/linux/simulated_scm.h"
#include "host/worker/linux/worker_process_linux.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/service_bridge_link.h"
#include "host/bridge/session/session_thread.h"
#include "host/bridge/session/session_worker.h"
#include "servicecontrol/service_control.h"
#include "host/worker/worker_dispatch.h"
#include "host/worker/worker_main_loop.h"
#include "host/worker/worker_launch_testing.h"
#include "input/linux/recording_input.h"

extern char** environ;

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using testing::eventually;

const char kServiceSessionToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
const char kSessionId[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const char kStopRequestId[] = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// ---- The scripted worker ----

// The video frame the scripted worker sends: kind 1, key frame, epoch 0, timestamp 0, data.
std::vector<std::uint8_t> scriptedVideoFrame() {
    std::vector<std::uint8_t> frame(12, 0);
    frame[0] = 1;
    frame[1] = 1;
    const std::string data = "scripted-frame";
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// An "input" of this event makes the scripted worker end its loop on its own, as a worker does
// whose handler failed.
const char kScriptedEndEvent[] = "scripted.end";

WorkerDispatchOutcome scriptedDispatch(InteractiveWorkerState& state, Json message) {
    const bool start = jsonString(&jsonMember(&message, "type")) == "session.start";
    if (jsonString(&jsonMember(&message, "type")) == "input" &&
        jsonString(&jsonMember(&message, "event")) == kScriptedEndEvent)
        return WorkerDispatchOutcome::shutdown;
    const WorkerDispatchOutcome outcome = dispatchWorkerMessage(state, std::move(message));
    if (start && outcome == WorkerDispatchOutcome::continueLoop && state.agentPacketSink) {
        const std::string stats =
            "{\"type\":\"stream.stats\",\"sessionId\":" + jsonQuote(state.streamSessionId) + ",\"fps\":30}";
        state.agentPacketSink(true, std::vector<std::uint8_t>(stats.begin(), stats.end()));
        state.agentPacketSink(false, scriptedVideoFrame());
    }
    return outcome;
}

std::vector<std::string> ownArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
    return arguments;
}

// Started with the worker's command line, the program runs the scripted worker instead of the
// tests. An environment's set-up runs once main has begun, so every part of the library is ready.
class ScriptedWorkerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const std::vector<std::string> a = ownArguments();
        if (a.size() != 6 || a[1] != "--worker" || a[2] != "--pipe" || a[4] != "--service-pid") return;
        int code = 1;
        try {
            code = runInteractiveWorker(platformWorkerConnectAccess(), toWide(a[3]),
                                        static_cast<std::uint32_t>(std::stoul(a[5])), scriptedDispatch);
        } catch (...) {
            code = 1;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
};
[[maybe_unused]] ::testing::Environment* const scriptedWorker =
    ::testing::AddGlobalTestEnvironment(new ScriptedWorkerEnvironment);

// ---- The loopback broker ----

using testing::LoopbackBroker;

std::string serviceSessionMember(const Json& event, const char* key) { return jsonString(&jsonMember(&event, key)); }

// Waits up to `seconds` until `count` events match; answers the matches.
std::vector<Json> waitForEvents(const LoopbackBroker& broker, const std::filesystem::path& log,
                                const std::function<bool(const Json&)>& match, std::size_t count, int seconds = 30) {
    return broker.waitForEvents(log, match, count, seconds);
}

std::function<bool(const Json&)> received(const std::string& type) {
    return [type](const Json& e) { return serviceSessionMember(e, "event") == "received" && serviceSessionMember(e, "type") == type; };
}

// A "stream.unavailable" for the session, and one whose reason is "host_maintenance".
bool unavailableFor(const Json& e, const std::string& sessionId) {
    return received("stream.unavailable")(e) && serviceSessionMember(e, "text").find(jsonQuote(sessionId)) != std::string::npos;
}
bool maintenanceRefusal(const Json& e, const std::string& sessionId) {
    return unavailableFor(e, sessionId) &&
           serviceSessionMember(e, "text").find("\"reason\":\"host_maintenance\"") != std::string::npos;
}

// A "stream.unavailable" that ended the session, not a start refused while the display was held
// (those startPastMaintenance sends again).
bool sessionEnded(const Json& e) {
    return received("stream.unavailable")(e) &&
           serviceSessionMember(e, "text").find("\"reason\":\"host_maintenance\"") == std::string::npos;
}

// Sends a session start until the service takes it, as a broker does: a start refused with
// "host_maintenance" (the display catalog check or a restore the service runs once it is up
// holds the display meanwhile; how long depends on the machine's load) goes again once the
// service's newest capabilities no longer name that maintenance. `answered` matches the start's
// own answer; false when neither came within the wait.
// The service's newest capabilities name the "host_maintenance" that holds the display.
bool serviceInMaintenance(LoopbackBroker& broker, const std::filesystem::path& log) {
    const std::vector<Json> events = broker.events(log);
    for (auto e = events.rbegin(); e != events.rend(); ++e)
        if (received("host.capabilities")(*e))
            return serviceSessionMember(*e, "text").find("\"viewportFailureReason\":\"host_maintenance\"") !=
                   std::string::npos;
    return false;
}

bool startPastMaintenance(LoopbackBroker& broker, const std::filesystem::path& log, const std::string& start,
                          const std::string& sessionId, const std::function<bool(const Json&)>& answered) {
    const auto refusal = [&](const Json& e) { return maintenanceRefusal(e, sessionId); };
    const auto inMaintenance = [&] { return serviceInMaintenance(broker, log); };
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (std::size_t refusals = 0; Clock::now() < until; ++refusals) {
        broker.send(start);
        const std::vector<Json> seen =
            waitForEvents(broker, log, [&](const Json& e) { return refusal(e) || answered(e); }, refusals + 1);
        if (seen.size() <= refusals) return false;
        if (std::any_of(seen.begin(), seen.end(), answered)) return true;
        if (!eventually([&] { return !inMaintenance(); }, std::chrono::seconds(30))) return false;
    }
    return false;
}

std::string sessionStartText(const std::string& more = "") {
    return std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kSessionId +
           "\",\"width\":1280,\"height\":720" + more + "}";
}
std::string stopText() {
    return std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kSessionId +
           "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopRequestId +
           "\",\"reason\":\"user_requested\"}";
}
std::string stopStatusText() {
    return std::string("{\"type\":\"host.session.stop.status\",\"sessionId\":\"") + kSessionId +
           "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopRequestId + "\"}";
}

// Both stop answers: the stop itself, then the status asked for afterwards.
void expectStoppedAnswers(const LoopbackBroker& broker, const std::filesystem::path& log) {
    const std::vector<Json> answers = waitForEvents(broker, log, received("host.session.stopped"), 2);
    ASSERT_EQ(answers.size(), 2u);
    for (const Json& answer : answers) {
        const Json stopped = parseControlJson(serviceSessionMember(answer, "text"));
        EXPECT_EQ(serviceSessionMember(stopped, "sessionId"), kSessionId);
        EXPECT_EQ(serviceSessionMember(stopped, "stopRequestId"), kStopRequestId);
        EXPECT_EQ(jsonMember(&stopped, "workerQuiescent"), Json(true)) << serviceSessionMember(answer, "text");
        EXPECT_EQ(jsonMember(&stopped, "profileRequired"), Json(false));
    }
}

// This program as the host service: a bridge and its agent on the loopback test broker; the
// bridge's real launch starts this program as the worker.
class BridgeAgentE2e : public ::testing::Test {
protected:
    void SetUp() override {
        writeSimulatedSessions({{1, SessionState::Active, "alice", true, false}});
        ASSERT_TRUE(testing::registerSelfAsHostService(root, std::filesystem::read_symlink("/proc/self/exe")));
        ASSERT_NE(broker.port(), 0);
        WorkerLaunchAccess access = platformWorkerLaunchAccess();
        testing::watchWorkerLaunches(access, [this](const std::u16string&, std::uint32_t pid) { workerPid = pid; });
        BridgePlatform platform = platformBridgePlatform();
        platform.launchWorker = userWorkerLauncher(access);
        platform.hostAction = events.log();
        bridge = std::make_unique<ServiceBridge>(platform, BridgeNeighbours{});
        link = std::make_unique<ServiceBridgeAgentLink>(*bridge);
        agent = testing::startLoopbackAgent(*bridge, *link, links, tracker, broker.port(), kServiceSessionToken);
        ASSERT_EQ(waitForEvents(broker, log, received("host.capabilities"), 1).size(), 1u);
    }
    void TearDown() override {
        if (agent) agent->stop();
        agent.reset();
        EXPECT_FALSE(bridge->sessionActive());
        EXPECT_TRUE(::kill(static_cast<pid_t>(workerPid.load()), 0) != 0 && errno == ESRCH) << "no worker is left";
    }

    // The session start reaches the bridge, which launches this program as the worker and binds it;
    // `earlier` sessions of the test streamed before it.
    void startSession(const std::string& more = "", std::size_t earlier = 0) {
        broker.send(sessionStartText(more));
        ASSERT_TRUE(eventually([&] { return bridge->workerConnected(); }, std::chrono::seconds(30)))
            << "this program was launched as the worker and bound";
        ASSERT_NE(workerPid.load(), 0u);
        ASSERT_EQ(waitForEvents(broker, log, received("stream.stats"), earlier + 1).size(), earlier + 1);
    }

    void stopSession() {
        broker.send(stopText());
        ASSERT_EQ(waitForEvents(broker, log, received("host.session.stopped"), 1).size(), 1u);
        broker.send(stopStatusText());
        expectStoppedAnswers(broker, log);
    }

    ScopedLinuxRoot root;
    const std::filesystem::path log = root.path() / "channel.jsonl";
    LoopbackBroker broker{"test_broker_channel.py", {"--stdin", "--log", log.string(), "--lifetime", "120"}};
    testing::EventRecorder events;
    std::atomic<std::uint32_t> workerPid{0};
    std::unique_ptr<ServiceBridge> bridge;
    std::unique_ptr<ServiceBridgeAgentLink> link;
    BrokerStatusTracker tracker;
    AgentBrokerLinks links;
    std::unique_ptr<Agent> agent;
};

TEST_F(BridgeAgentE2e, FramesOfTheLaunchedWorkerReachTheBroker) {
    startSession();
    const std::vector<Json> stats = waitForEvents(broker, log, received("stream.stats"), 1);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(serviceSessionMember(stats[0], "text"),
              std::string("{\"type\":\"stream.stats\",\"sessionId\":\"") + kSessionId + "\",\"fps\":30}");
    const std::vector<Json> frames = waitForEvents(
        broker, log, [](const Json& e) { return serviceSessionMember(e, "event") == "received" && !serviceSessionMember(e, "head").empty(); }, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(jsonNumber(&jsonMember(&frames[0], "binary"), 0), 26.0);
    EXPECT_EQ(serviceSessionMember(frames[0], "head"), "01010000000000000000000073637269") << "kind 1, key frame, \"scri\"...";

    stopSession();
    const auto outcome = events.find(260);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].at("cause"), kCauseWorkerStopped);
    EXPECT_EQ(outcome[0].at("ok"), 1);
    EXPECT_TRUE(events.find(275).empty()) << "a worker that ended when asked is no crash";
}

// What one remote client relays can fail in the service, but never ends the machine's channel:
// a resize the host cannot take is refused, a display request without a monitor count is
// answered, and requests that cannot be answered at all, or that are no JSON, are dropped and
// counted. Only a broken frame (a binary one) still closes it.
TEST_F(BridgeAgentE2e, AClientsBadMessagesLeaveTheChannelUp) {
    startSession();
    const std::string correlation =
        "\"operationId\":\"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d\",\"nonce\":\"" + std::string(43, 'A') + "\"";
    struct Case {
        const char* name;
        std::string text;
        std::string answerType;  // empty: dropped
        std::string answerHas;
    };
    const Case cases[] = {
        {"resize the host cannot take",
         std::string("{\"type\":\"stream.resize\",\"sessionId\":\"") + kSessionId +
             "\",\"requestId\":\"q1\",\"resizeId\":\"r1\",\"epoch\":2,\"monitor\":\"0\",\"width\":1280,\"height\":720}",
         "stream.resize.failed",
         std::string("{\"type\":\"stream.resize.failed\",\"sessionId\":\"") + kSessionId +
             "\",\"requestId\":\"q1\",\"resizeId\":\"r1\",\"epoch\":2,\"reason\":\"unsupported_display_mode\","
             "\"unchanged\":true}"},
        {"display request with three monitors", "{\"type\":\"host.display.configure\"," + correlation + ",\"count\":3}",
         "", ""},
        {"display request without a nonce",
         "{\"type\":\"host.display.configure\",\"operationId\":\"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d\",\"count\":1}", "",
         ""},
        {"display cancel with a bad operation id",
         "{\"type\":\"host.display.cancel\",\"operationId\":\"x\",\"nonce\":\"" + std::string(43, 'A') + "\"}", "", ""},
        {"no JSON", "{\"type\":", "", ""},
        {"a ping whose id holds half a surrogate pair", "{\"type\":\"ping\",\"id\":\"\\ud83d\"}", "", ""},
    };
    std::uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broker.send(c.text);
        if (!c.answerType.empty()) {
            const std::vector<Json> answers = waitForEvents(broker, log, received(c.answerType), 1);
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(serviceSessionMember(answers[0], "text").rfind(c.answerHas, 0), 0u) << serviceSessionMember(answers[0], "text");
        } else {
            ++dropped;
            eventually([&] { return agent->droppedControlMessages() >= dropped; }, std::chrono::seconds(30));
            EXPECT_EQ(agent->droppedControlMessages(), dropped);
        }
    }
    EXPECT_TRUE(bridge->workerConnected()) << "the session goes on";
    stopSession();
    const auto handshakes = waitForEvents(
        broker, log, [](const Json& e) { return serviceSessionMember(e, "event") == "handshake"; }, 1);
    EXPECT_EQ(handshakes.size(), 1u) << "one connection all along";

    broker.command("{\"binary\":\"{}\"}");
    EXPECT_EQ(waitForEvents(broker, log, [](const Json& e) { return serviceSessionMember(e, "event") == "handshake"; }, 2).size(), 2u)
        << "a binary frame still ends the connection";
}

bool handshake(const Json& e) { return serviceSessionMember(e, "event") == "handshake"; }
bool videoFrame(const Json& e) {
    return serviceSessionMember(e, "event") == "received" && serviceSessionMember(e, "head").rfind("01", 0) == 0;
}

std::size_t countEvents(const LoopbackBroker& broker, const std::filesystem::path& log,
                        const std::function<bool(const Json&)>& match) {
    const std::vector<Json> all = broker.events(log);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), match));
}

// The keyboard records the simulated machine was given, as "wScan/dwFlags".
std::vector<std::string> injectedKeys() {
    std::vector<std::string> keys;
    for (const std::string& line : readRecordedInput()) {
        const Json record = parseControlJson(line);
        if (serviceSessionMember(record, "input") != "keyboard") continue;
        keys.push_back(std::to_string(static_cast<long long>(jsonNumber(&jsonMember(&record, "wScan"), -1))) + "/" +
                       std::to_string(static_cast<long long>(jsonNumber(&jsonMember(&record, "dwFlags"), -1))));
    }
    return keys;
}

// A stream session that takes text input.
const char kTextInput[] = ",\"mode\":\"stream\",\"textInputProtocol\":\"text-input-v1\"";

std::string textEvent(const std::string& jsonText) {
    return std::string("{\"type\":\"input\",\"sessionId\":\"") + kSessionId + "\",\"event\":\"text\",\"text\":\"" +
           jsonText + "\"}";
}

// However its worker ends while the session is open, the broker hears of the session's end with
// its cause, as the client must to stop waiting for the stream.
TEST_F(BridgeAgentE2e, AWorkerThatEndsWhileItsSessionIsOpenReachesTheBrokerAsTheSessionsEnd) {
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"killed", [this] { ::kill(static_cast<pid_t>(workerPid.load()), SIGKILL); }},
        {"its loop ended by itself",
         [this] {
             broker.send(std::string("{\"type\":\"input\",\"sessionId\":\"") + kSessionId + "\",\"event\":\"" +
                           kScriptedEndEvent + "\"}");
         }},
    };
    std::size_t ends = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The worker has taken the session start once its stream's first statistics came.
        ASSERT_NO_FATAL_FAILURE(startSession("", ends));
        c.end();
        const std::vector<Json> unavailable = waitForEvents(broker, log, received("stream.unavailable"), ++ends);
        ASSERT_EQ(unavailable.size(), ends);
        EXPECT_EQ(serviceSessionMember(unavailable.back(), "text"),
                  std::string("{\"type\":\"stream.unavailable\",\"sessionId\":\"") + kSessionId +
                      "\",\"reason\":\"worker_failed\"}");
        EXPECT_TRUE(eventually([&] { return !bridge->sessionActive(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(workerPid.load()), 0) != 0 && errno == ESRCH; },
                               std::chrono::seconds(30)));
    }
    EXPECT_EQ(waitForEvents(broker, log, handshake, 1).size(), 1u) << "one connection all along";
}

// ---- The built service ----

// Sets an environment variable for this process and the ones it starts, for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// ZorvaneHost --service started as the simulated control manager starts it; killed and reaped
// when the object ends unless it exited before.
using testing::ServiceProcess;

// Processes whose parent is `parent` and whose command line holds `argument`.
std::vector<pid_t> childrenWith(pid_t parent, const std::string& argument) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (arguments.find(argument) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// A listening worker pipe under the simulated machine's run folder (gone once the worker
// connected).
bool workerPipeListening(const std::filesystem::path& root) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root / "run", error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename().string().find("ZorvaneHost.Worker.") != std::string::npos) return true;
    }
    return false;
}

// The "values" of every "hostAction" event in the service's operational log with this action.
std::vector<Json> hostActions(const std::filesystem::path& root, int action) {
    std::ifstream in(root / "ProgramData/Zorvane/Host/events.jsonl");
    std::vector<Json> found;
    const std::string key = "\"action\":" + std::to_string(action) + ",";
    for (std::string line; std::getline(in, line);) {
        if (line.find(key) == std::string::npos) continue;
        const Json event = parseControlJson(line);
        found.push_back(jsonMember(&event, "values"));
    }
    return found;
}

std::vector<Json> outcomeEvents(const std::filesystem::path& root) { return hostActions(root, 260); }

class ServiceSessionE2e : public LinuxRootTest {
protected:
    void SetUp() override {
        // The default simulated machine: a name and an SMBIOS table for the enrollment, the
        // service installed as setup leaves it, and alice at the console, unlocked.
        testing::SimulatedMachine machine;
        machine.ownedMonitor = true;
        ASSERT_TRUE(testing::layOutSimulatedMachine(root, machine));
        ensureHostDataDirectories();
    }

    // The test broker (HTTPS with its own CA, its channel log, alive for `lifetime` seconds) and
    // the service started beside it, which the CA is trusted for.
    struct RunningService {
        // `brokerArguments` go to the test broker after its own.
        RunningService(const std::filesystem::path& folder, const char* lifetime,
                       std::vector<std::string> brokerArguments = {})
            : log(folder / "channel.jsonl"),
              ca(folder / "ca.pem"),
              broker("test_broker.py", withArguments({"--ca-file", ca.string(), "--channel-log", log.string(),
                                                      "--channel-stdin", "--lifetime", lifetime},
                                                     std::move(brokerArguments))),
              trust("SSL_CERT_FILE", ca.string()),
              service({"--service"}) {}
        static std::vector<std::string> withArguments(std::vector<std::string> own, std::vector<std::string> more) {
            own.insert(own.end(), more.begin(), more.end());
            return own;
        }
        std::filesystem::path log, ca;
        LoopbackBroker broker;
        ScopedVariable trust;
        ServiceProcess service;
    };

    // The running service enrolled with the test broker, its channel accepted.
    void enrollRunningService(const RunningService& started) {
        const LoopbackBroker& broker = started.broker;
        const std::filesystem::path& log = started.log;
        ASSERT_NE(broker.port(), 0);
        ASSERT_TRUE(testing::waitForHostServiceState(kServiceRunning));

        const std::string origin = "https://localhost:" + std::to_string(broker.port());
        const ProgramRun enroll = runProgram(builtProgram("ZorvaneHostTool"), {"--enroll-stdin"},
                                             "{\"serverOrigin\":" + jsonQuote(origin) + ",\"code\":\"E2E-CODE\"}");
        ASSERT_EQ(enroll.exitCode, 0) << enroll.err;

        // The display status probe may have announced them again already.
        ASSERT_GE(waitForEvents(broker, log, received("host.capabilities"), 1).size(), 1u);
        const auto acknowledged = waitForEvents(
            broker, log,
            [](const Json& e) {
                return serviceSessionMember(e, "event") == "sent" && serviceSessionMember(e, "text").find("host.capabilities.ack") != std::string::npos;
            },
            1);
        ASSERT_GE(acknowledged.size(), 1u);
    }
};

TEST_F(ServiceSessionE2e, EnrolledServiceGoesOnlineAndRunsAPlainSessionWithItsWorker) {
    RunningService running(root.path(), "150");
    LoopbackBroker& broker = running.broker;
    const std::filesystem::path& log = running.log;
    ServiceProcess& service = running.service;
    // The accepting acknowledgement, then the status pipe of the running service says online.
    enrollRunningService(running);
    if (HasFatalFailure()) return;
    const BrokerStatusPipeAccess pipes = platformBrokerStatusPipeAccess();
    const std::uint64_t created = pipes.processCreationTime(pipes.openProcess(static_cast<std::uint32_t>(service.pid())));
    ASSERT_NE(created, 0u);
    std::optional<BrokerStatus> status;
    for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
        try {
            status = readBrokerStatus(brokerStatusPipeName(static_cast<std::uint32_t>(service.pid())),
                                      static_cast<std::uint32_t>(service.pid()), created, false);
            if (status->phase == kBrokerOnline) break;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_STREQ(brokerPhaseName(status->phase), "online");

    // A plain session with the service's own worker.
    ASSERT_TRUE(startPastMaintenance(broker, log, sessionStartText(), kSessionId, received("stream.info")))
        << "the session started";
    ASSERT_TRUE(eventually([&] { return !workerPipeListening(root.path()); }, std::chrono::seconds(30)))
        << "the worker connected";
    // The worker took the session start once the client hears from its stream.
    const auto fromStream = [](const Json& e) {
        return serviceSessionMember(e, "event") == "received" && serviceSessionMember(e, "type").starts_with("stream.");
    };
    ASSERT_FALSE(waitForEvents(broker, log, fromStream, 1).empty()) << "the worker's stream answered";
    // The display status probe's short-lived worker may still be ending beside the session's; no
    // probe starts while the session is open, so the session's worker is the one that stays.
    std::vector<pid_t> workers;
    eventually([&] {
        workers = childrenWith(service.pid(), "--worker");
        return workers.size() == 1;
    }, std::chrono::seconds(30));
    ASSERT_EQ(workers.size(), 1u) << "the service launched its worker";

    broker.send(stopText());
    ASSERT_EQ(waitForEvents(broker, log, received("host.session.stopped"), 1).size(), 1u);
    broker.send(stopStatusText());
    expectStoppedAnswers(broker, log);
    const std::vector<Json> outcomes = outcomeEvents(root.path());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(jsonNumber(&jsonMember(&outcomes[0], "cause"), 0), static_cast<double>(kCauseWorkerStopped));
    EXPECT_EQ(jsonMember(&outcomes[0], "ok"), Json(true)) << "asked to stop";
    // A probe may start once the session has ended: only the session's worker must be gone.
    EXPECT_TRUE(::kill(workers[0], 0) != 0 && errno == ESRCH) << "the worker ended and was reaped";

    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
    EXPECT_TRUE(::kill(workers[0], 0) != 0 && errno == ESRCH) << "no worker is left";
}

// A start the host cannot take gets its answer, "stream.unavailable" with a reason, and the event
// log keeps the real cause: for a stream size the worker refuses, its stream's start stage (1)
// with the code of "encoder_format_unsupported" (13); for the session id and the epoch, which
// the service refuses itself, the refusal (stage 50) with its cause (1 the id, 2 the epoch).
TEST_F(ServiceSessionE2e, StartsTheHostCannotTakeAreAnsweredWithTheirCauseLogged) {
    RunningService running(root.path(), "300");
    LoopbackBroker& broker = running.broker;
    const std::filesystem::path& log = running.log;
    ServiceProcess& service = running.service;
    enrollRunningService(running);
    if (HasFatalFailure()) return;

    struct Case {
        const char* name;
        std::string sessionId;
        std::string members;
        std::string reason;
        bool worker;  // the worker refuses it (and its session ends), not the service
        std::vector<std::pair<const char*, double>> cause;  // the event that names the cause
    };
    const Case cases[] = {
        {"width 127", "refused-width-127", R"("width":127,"height":720)", "encoder_failed", true,
         {{"stage", 201}, {"error", 13}}},
        {"width 3842", "refused-width-3842", R"("width":3842,"height":720)", "encoder_failed", true,
         {{"stage", 201}, {"error", 13}}},
        {"81-character id", std::string(81, 'a'), R"("width":1280,"height":720)", "virtual_display_required", false,
         {{"stage", 50}, {"error", 3}, {"cause", 1}}},
        {"epoch 65536", "refused-epoch-65536", R"("width":1280,"height":720,"epoch":65536)", "virtual_display_required",
         false, {{"stage", 50}, {"error", 3}, {"cause", 2}}},
        {"epoch 1.5", "refused-epoch-1-5", R"("width":1280,"height":720,"epoch":1.5)", "virtual_display_required", false,
         {{"stage", 50}, {"error", 3}, {"cause", 2}}},
    };
    auto causes = [&](const Case& c) {
        std::size_t n = 0;
        for (const Json& values : hostActions(root.path(), 200)) {
            bool all = true;
            for (const auto& [key, value] : c.cause) all = all && jsonNumber(&jsonMember(&values, key), -1) == value;
            n += all;
        }
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t causesBefore = causes(c);
        const std::size_t outcomesBefore = outcomeEvents(root.path()).size();
        const std::string refused = "{\"type\":\"stream.unavailable\",\"sessionId\":" + jsonQuote(c.sessionId) +
                                    ",\"reason\":" + jsonQuote(c.reason) + "}";
        const std::string start =
            "{\"type\":\"session.start\",\"mode\":\"stream\",\"sessionId\":" + jsonQuote(c.sessionId) + "," + c.members + "}";
        // Any answer for this id but a maintenance refusal, which is sent again.
        const auto answer = [&](const Json& e) {
            return unavailableFor(e, c.sessionId) && !maintenanceRefusal(e, c.sessionId);
        };
        const bool answered = startPastMaintenance(broker, log, start, c.sessionId, answer);
        EXPECT_TRUE(answered) << "an answer";
        if (!answered) continue;
        const std::vector<Json> answers = waitForEvents(broker, log, answer, 1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(serviceSessionMember(answers[0], "text"), refused);
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (causes(c) == causesBefore && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(causes(c), causesBefore + 1) << "the cause is logged";
        if (c.worker) {
            // The worker's session ends before the next start.
            while (outcomeEvents(root.path()).size() == outcomesBefore && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(outcomeEvents(root.path()).size(), outcomesBefore + 1);
        }
    }

    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

// The settings program saves the RDP account's credentials while the service runs: the service
// gets control 129 and sends its capabilities again; clearing them does the same once more.
TEST_F(ServiceSessionE2e, RdpCredentialsFromTheSettingsProgramReachTheRunningService) {
    RunningService running(root.path(), "150");
    LoopbackBroker& broker = running.broker;
    const std::filesystem::path& log = running.log;
    ServiceProcess& service = running.service;
    enrollRunningService(running);
    if (HasFatalFailure()) return;
    root.writeFile("machine/accounts.json",
                   R"({"users":[{"name":"alice","sid":"S-1-5-21-1-2-3-1001","password":"Correct-Horse-7"}]})");
    const auto rpc = [](const std::string& request) {
        return runProgram(builtProgram("ZorvaneHostTool"), {"--settings-rpc-stdin"}, request);
    };

    // The display status probe may announce the capabilities again by itself; each request
    // must add at least one announcement of its own.
    const auto announced = [&] { return waitForEvents(broker, log, received("host.capabilities"), 0).size(); };
    std::size_t before = announced();
    ProgramRun run = rpc(R"({"action":"saveRdpCredentials","username":"alice","password":"Correct-Horse-7",)"
                         R"("passwordConfirmation":"Correct-Horse-7"})");
    EXPECT_EQ(run.out, "{\"ok\":true,\"capabilitiesRefreshRequested\":true}\n") << run.err;
    EXPECT_GE(waitForEvents(broker, log, received("host.capabilities"), before + 1).size(), before + 1)
        << "sent again after 129";
    run = rpc(R"({"action":"status"})");
    EXPECT_NE(run.out.find(R"("windowsAccount":{"configured":true,"username":)"), std::string::npos) << run.out;

    before = announced();
    run = rpc(R"({"action":"clearRdpCredentials"})");
    EXPECT_EQ(run.out, "{\"ok\":true,\"capabilitiesRefreshRequested\":true}\n") << run.err;
    EXPECT_GE(waitForEvents(broker, log, received("host.capabilities"), before + 1).size(), before + 1);
    run = rpc(R"({"action":"status"})");
    EXPECT_NE(run.out.find(R"("windowsAccount":{"configured":false,)"), std::string::npos) << run.out;

    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

// The broker moves the RDP account's Remote Desktop session onto the console: the service starts
// its worker in that session, the worker connects it to the console, and the broker hears one
// final result. With another user unlocked at the console the same request is refused at once.
TEST_F(ServiceSessionE2e, ConsolePrepareMovesTheAccountsRdpSessionOntoTheConsole) {
    root.writeFile("machine/accounts.json", R"({"users":[{"name":"alice","sid":")" + simulatedUserSid("alice") +
                                                R"(","password":"Correct-Horse-7"},{"name":"bob","sid":")" +
                                                simulatedUserSid("bob") + R"("}]})");
    // The hand-off needs the native display provider with its virtual display ready.
    root.writeFile("ProgramData/Zorvane/Host/native-display.json",
                   R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000"})");
    const std::string account = R"({"id":2,"state":"active","userName":"alice","protocol":2,"logonId":77})";
    root.writeFile("machine/sessions.json", R"({"sessions":[{"id":0,"state":"disconnected","userName":""},)"
                                            R"({"id":1,"state":"active","userName":"","console":true},)" +
                                                account + "]}");
    const ProgramRun saved =
        runProgram(builtProgram("ZorvaneHostTool"), {"--settings-rpc-stdin"},
                   R"({"action":"saveRdpCredentials","username":"alice","password":"Correct-Horse-7",)"
                   R"("passwordConfirmation":"Correct-Horse-7"})");
    ASSERT_NE(saved.out.find("\"ok\":true"), std::string::npos) << saved.out << saved.err;

    RunningService running(root.path(), "150");
    LoopbackBroker& broker = running.broker;
    const std::filesystem::path& log = running.log;
    enrollRunningService(running);
    if (HasFatalFailure()) return;
    const auto offered = [](const Json& e) {
        return received("host.capabilities")(e) &&
               serviceSessionMember(e, "text").find("\"consoleRecoveryAvailable\":true") != std::string::npos;
    };
    ASSERT_FALSE(waitForEvents(broker, log, offered, 1).empty()) << "the capabilities offer the hand-off";

    const auto prepare = [&](const std::string& operationId) {
        const std::string correlation = "\"operationId\":" + jsonQuote(operationId) +
                                        ",\"nonce\":\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9\"";
        broker.send("{\"type\":\"host.console.prepare\"," + correlation + ",\"userConfirmed\":true}");
        const std::vector<Json> results = waitForEvents(
            broker, log,
            [&](const Json& e) {
                return received("host.console.result")(e) && serviceSessionMember(e, "text").find(operationId) != std::string::npos;
            },
            1);
        return std::make_pair(correlation, results.empty() ? std::string() : serviceSessionMember(results[0], "text"));
    };

    const auto [moved, movedResult] = prepare("0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(movedResult, "{\"type\":\"host.console.result\"," + moved +
                               ",\"ok\":true,\"attempted\":true,\"reason\":\"\",\"systemError\":0}");
    EXPECT_EQ(simulatedConsoleSessionId(readSimulatedSessions()), 2u) << "the account's session is on the console";

    // Bob signs in at the console; alice is back in a Remote Desktop session.
    root.writeFile("machine/sessions.json", R"({"sessions":[{"id":0,"state":"disconnected","userName":""},)"
                                            R"({"id":1,"state":"active","userName":"bob","console":true},)" +
                                                account + "]}");
    const auto [refused, refusedResult] = prepare("1f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(refusedResult, "{\"type\":\"host.console.result\"," + refused +
                                 ",\"ok\":false,\"attempted\":false,\"reason\":\"console_in_use\"}");

    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(running.service.wait(std::chrono::seconds(30)), 0);
}

// The broker asks for the diagnostics report; the `count`-th answer's report, checked against its
// bound (null when it did not come or is not an object).
Json requestDiagnostics(LoopbackBroker& broker, const std::filesystem::path& log, std::size_t count,
                        std::string& reportText) {
    broker.send(R"({"type":"host.diagnostics.request"})");
    const std::vector<Json> answers = waitForEvents(broker, log, received("host.diagnostics"), count);
    if (answers.size() < count) return Json();
    const std::string text = serviceSessionMember(answers[count - 1], "text");
    const std::string envelope = R"({"type":"host.diagnostics","report":)";
    if (!text.starts_with(envelope) || !text.ends_with("}")) return Json();
    reportText = text.substr(envelope.size(), text.size() - envelope.size() - 1);
    EXPECT_LE(reportText.size(), 6144u) << reportText;
    const Json report = parseControlJson(reportText);
    EXPECT_EQ(jsonString(&jsonMember(&report, "protocol")), "host-diagnostics-v1");
    broker.send(R"({"type":"host.diagnostics.ack","accepted":true})");
    return report;
}

// What the broker's diagnostics request gets from a running service with native display mode on:
// the native snapshot ("available", with its recovery fragment), the console readiness, the
// device inventory, the encoder object and the events, within the report's bound; during a
// session the encoder is observed while the other sections stay.
TEST_F(ServiceSessionE2e, DiagnosticsWithNativeDisplayModeCarryTheNativeConsoleAndEncoderSections) {
    // The host's virtual display driver, and the native provider configured for it.
    const ProgramRun laid =
        runProgram("/usr/bin/python3", {std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py",
                                        root.path().string(), "--programs", ZORVANE_BIN_DIR, "--replace",
                                        "--virtual-display"});
    ASSERT_EQ(laid.exitCode, 0) << laid.err;
    root.writeFile("ProgramData/Zorvane/Host/native-display.json",
                   R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000"})");
    RunningService running(root.path(), "150", {"--channel-ack", R"({"diagnosticsProtocol":"host-diagnostics-v1"})"});
    LoopbackBroker& broker = running.broker;
    const std::filesystem::path& log = running.log;
    enrollRunningService(running);
    if (HasFatalFailure()) return;

    std::string reportText;
    const Json report = requestDiagnostics(broker, log, 1, reportText);
    ASSERT_TRUE(report.isObject()) << reportText;
    const Json& native = jsonMember(&report, "native");
    ASSERT_TRUE(native.isObject()) << reportText;
    EXPECT_EQ(jsonMember(&native, "available"), Json(true)) << reportText;
    EXPECT_EQ(jsonMember(&native, "leaseActive"), Json(true)) << reportText;
    const Json& recovery = jsonMember(&native, "recovery");
    ASSERT_TRUE(recovery.isObject()) << reportText;
    EXPECT_TRUE(jsonMember(&recovery, "records").isObject()) << reportText;
    const Json& console = jsonMember(&report, "consoleRecovery");
    ASSERT_TRUE(console.isObject()) << reportText;
    EXPECT_EQ(jsonMember(&console, "eligible"), Json(false)) << "no RDP account is configured";
    const Json& encoder = jsonMember(&report, "encoder");
    ASSERT_TRUE(encoder.isObject()) << reportText;
    EXPECT_EQ(jsonString(&jsonMember(&encoder, "protocol")), "host-encoder-diagnostics-v1") << reportText;
    EXPECT_EQ(jsonMember(&encoder, "observed"), Json(false)) << "no session runs";
    EXPECT_TRUE(jsonMember(&report, "events").isArray()) << reportText;
    EXPECT_TRUE(jsonMember(&report, "devices").isObject()) << reportText;

    // A display v2 session as the broker starts one; the worker reports its encoder to the
    // service with its first statistics.
    ASSERT_TRUE(startPastMaintenance(broker, log,
                                     std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kSessionId +
                                         "\",\"mode\":\"stream\",\"monitor\":\"0\",\"width\":1280,\"height\":720,"
                                         "\"resizeProtocol\":\"epoch-v1\",\"epoch\":1}",
                                     kSessionId, received("stream.stats")))
        << "the session streams";
    Json during;
    for (std::size_t count = 2; count <= 21; ++count) {
        during = requestDiagnostics(broker, log, count, reportText);
        if (jsonMember(&jsonMember(&during, "encoder"), "observed") == Json(true)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(during.isObject()) << reportText;
    const Json& observed = jsonMember(&during, "encoder");
    EXPECT_EQ(jsonMember(&observed, "observed"), Json(true)) << reportText;
    ASSERT_TRUE(jsonMember(&observed, "tracks").isArray()) << reportText;
    EXPECT_FALSE(std::get<JsonArray>(jsonMember(&observed, "tracks")).empty()) << reportText;
    const Json& nativeDuring = jsonMember(&during, "native");
    EXPECT_EQ(jsonMember(&nativeDuring, "available"), Json(true)) << reportText;
    EXPECT_EQ(jsonMember(&nativeDuring, "leaseActive"), Json(true)) << reportText;
    EXPECT_TRUE(jsonMember(&nativeDuring, "recovery").isObject()) << reportText;
    EXPECT_TRUE(jsonMember(&during, "consoleRecovery").isObject()) << reportText;
    EXPECT_TRUE(jsonMember(&during, "devices").isObject()) << reportText;
    EXPECT_TRUE(jsonMember(&during, "events").isArray()) << reportText;

    broker.send(stopText());
    ASSERT_EQ(waitForEvents(broker, log, received("host.session.stopped"), 1).size(), 1u);
    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(running.service.wait(std::chrono::seconds(30)), 0);
}

// During a session the report carries its encoder object, observed from the statistics that
// name the session (those of a session with the epoch protocol).
TEST_F(ServiceSessionE2e, DiagnosticsDuringASessionCarryItsEncoder) {
    RunningService running(root.path(), "150", {"--channel-ack", R"({"diagnosticsProtocol":"host-diagnostics-v1"})"});
    LoopbackBroker& broker = running.broker;
    const std::filesystem::path& log = running.log;
    enrollRunningService(running);
    if (HasFatalFailure()) return;
    std::string start = sessionStartText();
    start.insert(start.size() - 1, R"(,"resizeProtocol":"epoch-v1","epoch":4)");
    // The worker reports its encoder to the service with its first statistics.
    ASSERT_TRUE(startPastMaintenance(broker, log, start, kSessionId, received("stream.stats"))) << "the session streams";

    std::string reportText;
    Json report;
    for (std::size_t count = 1; count <= 20; ++count) {
        report = requestDiagnostics(broker, log, count, reportText);
        if (jsonMember(&jsonMember(&report, "encoder"), "observed") == Json(true)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const Json& encoder = jsonMember(&report, "encoder");
    EXPECT_EQ(jsonMember(&encoder, "observed"), Json(true)) << reportText;
    ASSERT_TRUE(jsonMember(&encoder, "tracks").isArray()) << reportText;
    EXPECT_FALSE(std::get<JsonArray>(jsonMember(&encoder, "tracks")).empty()) << reportText;
    EXPECT_EQ(jsonMember(&jsonMember(&report, "native"), "available"), Json(false)) << "native display mode is off";

    broker.send(stopText());
    ASSERT_EQ(waitForEvents(broker, log, received("host.session.stopped"), 1).size(), 1u);
    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(running.service.wait(std::chrono::seconds(30)), 0);
}

// The display helper's own virtual display, installed and owned, beside the console's display:
// monitor "0" shown, monitor "1" taken off the desktop.
void layOutHelperOwnedDisplay(const ScopedLinuxRoot& root) {
    root.writeFile("machine/devices.json",
                   R"({"nodes":[{"instanceId":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000",)"
                   R"("class":"{4D36E968-E325-11CE-BFC1-08002BE10318}","hardwareIds":["Root\\QrvVDD"],)"
                   R"("present":true,"started":true,"interfaces":[{"path":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"}]}]})");
    std::ifstream in(root.path() / "machine/registry.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json registry = parseControlJson(text.str());
    JsonObject& keys = std::get<JsonObject>(std::get<JsonObject>(registry)["keys"]);
    keys["HKLM\\SOFTWARE\\Zorvane\\Display"] = parseControlJson(
        R"({"DeviceInstance":{"type":"REG_SZ","data":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000"},)"
        R"("PackagePath":{"type":"REG_SZ","data":"C:\\Zorvane\\driver"}})");
    keys["HKLM\\SOFTWARE\\Hollowquill\\VirtualDisplayDriver"] =
        parseControlJson(R"({"VDDPATH":{"type":"REG_SZ","data":"C:\\Zorvane\\driver"}})");
    root.writeFile("machine/registry.json", serializeJson(&registry));
    root.writeFile("machine/displays.json",
                   R"({"monitors":[{"name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":2560,"height":1440,"primary":true},)"
                   R"({"name":"\\\\.\\DISPLAY2","left":2560,"top":0,"width":1920,"height":1080,"hostMonitor":"0",)"
                   R"("connector":1,"adapterPath":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"},)"
                   R"({"name":"\\\\.\\DISPLAY3","left":4480,"top":0,"width":1920,"height":1080,"hostMonitor":"1",)"
                   R"("connector":2,"detached":true,"adapterPath":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"}]})");
}

std::vector<std::string> shownOwnedMonitors() {
    std::vector<std::string> ids;
    for (const SimulatedMonitor& monitor : simulatedGdiMonitors(readSimulatedDisplays()))
        if (!monitor.hostMonitor.empty()) ids.push_back(monitor.hostMonitor);
    return ids;
}

TEST_F(ServiceSessionE2e, DisplayConfigureShowsBothOwnedMonitorsThroughAWorkerInAlicesSession) {
    layOutHelperOwnedDisplay(root);
    ASSERT_EQ(shownOwnedMonitors(), std::vector<std::string>{"0"});
    RunningService running(root.path(), "150");
    LoopbackBroker& broker = running.broker;
    const std::filesystem::path& log = running.log;
    enrollRunningService(running);
    if (HasFatalFailure()) return;

    const auto correlation = [](const char* operationId) {
        return std::string("\"operationId\":\"") + operationId + "\",\"nonce\":\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9\"";
    };
    // The enrollment's reload may replace the channel just after its first acknowledgement; a
    // request sent into the connection that went is sent again on the one that replaced it.
    const auto count = [&](const std::function<bool(const Json&)>& match) {
        std::size_t n = 0;
        for (const Json& e : broker.events(log)) n += match(e) ? 1 : 0;
        return n;
    };
    const auto handshake = [](const Json& e) { return serviceSessionMember(e, "event") == "handshake"; };
    const auto resultFor = [](const char* operationId) {
        return [operationId](const Json& e) {
            return received("host.display.result")(e) && serviceSessionMember(e, "text").find(operationId) != std::string::npos;
        };
    };
    const auto resultOf = [&](const char* operationId) {
        const std::vector<Json> results = waitForEvents(broker, log, resultFor(operationId), 1);
        return results.empty() ? Json() : parseControlJson(serviceSessionMember(results[0], "text"));
    };
    const auto sendAnswered = [&](const std::vector<std::string>& texts, const char* operationId) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::size_t connections = count(handshake);
            for (const std::string& text : texts) broker.send(text);
            const auto until = Clock::now() + std::chrono::seconds(30);
            while (Clock::now() < until && count(resultFor(operationId)) == 0 && count(handshake) == connections)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (count(resultFor(operationId)) != 0 || count(handshake) == connections) return;
        }
    };
    // The second request arrives while the first one runs: only the first is answered. While the
    // service's startup maintenance holds the display (how long depends on the machine's load) a
    // request is refused at once, so the pair goes again, under new ids, once it is over.
    std::string firstId;
    std::string secondId;
    Json done;
    for (int attempt = 0; attempt < 5; ++attempt) {
        firstId = std::to_string(attempt) + "f8fad5b-d9cb-469f-a165-70867728950e";
        secondId = std::to_string(attempt) + "f8fad5b-d9cb-469f-a165-70867728950f";
        sendAnswered({"{\"type\":\"host.display.configure\"," + correlation(firstId.c_str()) + ",\"count\":2}",
                      "{\"type\":\"host.display.configure\"," + correlation(secondId.c_str()) + ",\"count\":2}"},
                     firstId.c_str());
        done = resultOf(firstId.c_str());
        const bool heldByMaintenance = done.isObject() && jsonMember(&done, "ok") == Json(false) &&
                                       serializeJson(&done).find("\"viewportFailureReason\":\"host_maintenance\"") !=
                                           std::string::npos;
        if (!heldByMaintenance) break;
        ASSERT_TRUE(eventually([&] { return !serviceInMaintenance(broker, log); }, std::chrono::seconds(60)))
            << "the startup maintenance ends";
    }
    const char* second = secondId.c_str();
    const auto channelEvents = [&] {
        std::string seen;
        for (const Json& e : broker.events(log))
            if (serviceSessionMember(e, "event") != "received" && serviceSessionMember(e, "event") != "sent") seen += serializeJson(&e) + "\n";
        return seen;
    };
    ASSERT_TRUE(done.isObject()) << "no host.display.result; the channel saw:\n" << channelEvents();
    EXPECT_EQ(jsonMember(&done, "ok"), Json(true)) << serializeJson(&done);
    EXPECT_EQ(jsonString(&jsonMember(&done, "nonce")), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9");
    EXPECT_EQ(jsonMember(&done, "count"), Json(2.0));
    EXPECT_TRUE(jsonMember(&done, "capabilities").isObject());
    EXPECT_EQ(shownOwnedMonitors(), (std::vector<std::string>{"0", "1"})) << "both owned monitors are on the desktop";

    const char* third = "2f8fad5b-d9cb-469f-a165-70867728950e";
    sendAnswered({"{\"type\":\"host.display.configure\"," + correlation(third) + ",\"count\":1}",
                  "{\"type\":\"host.display.cancel\"," + correlation(third) + "}"},
                 third);
    const Json cancelled = resultOf(third);
    EXPECT_EQ(jsonMember(&cancelled, "ok"), Json(false));
    EXPECT_EQ(jsonString(&jsonMember(&cancelled, "reason")), "operation_cancelled");
    for (const Json& e : broker.events(log)) {
        if (!received("host.display.result")(e)) continue;
        EXPECT_EQ(serviceSessionMember(e, "text").find(second), std::string::npos) << "the second went unanswered";
    }

    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(running.service.wait(std::chrono::seconds(30)), 0);
}

// A client that sends one UTF-16 unit per key event sends the first half of an emoji alone: the
// worker's text check refuses that one event, the whole pair after it is typed, and the channel
// that carries every session of the machine stays the one it was while the stream goes on.
TEST_F(ServiceSessionE2e, HalfASurrogatePairIsRefusedAloneAndTheWholePairIsTyped) {
    RunningService running(root.path(), "150");
    LoopbackBroker& broker = running.broker;
    const std::filesystem::path& log = running.log;
    enrollRunningService(running);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startPastMaintenance(broker, log, sessionStartText(kTextInput), kSessionId, received("stream.info")))
        << "the session started";
    const std::size_t framesBefore = waitForEvents(broker, log, videoFrame, 1).size();
    ASSERT_GE(framesBefore, 1u);

    broker.send(textEvent("\\ud83d"));
    broker.send(textEvent("\\ud83d\\ude00"));
    broker.send("{\"type\":\"ping\",\"id\":\"after-the-half\"}");
    const std::vector<Json> pongs = waitForEvents(broker, log, received("pong"), 1);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(serviceSessionMember(pongs[0], "text"), "{\"type\":\"pong\",\"id\":\"after-the-half\"}");
    // Unicode key down (4) and up (6) of each UTF-16 unit of U+1F600, and nothing of the half.
    const std::vector<std::string> pair = {"55357/4", "55357/6", "56832/4", "56832/6"};
    EXPECT_TRUE(eventually([&] { return injectedKeys().size() >= pair.size(); }, std::chrono::seconds(30)));
    EXPECT_EQ(injectedKeys(), pair);
    EXPECT_GT(waitForEvents(broker, log, videoFrame, framesBefore + 1).size(), framesBefore) << "the stream goes on";

    broker.send(stopText());
    ASSERT_EQ(waitForEvents(broker, log, received("host.session.stopped"), 1).size(), 1u);
    EXPECT_EQ(waitForEvents(broker, log, handshake, 1).size(), 1u) << "one connection all along";
    EXPECT_EQ(countEvents(broker, log, sessionEnded), 0u);
}

// One event of 10 000 line feeds is 30 KB on the wire and over 70 KB as the service writes it
// for the worker, more than the worker takes: that event is refused alone, the session streams on
// and the next event is typed.
TEST_F(ServiceSessionE2e, AnEventThatOutgrowsTheWorkersFrameIsRefusedAloneAndTheSessionStreamsOn) {
    RunningService running(root.path(), "150");
    LoopbackBroker& broker = running.broker;
    const std::filesystem::path& log = running.log;
    enrollRunningService(running);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startPastMaintenance(broker, log, sessionStartText(kTextInput), kSessionId, received("stream.info")))
        << "the session started";

    std::string lines;
    for (int i = 0; i < 10000; ++i) lines += "a\\n";
    broker.send(textEvent(lines));
    broker.send(textEvent("ok"));
    // 'o' (111) and 'k' (107), each down and up.
    const std::vector<std::string> typed = {"111/4", "111/6", "107/4", "107/6"};
    EXPECT_TRUE(eventually([&] { return injectedKeys().size() >= typed.size(); }, std::chrono::seconds(30)));
    EXPECT_EQ(injectedKeys(), typed);
    const std::size_t framesBefore = waitForEvents(broker, log, videoFrame, 1).size();
    EXPECT_GT(waitForEvents(broker, log, videoFrame, framesBefore + 1).size(), framesBefore) << "the session streams on";

    broker.send(stopText());
    ASSERT_EQ(waitForEvents(broker, log, received("host.session.stopped"), 1).size(), 1u);
    EXPECT_EQ(waitForEvents(broker, log, handshake, 1).size(), 1u) << "one connection all along";
    EXPECT_EQ(countEvents(broker, log, sessionEnded), 0u);
}

// ---- The service's own wiring, in this program ----

// The service's components as the service makes them (makeServiceComponents, then its
// registration: the credential, createBridge and the agent) in this program, on the test broker;
// the bridge's real launch starts this program as the worker. A session whose thread cannot start
// is answered, and so is its stop, and the next session streams.
TEST_F(ServiceSessionE2e, ASessionWhoseThreadCannotStartIsAnsweredAndTheNextStreamsThroughTheServicesWiring) {
    writeSimulatedSessions({{1, SessionState::Active, "alice", true, false}});
    ASSERT_TRUE(testing::registerSelfAsHostService(root, std::filesystem::read_symlink("/proc/self/exe")));
    const std::filesystem::path log = root.path() / "channel.jsonl";
    const std::filesystem::path ca = root.path() / "ca.pem";
    LoopbackBroker broker("test_broker.py", {"--ca-file", ca.string(), "--channel-log", log.string(),
                                             "--channel-stdin", "--lifetime", "150"});
    ASSERT_NE(broker.port(), 0);
    ScopedVariable trust("SSL_CERT_FILE", ca.string());
    Credentials registered;
    registered.origin = toWide("https://localhost:" + std::to_string(broker.port()));
    registered.hostId = "host-0";
    registered.token = kServiceSessionToken;
    registered.desktopId = "desk-0";
    saveHostCredential(registered);

    std::unique_ptr<ServiceComponents> service = makeServiceComponents(platformServiceEventAccess());
    ASSERT_TRUE(service->loadCredential());
    service->createBridge(nullptr);
    service->createAndStartAgent();
    ASSERT_GE(waitForEvents(broker, log, received("host.capabilities"), 1).size(), 1u);

    const std::string refusedId = "7a1b2c3d-4e5f-4a60-8b7c-9d0e1f2a3b4c";
    const std::string refusedAnswer =
        "{\"type\":\"stream.unavailable\",\"sessionId\":\"" + refusedId + "\",\"reason\":\"worker_failed\"}";
    const auto refusedStart = [&](const Json& e) {
        return unavailableFor(e, refusedId) && !maintenanceRefusal(e, refusedId);
    };
    {
        testing::RefusedThreadStarts refused(ThreadRole::session, 1);
        ASSERT_TRUE(startPastMaintenance(
            broker, log, "{\"type\":\"session.start\",\"sessionId\":\"" + refusedId + "\",\"width\":1280,\"height\":720}",
            refusedId, refusedStart))
            << "the session whose thread could not start is answered";
        EXPECT_EQ(refused.left(), 0u);
    }
    const std::vector<Json> answers = waitForEvents(broker, log, refusedStart, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(serviceSessionMember(answers[0], "text"), refusedAnswer);
    broker.send("{\"type\":\"session.stop\",\"sessionId\":\"" + refusedId +
                "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"1b2c3d4e-5f60-4a71-8b82-9c0d1e2f3a4b\","
                "\"reason\":\"user_requested\"}");
    const std::vector<Json> stopped = waitForEvents(broker, log, received("host.session.stopped"), 1);
    ASSERT_EQ(stopped.size(), 1u) << "its stop is answered";
    EXPECT_NE(serviceSessionMember(stopped[0], "text").find("\"workerQuiescent\":true"), std::string::npos)
        << serviceSessionMember(stopped[0], "text");

    // The next session streams: no "host_maintenance" for a console the refused one never took.
    ASSERT_TRUE(startPastMaintenance(broker, log, sessionStartText(), kSessionId, received("stream.stats")))
        << "the next session streams";
    broker.send(stopText());
    ASSERT_EQ(waitForEvents(broker, log, received("host.session.stopped"), 2).size(), 2u);
    broker.send(stopStatusText());
    const std::vector<Json> statuses = waitForEvents(broker, log, received("host.session.stopped"), 3);
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_NE(serviceSessionMember(statuses[2], "text").find("\"workerQuiescent\":true"), std::string::npos);

    service->stopAndDestroyAgent();
    service->destroyBridge();
    service.reset();
}

}  // namespace
}  // namespace host

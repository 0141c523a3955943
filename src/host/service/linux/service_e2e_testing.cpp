/*
 * Lets a test stand on either side of the host service: the test process can register itself as
 * the service and run an agent in-process, or start the built program as a child. Registration is
 * a JSON file under the simulated root, which ties the entry to this process by id and start time.
 * The child learns which service it is from one environment variable. Its owner object must
 * collect the exit status exactly once, either in the wait or in the destructor.
 */
#include "host/service/linux/service_e2e_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "display/profile/process_identity.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux/owned_child_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/time/wait_testing.h"
#include "servicecontrol/linux/simulated_scm.h"
#include "servicecontrol/service_control.h"
#include "host/worker/linux/worker_process_linux.h"

extern char** environ;

namespace host::testing {

std::unique_ptr<Agent> startLoopbackAgent(ServiceBridge& bridge, ServiceBridgeAgentLink& link, AgentBrokerLinks& links,
                                          BrokerStatusTracker& tracker, std::uint16_t port, const std::string& token) {
    links = serviceBrokerLinks(tracker);
    // Both arguments are ignored, so whatever origin the credentials hold, the channel goes to
    // this port. The port is captured by value because the callback outlives this call.
    links.endpoint = [port](const std::u16string&, const std::u16string&) {
        return ChannelEndpoint{false, u"127.0.0.1", port};
    };
    auto agent = std::make_unique<Agent>([](const std::u16string&) {}, &link, nullptr, &links);
    // Joined before start(), while the agent is not yet running.
    linkAgentStreamSide(*agent, bridge);
    AgentCredentials credentials;
    credentials.origin = u"http://127.0.0.1";
    credentials.hostId = "host-1";
    credentials.token = token;
    agent->start(credentials);
    return agent;
}

bool waitForHostServiceState(std::uint32_t state, std::chrono::milliseconds limit) {
    // This asks for "ZorvaneHost", so the "ZorvaneHostQa" entry written below does not satisfy it.
    return eventually([state] { return queryServiceRunning(u"ZorvaneHost").state == state; }, limit);
}

bool registerSelfAsHostService(const ScopedLinuxRoot& root, const std::filesystem::path& workerProgram) {
    const int self = openPidfd(::getpid());
    if (self < 0) {
        ADD_FAILURE() << "no process descriptor for this test process";
        return false;
    }
    // The descriptor must stay open until the identity has been read from it.
    const NativeStreamProcessIdentity identity = processIdentity(static_cast<std::uintptr_t>(self));
    ::close(self);
    // The worker compares with its own executable as the system names it.
    const std::string program = std::filesystem::weakly_canonical(workerProgram).string();
    root.writeFile("machine/services.json",
                   "{\"services\":{\"ZorvaneHostQa\":{\"command\":[" + jsonQuote(program) + ",\"--service\"],\"startType\":3,"
                   "\"state\":4,\"controlsAccepted\":5,\"win32ExitCode\":0,\"serviceExitCode\":0,\"checkPoint\":0,"
                   "\"waitHint\":0,\"processId\":" +
                       std::to_string(::getpid()) + ",\"processStart\":" + std::to_string(identity.creationTime) +
                       "}}}");
    return true;
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& arguments)
    : ServiceProcess(builtProgram("ZorvaneHost"), arguments) {}

ServiceProcess::ServiceProcess(const std::filesystem::path& programPath, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{programPath.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment;
    const std::string variable = std::string(kSimulatedServiceVariable) + "=";
    // An inherited value is dropped so the child sees just one. The prefix includes "=", so a
    // variable whose name is merely longer is kept.
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with(variable)) environment.emplace_back(*e);
    environment.push_back(variable + "ZorvaneHost");
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Killed with this process: a service left by a killed test would serve on for good.
    pid_ = testing::startOwnedProgram({.argv = argv, .input = null, .environment = &environment});
    if (null >= 0) ::close(null);
}

ServiceProcess::~ServiceProcess() {
    // Without the first test, kill(-1) would signal every process this user may signal; without
    // the second, a reused id could be hit.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int ServiceProcess::wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Asked at least once, so a limit of 0 says whether it has ended by now.
    do {
        int status = 0;
        // WNOHANG gives 0 while the child runs. Once a status was collected, a further call finds
        // no child and returns -1 after its limit.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // For example, exit(3) gives 3 and SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (true);
    return -1;
}

}  // namespace host::testing

// What the service end-to-end tests share on the simulated machine: a test process registered
// as the host service, and the built ZorvaneHost started as the control manager would start it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "foundation/platform/linux_root_testing.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/service_bridge_link.h"

namespace host::testing {

// Writes machine/services.json with "ZorvaneHostQa" run by this process, installed as setup
// installs the host under a name of its own: its command line starts `workerProgram`, the
// program its workers run, so that a worker's check of its pipe server accepts it. False (with
// a test failure added) when this process's identity cannot be read.
bool registerSelfAsHostService(const ScopedLinuxRoot& root, const std::filesystem::path& workerProgram);

// The bridge's agent as the service starts it, on the loopback test broker at `port` (host
// "host-1" with the given token); `links` and `link` must outlive it.
std::unique_ptr<Agent> startLoopbackAgent(ServiceBridge& bridge, ServiceBridgeAgentLink& link, AgentBrokerLinks& links,
                                          BrokerStatusTracker& tracker, std::uint16_t port, const std::string& token);

// Waits (bounded) until the simulated control manager reports the service "ZorvaneHost" in `state`.
bool waitForHostServiceState(std::uint32_t state, std::chrono::milliseconds limit = std::chrono::seconds(30));

// ZorvaneHost with the given arguments, standard input from /dev/null; killed and reaped when
// the test did not see it exit.
class ServiceProcess {
public:
    explicit ServiceProcess(const std::vector<std::string>& arguments);
    // Another copy of the program, e.g. one installed where the service's own checks expect it.
    ServiceProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The exit code (128 + signal when killed), or -1 when it did not exit within the limit.
    int wait(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace host::testing

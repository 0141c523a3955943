// The broker-status pipe of the Linux build: the local pipe's Unix-domain socket under the
// simulated machine's run folder, and /proc for the process checks. Creation, start time and the
// account come from /proc/<pid>/stat and status; the image is named in the Windows form the
// service configuration gives it, so that the two compare.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "broker/status/broker_status_pipe.h"
#include "broker/status/service_executable.h"
#include "foundation/platform/process_times.h"
#include "foundation/time/clocks.h"
#include "foundation/platform/linux/process_facts.h"

namespace host {
namespace {

struct LinuxProcess {
    std::uint32_t pid = 0;
};

std::optional<std::string> procStat(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields start after the last ")".
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    return line.substr(close + 2);
}

}  // namespace

BrokerStatusPipeAccess linuxBrokerStatusPipeAccess() {
    BrokerStatusPipeAccess access;
    access.pipe = platformLocalPipeAccess(brokerStatusPipeShape());
    access.openProcess = [](std::uint32_t pid) -> BrokerStatusPipeAccess::Process {
        if (pid == 0 || !procStat(pid)) return nullptr;
        auto process = std::make_shared<LinuxProcess>();
        process->pid = pid;
        return process;
    };
    access.processCreationTime = [](const BrokerStatusPipeAccess::Process& handle) -> std::uint64_t {
        return processCreationTime(static_cast<LinuxProcess*>(handle.get())->pid);
    };
    access.processImagePath = [](const BrokerStatusPipeAccess::Process& handle) -> std::u16string {
        std::error_code ec;
        const auto image = linuxProcessImage(std::to_string(static_cast<LinuxProcess*>(handle.get())->pid), ec);
        return ec ? std::u16string() : simulatedWindowsProgramPath(image.string());
    };
    access.processIsRunning = [](const BrokerStatusPipeAccess::Process& handle) {
        auto fields = procStat(static_cast<LinuxProcess*>(handle.get())->pid);
        return fields && !fields->empty() && (*fields)[0] != 'Z' && (*fields)[0] != 'X';
    };
    access.processRunsAsLocalSystem = [](const BrokerStatusPipeAccess::Process& handle) {
        std::ifstream in("/proc/" + std::to_string(static_cast<LinuxProcess*>(handle.get())->pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Uid:", 0) == 0) {
                std::istringstream fields(line.substr(4));
                unsigned long real = 1, effective = 1;
                fields >> real >> effective;
                return real == 0 && effective == 0;
            }
        }
        return false;
    };
    access.tickMs = [] { return machineTickMilliseconds(); };
    return access;
}

BrokerStatusPipeAccess platformBrokerStatusPipeAccess() { return linuxBrokerStatusPipeAccess(); }

}  // namespace host

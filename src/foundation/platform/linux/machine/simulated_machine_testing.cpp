#include "foundation/platform/linux/machine/simulated_machine_testing.h"
#include "foundation/platform/build_dirs_testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/program_runner_testing.h"

namespace host::testing {

bool layOutSimulatedMachine(const ScopedLinuxRoot& root, const SimulatedMachine& machine) {
    std::vector<std::string> arguments = {std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py",
                                          root.path().string(), "--programs", ZORVANE_BIN_DIR,
                                          "--computer-name", machine.computerName, "--user", machine.user};
    if (machine.ownedMonitor) arguments.push_back("--owned-monitor");
    if (!machine.uuid.empty()) {
        arguments.push_back("--uuid");
        arguments.push_back(machine.uuid);
    }
    const ProgramRun run = runProgram("/usr/bin/python3", arguments);
    if (run.exitCode != 0) {
        ADD_FAILURE() << "tools/simulated_machine.py failed (" << run.exitCode << "): " << run.err;
        return false;
    }
    return true;
}

std::uint64_t ownProcessStartTime() {
    std::ifstream in("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return std::stoull(field);
}

}  // namespace host::testing

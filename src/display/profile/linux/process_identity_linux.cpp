#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "display/profile/process_identity.h"

namespace host {
namespace {

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot. The command field may
// hold spaces and parentheses, so counting starts after its last ')'.
std::uint64_t processStartTicks(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return 0;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return 0;
    }
    try {
        return std::stoull(field);
    } catch (...) {
        return 0;
    }
}

// The process behind a pidfd, from its fdinfo; 0 when the descriptor is no pidfd or the process
// is gone (-1).
std::uint32_t pidfdProcessId(int pidfd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            try {
                const long long pid = std::stoll(line.substr(4));
                return pid > 0 ? static_cast<std::uint32_t>(pid) : 0;
            } catch (...) {
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace

NativeStreamProcessIdentity processIdentity(std::uintptr_t process) {
    const std::uint32_t pid = pidfdProcessId(static_cast<int>(process));
    if (pid == 0) return {};
    const std::uint64_t start = processStartTicks(pid);
    if (start == 0) return {};
    // The pid could have been reused between the two reads: the pidfd must still name it.
    if (pidfdProcessId(static_cast<int>(process)) != pid) return {};
    return {pid, start};
}

}  // namespace host

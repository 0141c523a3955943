#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>

#include "foundation/platform/process_times.h"

namespace host {
namespace {

std::uint64_t bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            std::uint64_t value = 0;
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

}  // namespace

std::uint64_t processCreationTime(std::uintptr_t process) {
    if (process == 0) return 0;
    std::ifstream in("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return 0;
    // The command name may hold spaces and parentheses: the fields start after the last ")".
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // Field 22 (starttime) is the 20th after the command name.
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    std::uint64_t startTicks = 0;
    try {
        startTicks = std::stoull(field);
    } catch (const std::exception&) {
        return 0;
    }
    const long hertz = ::sysconf(_SC_CLK_TCK);
    if (hertz <= 0) return 0;
    return 116444736000000000ull + bootTimeSeconds() * 10000000ull +
           startTicks * (10000000ull / static_cast<std::uint64_t>(hertz));
}

}  // namespace host

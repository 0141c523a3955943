#include "foundation/platform/linux/process_start.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace host {

bool linuxIsProcessId(std::uint32_t processId) {
    if (processId == 0) return false;
    try {
        std::ifstream in("/proc/" + std::to_string(processId) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Tgid:", 0) != 0) continue;
            char* stop = nullptr;
            const unsigned long long group = std::strtoull(line.c_str() + 5, &stop, 10);
            return stop != line.c_str() + 5 && group == processId;
        }
    } catch (...) {
    }
    return false;
}

namespace {

std::uint64_t statStartTicks(std::uint32_t processId, bool liveOnly) {
    std::ifstream in("/proc/" + std::to_string(processId) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) return 0;
    // The command name may hold spaces and parentheses: the fields are counted from its last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return 0;
        if (liveOnly && index == 3 && (field == "Z" || field == "X")) return 0;
    }
    char* stop = nullptr;
    const unsigned long long ticks = std::strtoull(field.c_str(), &stop, 10);
    return *stop == '\0' ? ticks : 0;
}

}  // namespace

std::uint64_t linuxAnyTaskStartTicks(std::uint32_t processId) {
    return processId == 0 ? 0 : statStartTicks(processId, false);
}

std::uint64_t linuxRunningProcessStartTicks(std::uint32_t processId) {
    return linuxIsProcessId(processId) ? statStartTicks(processId, true) : 0;
}

}  // namespace host

#include <unistd.h>

#include <fstream>
#include <string>

#include "foundation/platform/process_times.h"
#include "foundation/platform/linux/process_start.h"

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
    if (process == 0 || process > 0xFFFFFFFFu) return 0;
    const std::uint64_t startTicks = linuxAnyTaskStartTicks(static_cast<std::uint32_t>(process));
    if (startTicks == 0) return 0;
    const long hertz = ::sysconf(_SC_CLK_TCK);
    if (hertz <= 0) return 0;
    return 116444736000000000ull + bootTimeSeconds() * 10000000ull +
           startTicks * (10000000ull / static_cast<std::uint64_t>(hertz));
}

}  // namespace host

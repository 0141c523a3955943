#include "update/host_update.h"

namespace host {

std::int64_t hostUpdateUnixTimeMs(const ClockAccess& access) {
    // Unsigned division of the FILETIME count, as the system hands it out.
    const auto fileTime = static_cast<std::uint64_t>(access.systemTimeAsFileTime());
    return static_cast<std::int64_t>(fileTime / 10000) - 11644473600000LL;
}

std::int64_t hostUpdateUnixTimeMs() { return hostUpdateUnixTimeMs(platformClockAccess()); }

std::unique_ptr<HostUpdateRunner> makeHostUpdateRunner(HostUpdateEnvironment, std::function<void(std::string)>) {
    return nullptr;
}

}  // namespace host

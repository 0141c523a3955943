#include "drive/helpers/drive_availability.h"

#include "foundation/time/clocks.h"
#include "winfsp/winfsp_install.h"

namespace host::drive {

DriveAvailabilityAccess platformDriveAvailabilityAccess() {
    DriveAvailabilityAccess a;
    a.tickMs = [] { return machineTickMilliseconds(); };
    a.winFspInstalled = [] { return zorvane::winfsp::isWinFspInstalled(); };
    a.webClientState = &queryWebClientServiceState;
    return a;
}

bool driveAvailable(DriveAvailability& availability, const DriveAvailabilityAccess& access) {
    const std::uint64_t now = access.tickMs();
    const std::uint64_t checkedAt = availability.checkedAt.load();
    if (checkedAt != 0 && now - checkedAt <= kDriveAvailabilityMaxAgeMs) return availability.available.load();
    bool fsInstalled = false;
    std::uint32_t webClient = 0;
    try {
        fsInstalled = access.winFspInstalled();
    } catch (...) {
        fsInstalled = false;
    }
    try {
        webClient = access.webClientState();
    } catch (...) {
        webClient = 0;
    }
    const bool available = fsInstalled || webClient > 1;
    availability.fsInstalled.store(fsInstalled);
    availability.available.store(available);
    availability.checkedAt.store(now == 0 ? 1 : now);
    return available;
}

bool driveFsAvailable(DriveAvailability& availability, const DriveAvailabilityAccess& access) {
    driveAvailable(availability, access);
    return availability.fsInstalled.load();
}

}  // namespace host::drive

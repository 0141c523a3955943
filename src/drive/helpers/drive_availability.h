// Whether drive redirection can be offered, from the machine: WinFsp installed, or the WebClient
// service present and not disabled. The answer is kept for 30 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace host::drive {

// The WebClient service's state: 0 absent (or unreadable), 1 disabled, 2 stopped, 3 running,
// 4 changing.
std::uint32_t queryWebClientServiceState();
// The process the running WebClient service lives in, asked afresh; 0 when it does not run or
// cannot be asked. Never throws.
std::uint32_t webClientProcessId();

inline constexpr std::uint64_t kDriveAvailabilityMaxAgeMs = 30000;

// Several threads may ask at once without a lock; each refresh stores a complete answer.
struct DriveAvailability {
    std::atomic<bool> available{false};
    std::atomic<bool> fsInstalled{false};
    std::atomic<std::uint64_t> checkedAt{0};  // GetTickCount64 of the last refresh; 0 never
};

struct DriveAvailabilityAccess {
    std::function<std::uint64_t()> tickMs;
    std::function<bool()> winFspInstalled;
    std::function<std::uint32_t()> webClientState;
};
DriveAvailabilityAccess platformDriveAvailabilityAccess();

// Refreshes when the answer is older than 30 s; never throws.
bool driveAvailable(DriveAvailability& availability, const DriveAvailabilityAccess& access);
bool driveFsAvailable(DriveAvailability& availability, const DriveAvailabilityAccess& access);

}  // namespace host::drive

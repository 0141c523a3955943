// Putting the virtual display on the machine: "install" (the package into the driver store, the
// device with its ownership records, rolled back when a step fails) and "name" (the friendly
// names of the owned adapter and its two monitors).
#pragma once

#include <cstdint>
#include <string>

#include "display-helper/helper_package.h"
#include "display-helper/helper_status.h"

namespace display_helper {

struct NamingResult {
    bool adapterNamed = false;
    std::uint64_t monitorNamesApplied = 0;
    std::uint64_t ownedMonitorCount = 0;
    std::uint32_t namingError = 0;
    std::string reason;
};

NamingResult nameOwnedDisplays(const HelperSystem& system);
// The name object without its line end; the status is collected before the first member.
std::string namingJson(const HelperSystem& system, const NamingResult& result);

// The status object (already installed) or the configure object, with its line end.
std::string installVirtualDisplay(const HelperSystem& system, const PackageSystem& package, const PackagePins& pins);

}  // namespace display_helper

#include "display-helper/helper_operations.h"

#include "display-helper/helper_layout.h"
#include "display-helper/helper_status.h"

namespace display_helper {

HelperOperations helperOperations(const HelperSystem& system, const PackageSystem& package) {
    HelperOperations operations;
    operations.status = [system] {
        return HelperRun{virtualDisplayStatusJson(system, collectVirtualDisplayStatus(system)) + "\n", 0};
    };
    operations.verify = [package] {
        verifyDriverPackage(package, driverPackageDirectory(package), shippedPackagePins());
        return HelperRun{std::string(kVerifiedObject), 0};
    };
    operations.planTest = [system] { return HelperRun{runPlanTests(system), 0}; };
    return operations;
}

}  // namespace display_helper

#include "display-helper/helper_operations.h"

#include "display-helper/helper_changes.h"
#include "display-helper/helper_install.h"
#include "display-helper/helper_layout.h"
#include "display-helper/helper_status.h"
#include "display-helper/helper_topology.h"
#include "display-helper/viewport/viewport_checks.h"
#include "display-helper/viewport/viewport_plan.h"
#include "display-helper/viewport/viewport_transaction.h"
#include "foundation/text/text.h"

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
    operations.configure = [system] {
        return HelperRun{configureJson(system, configureVirtualDisplays(system), false) + "\n", 0};
    };
    operations.resize = [system](std::string_view displayName, RequestedMode mode) {
        return HelperRun{resizeOwnedDisplay(system, host::toWide(displayName), mode), 0};
    };
    operations.install = [system, package] {
        return HelperRun{installVirtualDisplay(system, package, shippedPackagePins()), 0};
    };
    operations.name = [system] { return HelperRun{namingJson(system, nameOwnedDisplays(system)) + "\n", 0}; };
    operations.remove = [system] { return HelperRun{removeVirtualDisplay(system), 0}; };
    operations.topology = [system](int count, bool apply) {
        return HelperRun{applyOwnedTopology(system, count, !apply), 0};
    };
    operations.topologyTest = [system] { return HelperRun{runTopologyTests(system), 0}; };
    operations.warpTest = [system] { return HelperRun{runWarpTest(system), 0}; };
    operations.planTest = [system] { return HelperRun{runPlanTests(system), 0}; };
    operations.viewportTest = [] { return HelperRun{runViewportTests(), 0}; };
    operations.viewportStatus = [system, package] { return runViewportStatus(system, package, shippedPackagePins()); };
    operations.viewport = [system, package](std::string_view displayName, RequestedMode mode, bool recover) {
        ViewportRun run{system, package, shippedPackagePins()};
        return runViewport(run, host::toWide(displayName), mode, recover);
    };
    return operations;
}

}  // namespace display_helper

// The command table of ZorvaneDisplay over one machine.
#pragma once

#include "display-helper/helper_commands.h"
#include "display-helper/helper_package.h"
#include "display-helper/helper_system.h"

namespace display_helper {

HelperOperations helperOperations(const HelperSystem& system, const PackageSystem& package);

}  // namespace display_helper

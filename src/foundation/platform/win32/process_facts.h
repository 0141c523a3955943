// The Windows calls behind ProcessFactsAccess.
#pragma once

#include "foundation/platform/process_facts.h"

namespace host {

ProcessFactsAccess windowsProcessFactsAccess();

}  // namespace host

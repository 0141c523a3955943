// The Windows calls behind ProcessFactsAccess.
#pragma once

#include "foundation/process_facts.h"

namespace host {

ProcessFactsAccess windowsProcessFactsAccess();

}  // namespace host

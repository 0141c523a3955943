// The Linux side of ProcessFactsAccess: /proc/self/exe for the executable, the effective user
// id for administrator rights (root counts as an administrator), and the simulated machine's
// session list ($ROOT/machine/sessions.json) for the sessions and the console session.
#pragma once

#include "foundation/platform/process_facts.h"

namespace host {

ProcessFactsAccess linuxProcessFactsAccess();

}  // namespace host

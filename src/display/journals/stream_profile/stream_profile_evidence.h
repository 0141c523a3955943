// What the worker observes of the displays, set against a stream profile before it acts on it
// (NativeStreamProfileRecord::matchesEvidence).
#pragma once

#include <cstdint>
#include <string>

#include "display/journals/display_lease.h"
#include "display/journals/recovery_scope.h"
#include "display/topology/ccd/ccd_records.h"
#include "display/topology/console_profile/console_identity.h"

namespace host {

struct NativeStreamProfileEvidence {
    std::string stream;
    std::string operation;
    std::string deviceInstanceId;
    std::uint32_t session = 0;
    NativeDisplayLease lease;
    NativeRecoveryScope scope;
    NativeConsoleBinding console;
    NativeCcdData topology;
};

}  // namespace host

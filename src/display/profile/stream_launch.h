// The crash-safe record of a console stream profile launch as the service hands it to the
// native display service, and the recovery scope that ties a profile to a user's logon.
#pragma once

#include <cstdint>
#include <string>

#include "display/journals/recovery_scope.h"
#include "display/profile/process_identity.h"

namespace host {

// What the service proves before a stream profile launch is recorded.
struct StreamLaunchReceipt {
    std::string sessionId;
    std::string profileOperation;
    std::string deviceInstanceId;
    std::uint32_t windowsSessionId = 0xFFFFFFFFu;
    std::uint32_t leaseGeneration = 0;
    NativeStreamProcessIdentity service;
    NativeStreamProcessIdentity worker;
    // The recovery scope of the worker's token in that session.
    NativeRecoveryScope scope;
};

}  // namespace host

// The crash-safe record of a console stream profile launch as the service hands it to the
// native display service, and the recovery scope that ties a profile to a user's logon.
#pragma once

#include <cstdint>
#include <string>

#include "display/profile/process_identity.h"

namespace host {

// Who may recover a stream profile: a Windows session and a digest of its user's logon.
struct NativeRecoveryScope {
    std::uint32_t session = 0xFFFFFFFFu;
    std::string logon;  // SHA-256 hex; empty when unknown

    // Both name the same session and the same known logon.
    bool matches(const NativeRecoveryScope& other) const {
        return !logon.empty() && session == other.session && logon == other.logon;
    }
};

// What the service proves before a stream profile launch is recorded.
struct StreamLaunchReceipt {
    std::string sessionId;
    std::string profileOperation;
    std::string deviceInstanceId;
    std::uint32_t windowsSessionId = 0xFFFFFFFFu;
    std::uint32_t leaseGeneration = 0;
    NativeStreamProcessIdentity service;
    NativeStreamProcessIdentity worker;
};

}  // namespace host

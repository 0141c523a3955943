// Turning Windows automatic logon on for one local account, off, and repairing an interrupted
// change. Every single change is announced in the recovery record before it is made and
// confirmed afterwards, so that after a crash the record tells what was in effect and what was
// under way. The controller keeps no state between calls; the autologon lock keeps operations of
// different processes apart.
#pragma once

#include <string>

#include "accounts/autologon/autologon_status.h"
#include "accounts/autologon/autologon_types.h"
#include "foundation/text/json.h"

namespace host::autologon {

struct AutologonRequest {
    std::string operationId;       // canonical GUID text
    std::string expectedRevision;  // 64 lower-case hexadecimal digits
    bool confirmed = false;
    std::u16string username;       // apply only
    Secret password;               // apply only
    Secret passwordConfirmation;   // apply only
    bool takeOwnership = false;
};

// action "apply", "disable" or "repair"; the status after the operation. Throws Failure.
AutologonStatus controlAutologon(Access& access, const AutologonRequest& request, const std::string& action);
AutologonStatus disableAutologon(Access& access, const AutologonRequest& request);
AutologonStatus repairAutologon(Access& access, const AutologonRequest& request);

// The settings RPC's "windowsAutologonStatus": {"ok":true,"autologon":STATUS}. A non-empty
// operation id that is not a canonical GUID text throws std::runtime_error "invalid_request".
std::string windowsAutologonStatus(Access& access, const std::string& operationId);
// "windowsAutologonApply", "windowsAutologonDisable", "windowsAutologonRepair": the reply
// {"ok":true,"autologon":STATUS} or {"ok":true,"rejected":true,"code":CODE,"autologon":STATUS}.
// A malformed request (unknown action, a member not allowed, takeOwnership not a boolean)
// throws std::runtime_error "invalid_request" for the RPC's failure reply.
std::string windowsAutologonAction(Access& access, const std::string& action, const Json& request);

// A copy with automatic logon off and its password values, counters and LSA secret gone.
Snapshot disabledSnapshot(const Snapshot& snapshot);

// A new canonical GUID text from 16 random bytes.
std::string newAutologonOperationId();

}  // namespace host::autologon

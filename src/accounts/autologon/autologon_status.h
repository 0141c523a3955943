// The autologon status the settings program shows: derived afresh from the snapshot and the
// recovery record on every read, written as one JSON object with the revision that the next
// request must echo.
#pragma once

#include <string>

#include "accounts/autologon/autologon_types.h"

namespace host::autologon {

struct AutologonStatus {
    bool supported = true;
    bool administrator = false;
    std::string state = "unknown";
    std::string reason = "state_unavailable";
    std::string revision;
    std::u16string accountLabel;
    bool loggedIn = false;
    std::string observedAt;
    std::string operationId;
    std::string operationState;
    bool supportsTakeOwnership = true;
    bool enabledKnown = false;
    bool enabled = false;
};

// Under the caller's lock. Throws Failure.
AutologonStatus readAutologonStatus(Access& access, const std::string& operationId);
// Checks the administrator right and takes the lock itself; never throws.
AutologonStatus autologonStatus(Access& access, const std::string& operationId);
std::string autologonStatusJson(const AutologonStatus& status);
// The text of a REG_SZ value of at most 256 printable characters and its terminator; else empty.
std::u16string winlogonValueLabel(const WinlogonValue& value);

}  // namespace host::autologon

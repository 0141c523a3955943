// Kernel objects planted under a name before the code under test makes it, as another account
// (or the service) would have made them.
#pragma once

#include <windows.h>

#include <string>

#include "foundation/platform/win32/handles.h"

namespace host {

// A mutex of `name` with the descriptor of `sddl` (empty: the default one); empty when it could
// not be made, for example when the account may not name that owner.
WinHandle plantMutex(const std::u16string& name, const std::u16string& sddl);

// The string SID of the account this process runs as.
std::u16string thisAccountSid();

// Whether GetSecurityInfo reads the owner and the access list of a mutex on this system.
bool kernelObjectsReportSecurity();

}  // namespace host

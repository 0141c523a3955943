// Whether this process runs in a remote session, for the console hand-off's checks. An adapter's
// device identity is read by queryNativeConsoleAdapterIdentity (console_identity.h).
#pragma once

namespace host {

// GetSystemMetrics(SM_REMOTESESSION); Linux: the simulated console session's protocol is RDP.
bool platformRemoteSession();

}  // namespace host

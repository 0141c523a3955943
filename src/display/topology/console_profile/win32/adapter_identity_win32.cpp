#include <windows.h>

#include "display/topology/console_profile/adapter_identity.h"

namespace host {

bool platformRemoteSession() { return GetSystemMetrics(SM_REMOTESESSION) != 0; }

}  // namespace host

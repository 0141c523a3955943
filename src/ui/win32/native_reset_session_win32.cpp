#include <windows.h>

#include "ui/native_reset_client.h"

namespace host {

bool ownSessionIsRemote() { return GetSystemMetrics(SM_REMOTESESSION) != 0; }

}  // namespace host

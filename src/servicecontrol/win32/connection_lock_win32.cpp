// The connection locks as named kernel mutexes in the global namespace (takeNamedMutex: an
// access list for SYSTEM and Administrators only, an existing mutex trusted only with such a
// list).
#include "servicecontrol/connection_lock.h"

namespace host {

ConnectionGuardPtr acquireConnectionLock(std::u16string_view name, std::uint32_t timeoutMs) {
    return connectionGuardOf(takeNamedMutex(name, timeoutMs));
}

}  // namespace host

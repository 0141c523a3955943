#pragma once

// The machine-wide named locks of the service's processes (a mutex with a protected access list
// on Windows, a lock file on Linux): the broker's connection settings and the autologon journal
// each take one under their own name.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/platform/named_mutex.h"

namespace host {

// A held lock; destroying it releases the lock. An empty pointer: not acquired.
class ConnectionGuard {
public:
    virtual ~ConnectionGuard() = default;
};
using ConnectionGuardPtr = std::unique_ptr<ConnectionGuard>;

inline constexpr const char16_t* kConnectionLockSddl = kAdministratorsOnlySddl;

// Takes the named machine-wide lock, waiting at most `timeoutMs`. An empty pointer on time-out;
// a holder that ended without releasing counts as released. Throws WindowsOperationError
// "Create connection lock ACL" / "Create connection lock" / "Acquire connection lock", or
// "Unsafe connection lock owner or ACL" for an existing lock that others may use (the check of
// takeNamedMutex).
ConnectionGuardPtr acquireConnectionLock(std::u16string_view name, std::uint32_t timeoutMs);
// What acquireConnectionLock answers for a take: the guard, empty when busy, or the throw.
ConnectionGuardPtr connectionGuardOf(NamedMutexTake take);

}  // namespace host

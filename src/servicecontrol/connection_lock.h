#pragma once

// The machine-wide named locks of the service's processes (a mutex with a protected access list
// on Windows, a lock file on Linux): the broker's connection settings and the autologon journal
// each take one under their own name.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace host {

// A held lock; destroying it releases the lock. An empty pointer: not acquired.
class ConnectionGuard {
public:
    virtual ~ConnectionGuard() = default;
};
using ConnectionGuardPtr = std::unique_ptr<ConnectionGuard>;

inline constexpr char16_t kConnectionLockSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// One entry of an existing lock's access list, as the trust check reads it.
struct LockAccessEntry {
    std::uint8_t type = 0;    // 0 allow, 5 allow for an object type, others
    std::uint8_t flags = 0;   // 0x08: inherit only
    std::uint32_t mask = 0;
    bool trustedSid = false;  // SYSTEM or Administrators
};
// True when a lock that already existed may be trusted: a trusted owner, an access list, and no
// entry that grants anything to anyone else.
bool connectionLockTrusted(bool ownerTrusted, bool daclPresent, const std::vector<LockAccessEntry>& entries);

// Takes the named machine-wide lock, waiting at most `timeoutMs`. An empty pointer on time-out;
// a holder that ended without releasing counts as released. Throws WindowsOperationError
// "Create connection lock ACL" / "Create connection lock" / "Acquire connection lock", or
// "Unsafe connection lock owner or ACL" for an existing lock that others may use.
ConnectionGuardPtr acquireConnectionLock(std::u16string_view name, std::uint32_t timeoutMs);

}  // namespace host

#include "servicecontrol/connection_lock.h"

namespace host {

bool connectionLockTrusted(bool ownerTrusted, bool daclPresent, const std::vector<LockAccessEntry>& entries) {
    if (!ownerTrusted || !daclPresent) return false;
    for (const LockAccessEntry& e : entries) {
        if (e.flags & 0x08) continue;  // inherit only: grants nothing on this object
        if (e.type == 0 && e.mask != 0 && !e.trustedSid) return false;
        if (e.type == 5) return false;
    }
    return true;
}

}  // namespace host

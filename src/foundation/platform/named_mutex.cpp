#include "foundation/platform/named_mutex.h"

namespace host {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
// CreateMutexW on a name that an event, a semaphore or a mapping holds.
constexpr std::uint32_t kErrorInvalidHandle = 6;

struct HeldMutex {
    HeldMutex(std::function<void(const std::shared_ptr<void>&)> releaseMutex, std::shared_ptr<void> mutex)
        : release(std::move(releaseMutex)), handle(std::move(mutex)) {}
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;
    ~HeldMutex() {
        try {
            if (release) release(handle);
        } catch (...) {
        }
    }
    std::function<void(const std::shared_ptr<void>&)> release;
    std::shared_ptr<void> handle;
};

}  // namespace

bool namedObjectTrusted(const NamedObjectSecurity& security) {
    if (!security.ownerTrusted || !security.daclPresent) return false;
    for (const NamedObjectAccessEntry& e : security.entries) {
        if (e.flags & 0x08) continue;  // inherit only: grants nothing on this object
        if (e.type == 0 && e.mask != 0 && !e.trustedSid) return false;
        if (e.type == 5) return false;
    }
    return true;
}

NamedMutexTake takeNamedMutex(const NamedMutexAccess& access, std::u16string_view name, std::uint32_t waitMs) {
    NamedMutexTake take;
    NamedMutexAccess::Created made;
    try {
        made = access.create(std::u16string(name));
    } catch (...) {
        return take;
    }
    take.error = made.error;
    if (made.aclFailed) {
        take.outcome = NamedMutexOutcome::aclFailed;
        return take;
    }
    if (!made.handle) {
        // Denied: the object's list shuts this account out. Invalid handle: another kind of
        // object has the name. Either way someone else made it.
        take.outcome = made.error == kErrorAccessDenied || made.error == kErrorInvalidHandle
                           ? NamedMutexOutcome::refused
                           : NamedMutexOutcome::createFailed;
        return take;
    }
    if (made.existed) {
        std::optional<NamedObjectSecurity> security;
        try {
            security = access.security(made.handle);
        } catch (...) {
            security.reset();
        }
        if (!security || !namedObjectTrusted(*security)) {
            take.outcome = NamedMutexOutcome::refused;
            return take;
        }
    }
    std::uint32_t error = 0;
    NamedMutexAccess::Wait waited = NamedMutexAccess::Wait::failed;
    try {
        waited = access.wait(made.handle, waitMs, error);
    } catch (...) {
        waited = NamedMutexAccess::Wait::failed;
    }
    take.error = error;
    switch (waited) {
        case NamedMutexAccess::Wait::acquired:
        case NamedMutexAccess::Wait::abandoned:
            take.outcome = NamedMutexOutcome::held;
            take.hold = std::make_shared<HeldMutex>(access.release, std::move(made.handle));
            return take;
        case NamedMutexAccess::Wait::timedOut:
            take.outcome = NamedMutexOutcome::busy;
            return take;
        case NamedMutexAccess::Wait::failed:
            break;
    }
    take.outcome = NamedMutexOutcome::waitFailed;
    return take;
}

NamedMutexTake takeNamedMutex(std::u16string_view name, std::uint32_t waitMs) {
    return takeNamedMutex(platformNamedMutexAccess(), name, waitMs);
}

}  // namespace host

#include "foundation/platform/named_mutex.h"

namespace host {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
// ACE types (winnt.h's ACCESS_*_ACE_TYPE).
constexpr std::uint8_t kAceAllow = 0;
constexpr std::uint8_t kAceDeny = 1;
constexpr std::uint8_t kAceDenyObject = 6;
constexpr std::uint8_t kAceAllowCallback = 9;
constexpr std::uint8_t kAceDenyCallback = 10;
constexpr std::uint8_t kAceDenyCallbackObject = 12;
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
        switch (e.type) {
            case kAceDeny:
            case kAceDenyObject:
            case kAceDenyCallback:
            case kAceDenyCallbackObject:
                continue;
            case kAceAllow:
            case kAceAllowCallback:
                if (e.mask != 0 && !e.trustedSid) return false;
                continue;
            default:
                // An object, compound or unknown entry: what it grants, and to whom, is not read.
                return false;
        }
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

NamedMutexKeeper::NamedMutexKeeper(NamedMutexAccess access) : access_(std::move(access)) {}

bool NamedMutexKeeper::keeps(std::u16string_view name) const {
    for (const auto& [kept, handle] : kept_)
        if (kept == name) return true;
    return false;
}

std::vector<std::u16string> NamedMutexKeeper::keep(const std::vector<std::u16string>& names) {
    std::vector<std::u16string> left;
    for (const std::u16string& name : names) {
        if (keeps(name)) continue;
        NamedMutexAccess::Created made;
        try {
            made = access_.create(name);
        } catch (...) {
            made = {};
        }
        bool trusted = made.handle != nullptr && !made.aclFailed;
        if (trusted && made.existed) {
            try {
                const std::optional<NamedObjectSecurity> security = access_.security(made.handle);
                trusted = security && namedObjectTrusted(*security);
            } catch (...) {
                trusted = false;
            }
        }
        if (trusted) {
            kept_.emplace_back(name, std::move(made.handle));
        } else {
            left.push_back(name);
        }
    }
    return left;
}

}  // namespace host

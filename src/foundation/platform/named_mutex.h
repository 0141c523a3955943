// Machine-wide named mutexes that no other local user can take from the host. Each is made
// with an access list for SYSTEM and Administrators only; one that already exists (Windows
// keeps its list and ignores ours) is used only when its owner is SYSTEM or Administrators and
// its list grants nothing to anyone else. Otherwise its name is refused: whoever made the
// object could hold it for good, or keep the host out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

inline constexpr char16_t kAdministratorsOnlySddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// One entry of an existing object's access list, as the trust check reads it.
struct NamedObjectAccessEntry {
    std::uint8_t type = 0;    // the ACE type: 0 allow, 9 callback (conditional) allow, 1/6/10/12 deny, ...
    std::uint8_t flags = 0;   // 0x08: inherit only
    std::uint32_t mask = 0;   // of an allow or callback allow entry
    bool trustedSid = false;  // of an allow or callback allow entry: SYSTEM or Administrators
};

struct NamedObjectSecurity {
    bool ownerTrusted = false;  // the owner is SYSTEM or Administrators
    bool daclPresent = false;   // no list at all grants everything to everyone
    std::vector<NamedObjectAccessEntry> entries;
};

// True when an object that already existed may be trusted: a trusted owner, an access list, and
// no entry that grants anything to anyone else. Every entry but a deny is judged: an allow or a
// callback (conditional) allow only for SYSTEM or Administrators or with no rights, and any other
// kind (object, compound, unknown) not at all.
bool namedObjectTrusted(const NamedObjectSecurity& security);

enum class NamedMutexOutcome {
    held,          // taken (or abandoned by a holder that ended, which counts as taken)
    busy,          // a trusted holder kept it for the whole wait
    refused,       // the name belongs to an object of someone else's (or of another kind)
    aclFailed,     // the access list could not be built
    createFailed,  // creating or opening failed otherwise
    waitFailed,
};

struct NamedMutexTake {
    NamedMutexOutcome outcome = NamedMutexOutcome::createFailed;
    // While any copy lives the mutex is held; the last one releases it and closes its handle.
    std::shared_ptr<void> hold;
    std::uint32_t error = 0;  // the Windows error of a failure
};

// The operating system calls behind takeNamedMutex; tests build their own.
struct NamedMutexAccess {
    struct Created {
        std::shared_ptr<void> handle;  // closes itself; empty on failure
        bool existed = false;          // the name was in use already (ERROR_ALREADY_EXISTS)
        bool aclFailed = false;
        std::uint32_t error = 0;       // of a failure
    };
    enum class Wait { acquired, abandoned, timedOut, failed };

    // CreateMutexW with the descriptor of kAdministratorsOnlySddl, not initially owned.
    std::function<Created(const std::u16string& name)> create;
    // The owner and the access list of the object; no value when they cannot be read.
    std::function<std::optional<NamedObjectSecurity>(const std::shared_ptr<void>& handle)> security;
    // WaitForSingleObject, at most `waitMs`; the error of a failed wait in `error`.
    std::function<Wait(const std::shared_ptr<void>& handle, std::uint32_t waitMs, std::uint32_t& error)> wait;
    // ReleaseMutex of a held mutex.
    std::function<void(const std::shared_ptr<void>& handle)> release;
};

// The build's binding: kernel mutexes on Windows; on Linux lock files under $ROOT/run, named
// after the part of the name behind its namespace ("Global\X" is run/X.lock).
NamedMutexAccess platformNamedMutexAccess();

// Creates or opens the mutex `name` and takes it within `waitMs` (0: a single try). An object
// that existed is checked before it is waited for, so a refused name never waits. Never throws
// for what the system answers; the outcome says what happened.
NamedMutexTake takeNamedMutex(const NamedMutexAccess& access, std::u16string_view name, std::uint32_t waitMs);
NamedMutexTake takeNamedMutex(std::u16string_view name, std::uint32_t waitMs);

// The service keeps the host's machine-wide names for its life: a mutex in Global\ needs no
// privilege, so any user could make one first whenever no host process holds it, and shut the
// host out of it. Kept, each exists with the host's access list, which lets no one else open it;
// the helpers open and take it as before. A name someone else made before the service started
// (the object lives while its maker holds it) is refused until it is gone: keep() tries it again.
// Not thread-safe: one owner calls it.
class NamedMutexKeeper {
public:
    explicit NamedMutexKeeper(NamedMutexAccess access);
    // Makes each name not kept yet (not taking it), or opens it when it exists and is trusted;
    // answers the names that stay refused or could not be made this time.
    std::vector<std::u16string> keep(const std::vector<std::u16string>& names);
    bool keeps(std::u16string_view name) const;

private:
    NamedMutexAccess access_;
    std::vector<std::pair<std::u16string, std::shared_ptr<void>>> kept_;
};

}  // namespace host

// Named mutexes as kernel objects: created with a protected list for SYSTEM and Administrators;
// an existing one is read back (owner and list) for the trust check.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "foundation/platform/named_mutex.h"
#include "foundation/platform/win32/handles.h"

namespace host {
namespace {

bool trustedSid(PSID sid) {
    return sid != nullptr && ::IsValidSid(sid) &&
           (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

HANDLE handleOf(const std::shared_ptr<void>& handle) { return static_cast<HANDLE>(handle.get()); }

std::optional<NamedObjectSecurity> readSecurity(const std::shared_ptr<void>& handle) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handleOf(handle), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    NamedObjectSecurity security;
    security.ownerTrusted = trustedSid(owner);
    security.daclPresent = dacl != nullptr;
    if (dacl != nullptr) {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) {
                releaseLocalMemory(descriptor);
                return std::nullopt;
            }
            const auto* header = static_cast<const ACE_HEADER*>(ace);
            NamedObjectAccessEntry entry;
            entry.type = header->AceType;
            entry.flags = header->AceFlags;
            // A callback (conditional) allow entry is laid out as a plain one, with its condition
            // behind the SID: whatever the condition, the rights may go to that SID.
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
                entry.mask = allowed->Mask;
                entry.trustedSid = trustedSid(const_cast<DWORD*>(&allowed->SidStart));
            }
            security.entries.push_back(entry);
        }
    }
    releaseLocalMemory(descriptor);
    return security;
}

}  // namespace

NamedMutexAccess windowsNamedMutexAccess() {
    NamedMutexAccess access;
    access.create = [](const std::u16string& name) {
        NamedMutexAccess::Created made;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<LPCWSTR>(kAdministratorsOnlySddl),
                                                                    SDDL_REVISION_1, &descriptor, nullptr)) {
            made.aclFailed = true;
            made.error = ::GetLastError();
            return made;
        }
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        HANDLE mutex = ::CreateMutexW(&attributes, FALSE, reinterpret_cast<LPCWSTR>(name.c_str()));
        const DWORD error = ::GetLastError();
        releaseLocalMemory(descriptor);
        if (mutex == nullptr) {
            made.error = error;
            return made;
        }
        made.existed = error == ERROR_ALREADY_EXISTS;
        made.handle = std::shared_ptr<void>(mutex, [](void* held) { ::CloseHandle(static_cast<HANDLE>(held)); });
        return made;
    };
    access.security = readSecurity;
    access.wait = [](const std::shared_ptr<void>& handle, std::uint32_t waitMs, std::uint32_t& error) {
        const DWORD waited = ::WaitForSingleObject(handleOf(handle), waitMs);
        if (waited == WAIT_OBJECT_0) return NamedMutexAccess::Wait::acquired;
        if (waited == WAIT_ABANDONED) return NamedMutexAccess::Wait::abandoned;
        if (waited == WAIT_TIMEOUT) return NamedMutexAccess::Wait::timedOut;
        error = waited == WAIT_FAILED ? ::GetLastError() : waited;
        return NamedMutexAccess::Wait::failed;
    };
    access.release = [](const std::shared_ptr<void>& handle) { ::ReleaseMutex(handleOf(handle)); };
    return access;
}

NamedMutexAccess platformNamedMutexAccess() { return windowsNamedMutexAccess(); }

}  // namespace host

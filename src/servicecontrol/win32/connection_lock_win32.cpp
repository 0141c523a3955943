// The connection locks as named kernel mutexes in the global namespace, created with an access
// list for SYSTEM and Administrators only; an existing mutex is trusted only when it carries
// such a list.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "servicecontrol/connection_lock.h"
#include "foundation/platform/win32/handles.h"
#include "foundation/platform/win32/win32_error.h"

namespace host {
namespace {

class NativeConnectionGuard : public ConnectionGuard {
public:
    NativeConnectionGuard(HANDLE mutex, bool owned) : mutex_(mutex), owned_(owned) {}
    ~NativeConnectionGuard() override {
        if (owned_) ::ReleaseMutex(mutex_);
        closeHandleIfSet(mutex_);
    }
    NativeConnectionGuard(const NativeConnectionGuard&) = delete;
    NativeConnectionGuard& operator=(const NativeConnectionGuard&) = delete;

private:
    HANDLE mutex_;
    bool owned_;
};

bool trustedSid(PSID sid) {
    return sid != nullptr && ::IsValidSid(sid) &&
           (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

bool mutexTrusted(HANDLE mutex) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    std::vector<LockAccessEntry> entries;
    if (dacl != nullptr) {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) {
                releaseLocalMemory(descriptor);
                return false;
            }
            const auto* header = static_cast<const ACE_HEADER*>(ace);
            LockAccessEntry entry;
            entry.type = header->AceType;
            entry.flags = header->AceFlags;
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
                entry.mask = allowed->Mask;
                entry.trustedSid = trustedSid(const_cast<DWORD*>(&allowed->SidStart));
            }
            entries.push_back(entry);
        }
    }
    const bool trusted = connectionLockTrusted(trustedSid(owner), dacl != nullptr, entries);
    releaseLocalMemory(descriptor);
    return trusted;
}

}  // namespace

ConnectionGuardPtr acquireConnectionLock(std::u16string_view name, std::uint32_t timeoutMs) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    throwIfWin32Failed(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                           reinterpret_cast<LPCWSTR>(kConnectionLockSddl), SDDL_REVISION_1, &descriptor, nullptr),
                       "Create connection lock ACL");
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::u16string wide(name);
    HANDLE mutex = ::CreateMutexW(&attributes, FALSE, reinterpret_cast<LPCWSTR>(wide.c_str()));
    const DWORD createError = ::GetLastError();
    releaseLocalMemory(descriptor);
    if (mutex == nullptr) throw WindowsOperationError("Create connection lock", createError);
    // An existing mutex keeps the list it was made with; ours was ignored.
    if (!mutexTrusted(mutex)) {
        closeHandleIfSet(mutex);
        throw std::runtime_error("Unsafe connection lock owner or ACL");
    }
    const DWORD wait = ::WaitForSingleObject(mutex, timeoutMs);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return std::make_unique<NativeConnectionGuard>(mutex, true);
    const DWORD waitError = ::GetLastError();
    closeHandleIfSet(mutex);
    if (wait == WAIT_TIMEOUT) return nullptr;
    throw WindowsOperationError("Acquire connection lock", wait == WAIT_FAILED ? waitError : wait);
}

}  // namespace host

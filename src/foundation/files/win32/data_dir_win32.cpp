// The host data directory on Windows: known folders, protected DACLs from SDDL, and the owner
// and access-list reading behind the trust checks.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <mutex>
#include <optional>
#include <stdexcept>

#include "foundation/files/data_dir.h"
#include "foundation/platform/hresult_check.h"
#include "foundation/text/text.h"
#include "foundation/platform/win32/handles.h"
#include "foundation/platform/win32/process_facts.h"
#include "foundation/platform/win32/win32_error.h"

namespace host {

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kUsersMayReadDescriptor[] =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";
constexpr wchar_t kPrivateDescriptor[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

fs::path knownFolder(KnownFolder folder) {
    // Resolved once per process; a failure is not remembered, so a later call tries again.
    static std::mutex lock;
    static std::optional<fs::path> resolved[2];
    const int slot = folder == KnownFolder::ProgramData ? 0 : 1;
    std::lock_guard<std::mutex> guard(lock);
    if (resolved[slot]) return *resolved[slot];
    PWSTR path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(
        folder == KnownFolder::ProgramData ? FOLDERID_ProgramData : FOLDERID_ProgramFiles, 0,
        nullptr, &path);
    if (FAILED(result)) {
        ::CoTaskMemFree(path);
        throwIfFailed(static_cast<std::int32_t>(result), "Windows data directory");
    }
    resolved[slot] = fs::path(path);
    ::CoTaskMemFree(path);
    return *resolved[slot];
}

PathState pathState(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathState::Missing;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathState::ReparsePoint;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathState::Directory : PathState::File;
}

LocalMemory<void> protectedDescriptor(bool usersMayRead) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            usersMayRead ? kUsersMayReadDescriptor : kPrivateDescriptor, SDDL_REVISION_1,
            &descriptor, nullptr)) {
        throw lastWindowsError("Create host data ACL");
    }
    return LocalMemory<void>(descriptor);
}

void createProtectedDirectory(const fs::path& path, bool usersMayRead) {
    const LocalMemory<void> descriptor = protectedDescriptor(usersMayRead);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    if (!::CreateDirectoryW(path.c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        throw lastWindowsError("Create protected host data directory");
    }
}

void restrictDirectory(const fs::path& path, bool usersMayRead) {
    const LocalMemory<void> descriptor = protectedDescriptor(usersMayRead);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof administrators;
    const bool ready =
        ::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) && present &&
        ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize);
    // Inherited entries from above are dropped: only the descriptor's own entries stay.
    if (!ready || ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                              PROTECTED_DACL_SECURITY_INFORMATION,
                                          administrators, nullptr, dacl, nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("Cannot restrict host data permissions");
    }
}

std::optional<SecurityFacts> readSecurity(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return std::nullopt;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const LocalMemory<void> holder(descriptor);
    SecurityFacts facts;
    const std::optional<std::string> ownerText = owner ? sidText(owner) : std::nullopt;
    if (!ownerText) return std::nullopt;
    facts.ownerSid = *ownerText;
    facts.daclPresent = dacl != nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    facts.daclProtected = ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                          (control & SE_DACL_PROTECTED) != 0;
    if (dacl == nullptr) return facts;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        AccessEntry entry;
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            entry.readable = false;
            facts.entries.push_back(entry);
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        entry.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
        entry.inherited = (header->AceFlags & INHERITED_ACE) != 0;
        PSID sid = nullptr;
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE: {
                auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
                entry.kind = AccessEntry::Kind::Allow;
                entry.mask = allowed->Mask;
                sid = &allowed->SidStart;
                break;
            }
            case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
                entry.kind = AccessEntry::Kind::ObjectAllow;
                break;
            case ACCESS_DENIED_ACE_TYPE:
                entry.kind = AccessEntry::Kind::Deny;
                break;
            default:
                entry.kind = AccessEntry::Kind::Other;
        }
        if (sid != nullptr) {
            const std::optional<std::string> text = sidText(sid);
            if (text) {
                entry.sid = *text;
            } else {
                entry.readable = false;
            }
        }
        facts.entries.push_back(entry);
    }
    return facts;
}

}  // namespace

DataDirectoryAccess windowsDataDirectoryAccess() {
    DataDirectoryAccess access;
    access.knownFolder = knownFolder;
    access.pathState = pathState;
    access.createProtectedDirectory = createProtectedDirectory;
    access.restrictDirectory = restrictDirectory;
    access.readSecurity = readSecurity;
    return access;
}

DataDirectoryAccess platformDataDirectoryAccess() { return windowsDataDirectoryAccess(); }

}  // namespace host

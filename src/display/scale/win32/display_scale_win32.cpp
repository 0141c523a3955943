// The display scale through the display configuration: the source's relative DPI steps with the
// undocumented device information types -3 (read) and -4 (write), and display-scale.state in
// the user's LocalAppData.
#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>

#include <cstring>
#include <vector>

#include "display/scale/display_scale_access.h"
#include "foundation/files/protected_file.h"
#include "foundation/platform/hresult_check.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// The enumeration has no names for these two request types, hence the casts.
constexpr DISPLAYCONFIG_DEVICE_INFO_TYPE kGetDpiScale = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(-3);
constexpr DISPLAYCONFIG_DEVICE_INFO_TYPE kSetDpiScale = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(-4);

// The header must come first: the call receives a pointer to it and relies on its size field to
// know how much follows. The steps are relative to the recommended scale, so the minimum is
// normally zero or negative.
struct DpiScaleGet {
    DISPLAYCONFIG_DEVICE_INFO_HEADER header;
    INT32 minimum;
    INT32 current;
    INT32 maximum;
};
struct DpiScaleSet {
    DISPLAYCONFIG_DEVICE_INFO_HEADER header;
    INT32 step;
};
// These sizes and offsets are the layout the system reads and writes, so a changed field or
// packing stops the build instead of corrupting a request: 20 bytes of header plus three INT32
// make 32, plus one make 24.
static_assert(sizeof(DISPLAYCONFIG_DEVICE_INFO_HEADER) == 20);
static_assert(sizeof(DpiScaleGet) == 32 && offsetof(DpiScaleGet, minimum) == 20);
static_assert(sizeof(DpiScaleSet) == 24 && offsetof(DpiScaleSet, step) == 20);
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);

// The running user's token user SID; empty when it cannot be read.
std::vector<BYTE> processUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // The first call is expected to fail and only reports the size needed; if size stays 0, the
    // result is empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    std::vector<BYTE> sid;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        // The SID lies inside buffer, so its bytes are copied out before the buffer goes away.
        PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    return sid;
}

// True for SYSTEM, Administrators and the given user. With an empty user only the first two match,
// so failing to read the token narrows the check rather than widening it. EqualSid takes non-const
// pointers, hence the cast.
bool trustedSid(PSID sid, const std::vector<BYTE>& user) {
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           (!user.empty() && EqualSid(sid, const_cast<BYTE*>(user.data())));
}

// The user's own: owned by this user, SYSTEM or Administrators, and no access entry lets anyone
// else write, delete or change it. A path that is not there passes; the reader then finds nothing.
bool ownedByUserAlone(const std::filesystem::path& path) {
    // owner and dacl point into descriptor, which is the one block to free; neither may be used
    // after LocalFree.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                               nullptr, &dacl, nullptr, &descriptor);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return true;
    if (status != ERROR_SUCCESS) return false;
    const std::vector<BYTE> user = processUser();
    // A null DACL grants everyone full access, so it is refused. An empty one grants nothing and
    // passes, as the loop then has no entries to visit.
    bool alone = owner != nullptr && dacl != nullptr && trustedSid(owner, user);
    // Covers changing the content as well as the ways around it: deleting the file or a folder's
    // children, and rewriting the permissions or the owner.
    constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; alone && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            alone = false;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // An inherit-only entry applies to children and not to this object, so it does not count
        // here; a child that inherits it is judged when its own path is checked.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // The SID is stored inline in the entry, beginning at SidStart. Entries that grant no
        // write right, such as read access for everyone, are left alone.
        if ((allowed->Mask & kWrites) != 0 && !trustedSid(const_cast<DWORD*>(&allowed->SidStart), user)) alone = false;
    }
    LocalFree(descriptor);
    return alone;
}

std::optional<DisplayScaleTarget> findTarget(const std::u16string& name) {
    if (name.empty()) return std::nullopt;
    UINT32 pathCount = 0, modeCount = 0;
    // The counts are a snapshot. If displays change before the query below, it can fail for want
    // of room, and the answer is then no target.
    if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &pathCount, &modeCount) != ERROR_SUCCESS) return std::nullopt;
    if (pathCount > 64 || modeCount > 256) return std::nullopt;
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(pathCount);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(modeCount);
    if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &pathCount, paths.data(), &modeCount, modes.data(), nullptr) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // The query may fill fewer entries than were sized for; without this the loop would visit
    // empty paths.
    paths.resize(pathCount);
    std::optional<DisplayScaleTarget> found;
    for (const DISPLAYCONFIG_PATH_INFO& p : paths) {
        DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
        source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
        source.header.size = sizeof(source);
        source.header.adapterId = p.sourceInfo.adapterId;
        source.header.id = p.sourceInfo.id;
        // A source whose name cannot be read is passed over, since it may not be the display asked
        // for. After the name has matched, a failure ends the search instead.
        if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) continue;
        std::u16string gdi(reinterpret_cast<const char16_t*>(source.viewGdiDeviceName));
        if (!equalsIgnoringAsciiCase(gdi, name)) continue;
        if (found) return std::nullopt;  // shown by two paths: ambiguous
        DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
        target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
        target.header.size = sizeof(target);
        target.header.adapterId = p.targetInfo.adapterId;
        target.header.id = p.targetInfo.id;
        if (DisplayConfigGetDeviceInfo(&target.header) != ERROR_SUCCESS) return std::nullopt;
        std::u16string monitor(reinterpret_cast<const char16_t*>(target.monitorDevicePath));
        // The monitor path is the key for the saved scale, so a display without one cannot be put
        // back later and is refused.
        if (monitor.empty()) return std::nullopt;
        found = DisplayScaleTarget{{p.sourceInfo.adapterId.LowPart, p.sourceInfo.adapterId.HighPart}, p.sourceInfo.id,
                                   std::move(monitor)};
    }
    return found;
}

// size must be that of the whole request and not of the header alone, which is why callers pass
// sizeof their own structure.
DISPLAYCONFIG_DEVICE_INFO_HEADER headerFor(const DisplayScaleTarget& target, DISPLAYCONFIG_DEVICE_INFO_TYPE type,
                                           UINT32 size) {
    DISPLAYCONFIG_DEVICE_INFO_HEADER h{};
    h.type = type;
    h.size = size;
    h.adapterId.LowPart = target.adapterId.LowPart;
    h.adapterId.HighPart = target.adapterId.HighPart;
    h.id = target.sourceId;
    return h;
}

}  // namespace

std::filesystem::path displayScaleStatePath() {
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
    std::filesystem::path base;
    if (SUCCEEDED(hr)) base = folder;
    // The folder string has to be freed whether or not the call succeeded, so it is copied first,
    // freed next, and only then may throwIfFailed leave the function.
    CoTaskMemFree(folder);
    throwIfFailed(hr, "Windows data directory");
    return base / L"Zorvane" / L"Host" / L"display-scale.state";
}

DisplayScaleAccess nativeDisplayScaleAccess() {
    DisplayScaleAccess access;
    access.findTarget = findTarget;
    // Hands on the steps as reported; whether they make a usable range is decided by the store.
    access.readRange = [](const DisplayScaleTarget& target) -> std::optional<DisplayScaleRange> {
        DpiScaleGet request{};
        request.header = headerFor(target, kGetDpiScale, sizeof(request));
        if (DisplayConfigGetDeviceInfo(&request.header) != ERROR_SUCCESS) return std::nullopt;
        return DisplayScaleRange{request.minimum, request.current, request.maximum};
    };
    access.writeScale = [](const DisplayScaleTarget& target, std::int32_t step) {
        DpiScaleSet request{};
        request.header = headerFor(target, kSetDpiScale, sizeof(request));
        request.step = step;
        // Success means the request was accepted. The store reports code 3 when the scale did not
        // actually change.
        return DisplayConfigSetDeviceInfo(&request.header) == ERROR_SUCCESS;
    };
    access.readState = []() -> std::optional<std::string> {
        try {
            const std::filesystem::path path = displayScaleStatePath();
            // The folder is checked before the file, because anyone who may write the folder could
            // put another file in its place. A first run without either passes both checks and
            // leaves the outcome to the read.
            if (!ownedByUserAlone(path.parent_path()) || !ownedByUserAlone(path)) return std::nullopt;
            return readProtectedSmallFile(path);
        } catch (...) {
            return std::nullopt;
        }
    };
    // Nothing may escape a slot, so a missing data folder, which makes displayScaleStatePath
    // throw, is answered as a failed save.
    access.writeState = [](const std::string& text) {
        try {
            return writeProtectedSmallFile(displayScaleStatePath(), text);
        } catch (...) {
            return false;
        }
    };
    return access;
}

}  // namespace host

// The display scale through the display configuration: the source's relative DPI steps with the
// undocumented device information types -3 (read) and -4 (write), and display-scale.state in
// the user's LocalAppData.
#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <vector>

#include "display/scale/display_scale_access.h"
#include "foundation/files/protected_file.h"
#include "foundation/platform/hresult_check.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr DISPLAYCONFIG_DEVICE_INFO_TYPE kGetDpiScale = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(-3);
constexpr DISPLAYCONFIG_DEVICE_INFO_TYPE kSetDpiScale = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(-4);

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
static_assert(sizeof(DISPLAYCONFIG_DEVICE_INFO_HEADER) == 20);
static_assert(sizeof(DpiScaleGet) == 32 && offsetof(DpiScaleGet, minimum) == 20);
static_assert(sizeof(DpiScaleSet) == 24 && offsetof(DpiScaleSet, step) == 20);
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);

std::optional<DisplayScaleTarget> findTarget(const std::u16string& name) {
    if (name.empty()) return std::nullopt;
    UINT32 pathCount = 0, modeCount = 0;
    if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &pathCount, &modeCount) != ERROR_SUCCESS) return std::nullopt;
    if (pathCount > 64 || modeCount > 256) return std::nullopt;
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(pathCount);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(modeCount);
    if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &pathCount, paths.data(), &modeCount, modes.data(), nullptr) !=
        ERROR_SUCCESS)
        return std::nullopt;
    paths.resize(pathCount);
    std::optional<DisplayScaleTarget> found;
    for (const DISPLAYCONFIG_PATH_INFO& p : paths) {
        DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
        source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
        source.header.size = sizeof(source);
        source.header.adapterId = p.sourceInfo.adapterId;
        source.header.id = p.sourceInfo.id;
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
        if (monitor.empty()) return std::nullopt;
        found = DisplayScaleTarget{{p.sourceInfo.adapterId.LowPart, p.sourceInfo.adapterId.HighPart}, p.sourceInfo.id,
                                   std::move(monitor)};
    }
    return found;
}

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
    CoTaskMemFree(folder);
    throwIfFailed(hr, "Windows data directory");
    return base / L"Zorvane" / L"Host" / L"display-scale.state";
}

DisplayScaleAccess nativeDisplayScaleAccess() {
    DisplayScaleAccess access;
    access.findTarget = findTarget;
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
        return DisplayConfigSetDeviceInfo(&request.header) == ERROR_SUCCESS;
    };
    access.readState = []() -> std::optional<std::string> {
        try {
            return readProtectedSmallFile(displayScaleStatePath());
        } catch (...) {
            return std::nullopt;
        }
    };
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

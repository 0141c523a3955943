// The CCD calls of Windows for the topology engine, and the device node, session and source
// name reads of the native display status. The portable records mirror wingdi.h; the asserts
// below pin every size and offset the code reads, so the tables pass through unchanged.
#include <windows.h>

#include <cfgmgr32.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "display/topology/foreign_binding.h"
#include "display/topology/readiness/native_display_status.h"
#include "display/topology/topology_access.h"
#include "foundation/text/text.h"

namespace host {
namespace {

#define ZORVANE_SAME_OFFSET(Mine, Theirs, field) static_assert(offsetof(Mine, field) == offsetof(Theirs, field))

static_assert(sizeof(DisplayConfigPath) == sizeof(DISPLAYCONFIG_PATH_INFO));
static_assert(sizeof(DisplayConfigMode) == sizeof(DISPLAYCONFIG_MODE_INFO));
static_assert(sizeof(DisplayConfigDesktopImage) == sizeof(DISPLAYCONFIG_DESKTOP_IMAGE_INFO));
static_assert(sizeof(DisplayConfigLuid) == sizeof(LUID));
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, sourceInfo.adapterId.LowPart);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, sourceInfo.adapterId.HighPart);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, sourceInfo.id);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, sourceInfo.modeInfoIdx);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, sourceInfo.statusFlags);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.adapterId);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.id);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.modeInfoIdx);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.outputTechnology);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.rotation);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.scaling);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.refreshRate.Numerator);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.refreshRate.Denominator);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.scanLineOrdering);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.targetAvailable);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, targetInfo.statusFlags);
ZORVANE_SAME_OFFSET(DisplayConfigPath, DISPLAYCONFIG_PATH_INFO, flags);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, infoType);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, id);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, adapterId);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, sourceMode.width);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, sourceMode.height);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, sourceMode.pixelFormat);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, sourceMode.position.x);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, sourceMode.position.y);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, targetMode.targetVideoSignalInfo.pixelRate);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, targetMode.targetVideoSignalInfo.hSyncFreq);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, targetMode.targetVideoSignalInfo.vSyncFreq);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, targetMode.targetVideoSignalInfo.activeSize.cx);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, targetMode.targetVideoSignalInfo.activeSize.cy);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, targetMode.targetVideoSignalInfo.totalSize);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, targetMode.targetVideoSignalInfo.videoStandard);
ZORVANE_SAME_OFFSET(DisplayConfigMode, DISPLAYCONFIG_MODE_INFO, targetMode.targetVideoSignalInfo.scanLineOrdering);
// mingw's mode record has no desktop image member; the SDK's sits at the union's start.
static_assert(offsetof(DisplayConfigMode, desktopImageInfo) == offsetof(DISPLAYCONFIG_MODE_INFO, targetMode));
static_assert(offsetof(DisplayConfigDesktopImage, DesktopImageRegion) ==
              offsetof(DISPLAYCONFIG_DESKTOP_IMAGE_INFO, DesktopImageRegion));
static_assert(offsetof(DisplayConfigDesktopImage, DesktopImageClip) ==
              offsetof(DISPLAYCONFIG_DESKTOP_IMAGE_INFO, DesktopImageClip));

static_assert(sizeof(DISPLAYCONFIG_ADAPTER_NAME) == 276);
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);
static_assert(sizeof(DisplayDevicePathText) == sizeof(DISPLAYCONFIG_ADAPTER_NAME::adapterDevicePath));
static_assert(sizeof(DisplayDevicePathText) == sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME::monitorDevicePath));

}  // namespace

DisplayDeviceNameAccess platformDisplayDeviceNameAccess() {
    DisplayDeviceNameAccess access;
    access.adapterName = [](DisplayConfigLuid adapter) -> std::optional<DisplayDevicePathText> {
        DISPLAYCONFIG_ADAPTER_NAME request{};
        request.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME;
        request.header.size = sizeof(request);
        request.header.adapterId.LowPart = adapter.LowPart;
        request.header.adapterId.HighPart = adapter.HighPart;
        request.header.id = 0;
        if (DisplayConfigGetDeviceInfo(&request.header) != ERROR_SUCCESS) return std::nullopt;
        DisplayDevicePathText text;
        std::memcpy(text.data(), request.adapterDevicePath, sizeof(text));
        return text;
    };
    access.targetName = [](DisplayConfigLuid adapter, std::uint32_t target) -> std::optional<DisplayTargetDeviceName> {
        DISPLAYCONFIG_TARGET_DEVICE_NAME request{};
        request.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
        request.header.size = sizeof(request);
        request.header.adapterId.LowPart = adapter.LowPart;
        request.header.adapterId.HighPart = adapter.HighPart;
        request.header.id = target;
        if (DisplayConfigGetDeviceInfo(&request.header) != ERROR_SUCCESS) return std::nullopt;
        DisplayTargetDeviceName name;
        std::memcpy(name.monitorDevicePath.data(), request.monitorDevicePath, sizeof(name.monitorDevicePath));
        name.connectorInstance = request.connectorInstance;
        return name;
    };
    return access;
}

NativeCcdQueryAccess platformNativeCcdQueryAccess() {
    NativeCcdQueryAccess access;
    access.bufferSizes = [](std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) {
        UINT32 p = 0, m = 0;
        const LONG r = GetDisplayConfigBufferSizes(flags, &p, &m);
        paths = p;
        modes = m;
        return static_cast<std::int32_t>(r);
    };
    access.query = [](std::uint32_t flags, std::uint32_t& pathCount, DisplayConfigPath* paths, std::uint32_t& modeCount,
                      DisplayConfigMode* modes) {
        UINT32 p = pathCount, m = modeCount;
        const LONG r = QueryDisplayConfig(flags, &p, reinterpret_cast<DISPLAYCONFIG_PATH_INFO*>(paths), &m,
                                          reinterpret_cast<DISPLAYCONFIG_MODE_INFO*>(modes), nullptr);
        pathCount = p;
        modeCount = m;
        return static_cast<std::int32_t>(r);
    };
    return access;
}

std::int32_t platformSetDisplayConfig(const NativeCcdData& data, std::uint32_t flags) {
    NativeCcdData copy = data;  // SetDisplayConfig takes non-const tables
    return static_cast<std::int32_t>(SetDisplayConfig(
        static_cast<UINT32>(copy.paths.size()),
        copy.paths.empty() ? nullptr : reinterpret_cast<DISPLAYCONFIG_PATH_INFO*>(copy.paths.data()),
        static_cast<UINT32>(copy.modes.size()),
        copy.modes.empty() ? nullptr : reinterpret_cast<DISPLAYCONFIG_MODE_INFO*>(copy.modes.data()), flags));
}

NativeDisplayStatusAccess windowsNativeDisplayStatusAccess() {
    NativeDisplayStatusAccess access;
    access.devNode = [](const std::string& instanceId) -> std::optional<DevNodeStatus> {
        std::u16string id = toWide(instanceId);
        DEVINST node = 0;
        if (CM_Locate_DevNodeW(&node, reinterpret_cast<DEVINSTID_W>(id.data()), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS)
            return std::nullopt;
        ULONG status = 0, problem = 0;
        if (CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return std::nullopt;
        return DevNodeStatus{(status & DN_STARTED) != 0, (status & DN_NEED_RESTART) != 0, problem};
    };
    access.remoteSession = [] {
        DWORD session = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return true;
        return session == 0 || session != WTSGetActiveConsoleSessionId() || GetSystemMetrics(SM_REMOTESESSION) != 0;
    };
    access.activePaths = []() -> std::optional<NativeCcdData> {
        UINT32 paths = 0, modes = 0;
        if (GetDisplayConfigBufferSizes(kQueryActivePaths, &paths, &modes) != ERROR_SUCCESS || paths > 64 || modes > 256)
            return std::nullopt;
        NativeCcdData d;
        d.paths.resize(paths);
        d.modes.resize(modes);
        if (QueryDisplayConfig(kQueryActivePaths, &paths, reinterpret_cast<DISPLAYCONFIG_PATH_INFO*>(d.paths.data()),
                               &modes, reinterpret_cast<DISPLAYCONFIG_MODE_INFO*>(d.modes.data()),
                               nullptr) != ERROR_SUCCESS)
            return std::nullopt;
        d.paths.resize(paths);
        d.modes.resize(modes);
        return d;
    };
    access.sourceName = [](const DisplayConfigPath& path) {
        DISPLAYCONFIG_SOURCE_DEVICE_NAME request{};
        request.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
        request.header.size = sizeof(request);
        request.header.adapterId.LowPart = path.sourceInfo.adapterId.LowPart;
        request.header.adapterId.HighPart = path.sourceInfo.adapterId.HighPart;
        request.header.id = path.sourceInfo.id;
        if (DisplayConfigGetDeviceInfo(&request.header) != ERROR_SUCCESS)
            throw std::runtime_error("native_display_topology_mismatch");
        request.viewGdiDeviceName[CCHDEVICENAME - 1] = 0;
        return toUtf8(reinterpret_cast<const char16_t*>(request.viewGdiDeviceName));
    };
    return access;
}

NativeDisplayStatusAccess platformNativeDisplayStatusAccess() { return windowsNativeDisplayStatusAccess(); }

}  // namespace host

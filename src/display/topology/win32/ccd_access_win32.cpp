// The CCD calls of Windows for the topology engine. The portable records mirror wingdi.h; the
// asserts below pin every size and offset the code reads, so the tables pass through unchanged.
#include <windows.h>

#include <cstddef>

#include "display/topology/topology_access.h"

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

}  // namespace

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

}  // namespace host

// The Windows display configuration records (DISPLAYCONFIG_PATH_INFO, DISPLAYCONFIG_MODE_INFO)
// laid out exactly as the Windows SDK lays them out, so that snapshots go back to
// SetDisplayConfig unchanged and compare byte for byte. The Windows binding checks every size
// and offset against wingdi.h; the simulated display world stores them as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

struct DisplayConfigLuid {
    std::uint32_t LowPart = 0;
    std::int32_t HighPart = 0;
};

struct DisplayConfigRational {
    std::uint32_t Numerator = 0;
    std::uint32_t Denominator = 0;
};

struct DisplayConfigSourceInfo {
    DisplayConfigLuid adapterId;
    std::uint32_t id = 0;
    // Plain: a mode index. Packed (virtual-mode paths): low half clone group, high half source mode.
    std::uint32_t modeInfoIdx = 0;
    std::uint32_t statusFlags = 0;
};

struct DisplayConfigTargetInfo {
    DisplayConfigLuid adapterId;
    std::uint32_t id = 0;
    // Plain: a mode index. Packed: low half desktop image mode, high half target mode.
    std::uint32_t modeInfoIdx = 0;
    std::int32_t outputTechnology = 0;
    std::int32_t rotation = 0;
    std::int32_t scaling = 0;
    DisplayConfigRational refreshRate;
    std::int32_t scanLineOrdering = 0;
    std::int32_t targetAvailable = 0;
    std::uint32_t statusFlags = 0;
};

struct DisplayConfigPath {
    DisplayConfigSourceInfo sourceInfo;
    DisplayConfigTargetInfo targetInfo;
    std::uint32_t flags = 0;
};

struct DisplayConfigPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct DisplayConfigRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct DisplayConfigSize {
    std::uint32_t cx = 0;
    std::uint32_t cy = 0;
};

struct DisplayConfigVideoSignal {
    std::uint64_t pixelRate = 0;
    DisplayConfigRational hSyncFreq;
    DisplayConfigRational vSyncFreq;
    DisplayConfigSize activeSize;
    DisplayConfigSize totalSize;
    std::uint32_t videoStandard = 0;  // the whole 32-bit word
    std::int32_t scanLineOrdering = 0;
};

struct DisplayConfigTargetMode {
    DisplayConfigVideoSignal targetVideoSignalInfo;
};

struct DisplayConfigSourceMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t pixelFormat = 0;
    DisplayConfigPoint position;
};

struct DisplayConfigDesktopImage {
    DisplayConfigPoint PathSourceSize;
    DisplayConfigRect DesktopImageRegion;
    DisplayConfigRect DesktopImageClip;
};

struct DisplayConfigMode {
    std::uint32_t infoType = 0;  // 1 source, 2 target, 3 desktop image
    std::uint32_t id = 0;
    DisplayConfigLuid adapterId;
    union {
        DisplayConfigTargetMode targetMode;
        DisplayConfigSourceMode sourceMode;
        DisplayConfigDesktopImage desktopImageInfo;
    };
    DisplayConfigMode() : targetMode{} {}
};

static_assert(sizeof(DisplayConfigPath) == 72);
static_assert(sizeof(DisplayConfigMode) == 64);
static_assert(offsetof(DisplayConfigPath, targetInfo) == 20);
static_assert(offsetof(DisplayConfigPath, flags) == 68);
static_assert(offsetof(DisplayConfigMode, targetMode) == 16);

inline constexpr std::uint32_t kPathActive = 0x1;
inline constexpr std::uint32_t kPathVirtualMode = 0x8;
inline constexpr std::uint32_t kPathBoostRefresh = 0x10;
inline constexpr std::uint32_t kModeSource = 1;
inline constexpr std::uint32_t kModeTarget = 2;
inline constexpr std::uint32_t kModeDesktopImage = 3;
inline constexpr std::uint32_t kNoHalf = 0xFFFF;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;
inline constexpr std::uint32_t kQueryAllPaths = 17;     // QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE
inline constexpr std::uint32_t kQueryActivePaths = 18;  // QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE
inline constexpr std::uint32_t kConfigureValidate = 0x8060;
inline constexpr std::uint32_t kConfigureApply = 0x80A0;
inline constexpr std::size_t kMaxQueryPaths = 4096;
inline constexpr std::size_t kMaxQueryModes = 16384;

}  // namespace host

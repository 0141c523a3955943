// Where a viewport change puts the owned adapter's displays, and, when one of them is the
// primary display, the whole display configuration that carries it there (or back): the owned
// paths come from the current configuration, because the virtual adapter's identifier changes
// whenever its device restarts; every other path is the recorded one, byte for byte.
#pragma once

#include <cstdint>
#include <vector>

#include "display-helper/viewport_files.h"

namespace display_helper {

struct CcdSnapshot {
    std::vector<host::DisplayConfigPath> paths;
    std::vector<host::DisplayConfigMode> modes;
};

inline constexpr std::size_t kSnapshotPathLimit = 64;
inline constexpr std::size_t kSnapshotModeLimit = 192;

// The mode index halves of a path: the whole word, or the high half of a virtual-mode path.
std::uint32_t pathSourceModeIndex(const host::DisplayConfigPath& path);
std::uint32_t pathTargetModeIndex(const host::DisplayConfigPath& path);

// The target takes the new size at 60 Hz and gives way to an overlapping primary owned display;
// an overlapping non-primary owned display moves to the target's right. Tops never change and
// foreign displays never move.
std::vector<OwnedDisplay> planViewportLayout(const ViewportSnapshot& snapshot, std::uint32_t width,
                                             std::uint32_t height);

// The configuration for SetDisplayConfig that puts the planned owned displays in place.
CcdSnapshot buildViewportCcdConfig(const ViewportSnapshot& snapshot, const std::vector<OwnedDisplay>& planned,
                                   const CcdSnapshot& current, const std::vector<OwnedSource>& sources);

// The display-configuration plan checks on the built-in three-path fixture, with plain or
// virtual-mode indexes; throws the failing check's code.
void runViewportCcdPlanTest(bool virtualModeFormat);

// The "viewport-test" self-test: the object of a passing run with its line end.
std::string runViewportTests();

}  // namespace display_helper

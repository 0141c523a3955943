// What a viewport change checks before it writes anything, and what "viewport-status" reports:
// the owned package folder pinned and trusted, the driver's settings read only from files that
// administrators control, the installed driver still the pinned one, and the snapshot of the
// owned and foreign displays with, when an owned display is primary, the active configuration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "display-helper/helper_commands.h"
#include "display-helper/helper_package.h"
#include "display-helper/viewport/viewport_plan.h"

namespace display_helper {

inline constexpr char16_t kViewportSettingsName[] = u"vdd_settings.xml";
inline constexpr char16_t kViewportOriginalName[] = u"zorvane-viewport-original.xml";
inline constexpr std::size_t kViewportSettingsLimit = 65536;

// The owner's "PackagePath" when the status shows one exclusively owned device and the vendor's
// "VDDPATH" names the same folder.
std::u16string exclusiveOwnedPackagePath(const HelperSystem& system, const VirtualDisplayStatus& status,
                                         bool allowNotReady);
// One held handle per folder below the root; the last, the package folder, must be
// administrator-controlled.
std::vector<OpenHandle> pinTrustedPackageDirectory(const PackageSystem& package, std::u16string_view path);
std::string readTrustedViewportFile(const PackageSystem& package, std::u16string_view path, std::size_t maxBytes);
// The private copy when it exists, else the live file; either must carry the shipped digest.
std::string readOriginalViewportSettings(const PackageSystem& package, std::u16string_view folder,
                                         const PackagePins& pins);
void verifyInstalledDriver(const HelperSystem& system, const PackageSystem& package, std::u16string_view instanceId,
                           const PackagePins& pins);

bool interactiveConsole(const HelperSystem& system);
CcdSnapshot queryDisplayConfigSnapshot(const HelperSystem& system, std::uint32_t flags);
ViewportSnapshot takeViewportSnapshot(const HelperSystem& system, const VirtualDisplayStatus& status,
                                      std::string settingsText, std::u16string_view targetName);

// "viewport-status": the success object (exit 0) or the failure object (exit 1).
HelperRun runViewportStatus(const HelperSystem& system, const PackageSystem& package, const PackagePins& pins);

}  // namespace display_helper

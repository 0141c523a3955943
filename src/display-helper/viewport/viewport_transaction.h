// "viewport" and "viewport-recover": one owned display gets a requested size. Everything is
// checked before anything is written; the original settings copy and the pending journal are
// written before the first change; any failure after that puts back what the journal recorded,
// and a journal left by a run that did not finish is undone by "viewport-recover".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "display-helper/viewport/viewport_checks.h"

namespace display_helper {

// Per run: set once Windows said the owned device needs a restart.
struct ViewportRun {
    const HelperSystem& system;
    const PackageSystem& package;
    const PackagePins& pins;
    bool rebootRequiredObserved = false;
    // Between polls of the wait for the restarted device's sources.
    std::uint32_t pollMilliseconds = 100;
};

// Through a temporary file beside the target, never half-written.
void replaceViewportSettingsFile(const PackageSystem& package, std::u16string_view target, std::string_view text);

void recheckViewportOwner(ViewportRun& run, const ViewportSnapshot& snapshot);
void restartOwnedDevice(ViewportRun& run, const ViewportSnapshot& snapshot);
// Waits up to 30 seconds for the owned sources with the target's connector (and the mode).
std::vector<OwnedSource> waitForOwnedSources(ViewportRun& run, const ViewportSnapshot& snapshot,
                                             const std::optional<ViewportMode>& mode, std::uint32_t targetConnector);
// Puts the planned owned displays in place and returns the target's device name.
std::u16string applyViewportMode(ViewportRun& run, const ViewportSnapshot& snapshot,
                                 const std::vector<OwnedDisplay>& planned);
bool restoreViewportSnapshot(ViewportRun& run, std::u16string_view folder, const ViewportSnapshot& snapshot,
                             bool& deviceRestarted);

// The result object with its line end (exit 0 or 1); failures before the journal is written
// are thrown.
HelperRun runViewport(ViewportRun& run, std::u16string_view name, const RequestedMode& mode, bool recover);

}  // namespace display_helper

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
// A viewport file that does not exist yet (the original settings copy, the pending journal),
// SYSTEM and Administrators only: written to a flushed temporary file beside it, then moved into
// place without replacing anything, so that a crash leaves it absent or whole. Throws the codes
// of writePrivateFile, "viewport_private_file_create_failed" also when the move fails (the
// temporary file is then removed).
void writeViewportFileOnce(const PackageSystem& package, std::u16string_view target, std::string_view bytes);
// True for the names of those temporary files: "zorvane-viewport-write-", a process id, "-", a
// random number (both decimal) and ".tmp".
bool isViewportTemporaryName(std::u16string_view name);
// Removes the temporary files that runs which did not finish left in the folder, and nothing
// else; a run calls it while it holds the viewport mutex, so no other run's file is among them.
void removeViewportLeftovers(const PackageSystem& package, std::u16string_view folder);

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
